/*
 * Turns the args tuple and kwargs dict of a Python call into C++ values. bind_arguments first
 * sorts the objects into one slot per declared name, as borrowed references; the typed readers
 * then check and convert one slot each. A null slot means the argument was not given, which the
 * optional readers and bool_arg accept and the others refuse. Failures come back as values, either
 * describing the exception to raise or saying that Python has already set one.
 */
#include "py/args.hpp"

#include <cmath>

#include "core/text/unicode.hpp"
#include "py/err.hpp"
#include "py/py_ref.hpp"

namespace kelno::py {
namespace {

// The bytes belong to the str object, so the view is good only while that object lives. nullopt
// leaves a Python exception set, for instance for a lone surrogate, which the caller must pass on
// or clear.
std::optional<std::string_view> utf8_view(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string plural_arguments(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

}  // namespace

// A failed lookup is cleared and answered with "object", so the refusal being built is not mixed
// up with a second exception.
std::string type_name(PyObject* value) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  auto view = utf8_view(name.get());
  if (!view) {
    PyErr_Clear();
    return "object";
  }
  return std::string(*view);
}

// `out` must arrive filled with nulls and hold at least one slot per name: null is how a free slot
// and a missing argument are recognised.
PyResult<void> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> out) {
  const std::string fn(signature.function);
  const Py_ssize_t positional = args != nullptr ? PyTuple_Size(args) : 0;
  if (positional < 0) return python_error_set();
  // Checked before the copy below, which would otherwise write past the slots.
  if (static_cast<std::size_t>(positional) > signature.names.size()) {
    return type_error(fn + "() takes at most " + plural_arguments(signature.names.size()) + " (" +
                      std::to_string(positional) + " given)");
  }
  for (Py_ssize_t i = 0; i < positional; ++i) out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return type_error(fn + "() keywords must be strings");
      auto name = utf8_view(key);
      if (!name) return python_error_set();
      std::size_t index = signature.names.size();
      for (std::size_t i = 0; i < signature.names.size(); ++i) {
        if (signature.names[i] == *name) {
          index = i;
          break;
        }
      }
      if (index == signature.names.size()) {
        return type_error(fn + "() got an unexpected keyword argument '" + std::string(*name) + "'");
      }
      // The slot was already filled by position: with names a and b, f(1, a=2) is refused here.
      if (out[index] != nullptr) {
        return type_error(fn + "() got multiple values for argument '" + std::string(*name) + "'");
      }
      out[index] = value;
    }
  }
  // Runs after the keywords, since a required argument may be given either way. Positions are
  // counted from 1: with two required and only the first given, i is 1 and the message says pos 2.
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) {
      return type_error(fn + "() missing required argument '" + std::string(signature.names[i]) +
                        "' (pos " + std::to_string(i + 1) + ")");
    }
  }
  return {};
}

PyResult<std::string_view> text_view_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    return type_error("argument '" + std::string(name) + "': '" +
                      (value ? type_name(value) : std::string("NoneType")) + "' object cannot be converted to 'str'");
  }
  auto view = utf8_view(value);
  if (!view) return python_error_set();
  return *view;
}

PyResult<std::string> text_arg(PyObject* value, std::string_view name) {
  KELNO_TRY(std::string_view view, text_view_arg(value, name));
  return std::string(view);
}

PyResult<std::optional<std::string>> optional_text_arg(PyObject* value, std::string_view name) {
  // Not given and None both read as empty, while an empty str gives a present, empty string.
  if (value == nullptr || value == Py_None) return std::optional<std::string>{};
  auto text = text_arg(value, name);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

PyResult<std::string> nfc_text_arg(PyObject* value, std::string_view name) {
  auto text = text_arg(value, name);
  if (!text) return std::unexpected(text.error());
  if (core::is_nfc(*text)) return text;
  auto normal = core::to_nfc(*text);
  if (!normal) return std::unexpected(err(normal.error()));
  return std::move(*normal);
}

PyResult<std::optional<std::string>> optional_nfc_text_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::optional<std::string>{};
  auto text = nfc_text_arg(value, name);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

PyResult<std::string> run_id_arg(PyObject* value, std::string_view name) { return nfc_text_arg(value, name); }

PyResult<std::optional<std::string>> optional_run_id_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || value == Py_None) return std::optional<std::string>{};
  auto text = run_id_arg(value, name);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

PyResult<bool> bool_arg(PyObject* value, std::string_view name, bool fallback) {
  // The fallback stands in only for an argument not given; an explicit None is refused.
  if (value == nullptr) return fallback;
  if (!PyBool_Check(value)) {
    return type_error("argument '" + std::string(name) + "': '" + type_name(value) +
                      "' object cannot be converted to 'bool'");
  }
  return value == Py_True;
}

PyResult<std::int64_t> int64_arg(PyObject* value, std::string_view name) {
  // bool is a subclass of int in Python, so True would pass PyLong_Check and has to be ruled out
  // separately.
  if (value == nullptr || !PyLong_Check(value) || PyBool_Check(value)) {
    return type_error("argument '" + std::string(name) + "': '" +
                      (value ? type_name(value) : std::string("NoneType")) + "' object cannot be interpreted as an integer");
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  // An overflow is signalled through the flag with no exception set, so 2**63 gets its
  // OverflowError built here.
  if (overflow != 0) {
    return std::unexpected(Failure{NativeFailure{
        PyExc_OverflowError, "argument '" + std::string(name) + "': out of range for a 64-bit integer"}});
  }
  // -1 is also a legal value, so only a pending exception marks it as a failure.
  if (v == -1 && PyErr_Occurred()) return python_error_set();
  return static_cast<std::int64_t>(v);
}

PyResult<double> float_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || PyBool_Check(value) || !(PyFloat_Check(value) || PyLong_Check(value))) {
    return type_error("argument '" + std::string(name) + "': must be real number, not " +
                      (value ? type_name(value) : std::string("NoneType")));
  }
  // An int is taken too, 3 reading as 3.0; one too large for a double fails here with Python's own
  // exception. NaN and infinities pass through.
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) return python_error_set();
  return v;
}

PyResult<std::string> bytes_arg(PyObject* value, std::string_view name) {
  if (value == nullptr || !PyBytes_Check(value)) {
    return type_error("argument '" + std::string(name) + "': '" +
                      (value ? type_name(value) : std::string("NoneType")) + "' object cannot be converted to 'bytes'");
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return python_error_set();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace kelno::py
