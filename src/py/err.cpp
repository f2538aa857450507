/*
 * Wraps the display text of each coded error in a ValueError failure without touching Python's
 * error state, and separately turns a pending Python exception into such text.
 */
#include "py/err.hpp"

#include "cal/cal_error.hpp"
#include "core/decide/decide_error.hpp"
#include "core/json/json_error.hpp"
#include "core/kelno_error.hpp"
#include "llm/loop_error.hpp"
#include "py/args.hpp"
#include "py/py_ref.hpp"

namespace kelno::py {

Failure err(const core::KelnoError& error) { return NativeFailure{PyExc_ValueError, error.to_string()}; }

Failure err(const cal::CalError& error) { return NativeFailure{PyExc_ValueError, error.to_string()}; }

Failure err(const core::decide::DecideError& error) { return NativeFailure{PyExc_ValueError, error.to_string()}; }

Failure err(const llm::LoopError& error) { return NativeFailure{PyExc_ValueError, error.to_string()}; }

Failure err(const core::JsonError& error) { return NativeFailure{PyExc_ValueError, error.to_string()}; }

Failure err_message(std::string message) { return NativeFailure{PyExc_ValueError, std::move(message)}; }

std::string take_python_error_text() {
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_traceback = nullptr;
  // Fetch clears the pending exception and hands over its three references, which the PyRefs below
  // release. With it cleared, str() can be called further down.
  PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
  // Until normalized, the value may be null or a bare argument; afterwards its type is the
  // exception class, so KeyError('x') yields "KeyError: 'x'".
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
  PyRef type = PyRef::steal(raw_type);
  PyRef value = PyRef::steal(raw_value);
  PyRef traceback = PyRef::steal(raw_traceback);
  if (!type) return "SystemError: an error was reported without an exception";

  std::string out = value ? type_name(value.get()) : std::string("Exception");
  out += ": ";
  if (value) {
    // `text` owns the bytes `data` points to, so it must live until the append.
    PyRef text = PyRef::steal(PyObject_Str(value.get()));
    Py_ssize_t size = 0;
    const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    if (data != nullptr) {
      out.append(data, static_cast<std::size_t>(size));
    } else {
      // str() of the exception failed itself; keep the type name alone.
      PyErr_Clear();
    }
  }
  return out;
}

Failure err_python_exception() { return err_message(take_python_error_text()); }

}  // namespace kelno::py
