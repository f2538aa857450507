#pragma once
// Every function Python calls runs through `guarded`: a failure becomes the
// Python exception it maps to, and a C++ exception that escaped (a fault of
// ours, never an expected path) becomes a SystemError instead of unwinding
// into the interpreter. An interrupt a host callback raised during the call
// wins over whatever the call answered (held_interrupt.hpp).
//
// Running out of memory is not a fault of ours but of the input or the
// host's limits, so it is a coded error like any other refusal: by default
// SYS-E001, and for a method whose subsystem has its own family the
// failure that `exhausted` builds (PCK-E001 for packs, STO-E001 for
// bundles). Work under the store mutex never gets this far: the store
// answers an exhausted action with its own coded error and stays usable
// (locked_store.hpp); what arrives here ran out of memory outside it, where
// nothing is shared, so the handle is as it was.
#include <exception>
#include <new>
#include <string>

#include "py/failure.hpp"
#include "py/held_interrupt.hpp"

namespace kelno::py {

// The default failure of a call that ran out of memory.
Failure exhausted_call();

// `body` returns PyResult<PyObject*> holding a new reference; `exhausted`
// returns the Failure of a call that ran out of memory.
template <class Body, class Exhausted>
PyObject* guarded(Body&& body, Exhausted&& exhausted) noexcept {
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
  } catch (const std::bad_alloc&) {
    try {
      raise(exhausted());
    } catch (...) {
      PyErr_NoMemory();
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_SystemError, (std::string("internal failure: ") + e.what()).c_str());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal failure");
  }
  return nullptr;
}

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  return guarded(std::forward<Body>(body), exhausted_call);
}

}  // namespace kelno::py
