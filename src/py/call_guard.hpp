#pragma once
// Every function Python calls runs through `guarded`: a failure becomes the
// Python exception it maps to, and a C++ exception that escaped (a fault of
// ours, never an expected path) becomes a SystemError instead of unwinding
// into the interpreter. An interrupt a host callback raised during the call
// wins over whatever the call answered (held_interrupt.hpp).
#include <exception>
#include <string>

#include "py/failure.hpp"
#include "py/held_interrupt.hpp"

namespace kelno::py {

// `body` returns PyResult<PyObject*> holding a new reference.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    PyResult<PyObject*> result = body();
    // Restoring replaces any exception the failure had already set.
    if (restore_interrupt()) {
      if (result) Py_XDECREF(*result);
      return nullptr;
    }
    if (result) return *result;
    raise(result.error());
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, (std::string("internal failure: ") + e.what()).c_str());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal failure");
  }
  return nullptr;
}

}  // namespace kelno::py
