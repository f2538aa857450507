/*
 * Builds Failure values and turns one into the current Python exception. The builders leave
 * Python's error state alone, so a native failure is invisible to Python until raise runs.
 */
#include "py/failure.hpp"

#include "py/py_ref.hpp"

namespace kelno::py {

std::unexpected<Failure> python_error_set() { return std::unexpected(Failure{PythonErrorSet{}}); }

std::unexpected<Failure> type_error(std::string message) {
  return std::unexpected(Failure{NativeFailure{PyExc_TypeError, std::move(message)}});
}

std::unexpected<Failure> value_error(std::string message) {
  return std::unexpected(Failure{NativeFailure{PyExc_ValueError, std::move(message)}});
}

void raise(const Failure& failure) {
  if (const auto* native = std::get_if<NativeFailure>(&failure)) {
    PyRef text = PyRef::steal(
        PyUnicode_FromStringAndSize(native->message.data(), static_cast<Py_ssize_t>(native->message.size())));
    if (!text) return;  // the decode failure is now the exception
    PyErr_SetObject(native->type, text.get());
    return;
  }
  // Only PythonErrorSet gets here. A pending exception is left as it is; one is supplied if there
  // is none, since Python rejects a null result without an exception.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "internal failure: an error was reported without an exception");
  }
}

}  // namespace kelno::py
