#pragma once
// Every function Python calls runs through `guarded`: a failure becomes the
// Python exception it maps to, and a C++ exception that escaped (a fault of
// ours, never an expected path) becomes a SystemError instead of unwinding
// into the interpreter.
#include <exception>
#include <string>

#include "py/failure.hpp"

namespace kelno::py {

// `body` returns PyResult<PyObject*> holding a new reference.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    PyResult<PyObject*> result = body();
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
