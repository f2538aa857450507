/*
 * Converts between native values and Python objects, and reads JSON arguments, with failures
 * returned through PyResult. The builders hand back new references the caller must own.
 */
#include "py/py_values.hpp"

#include "core/json/json_reader.hpp"
#include "py/args.hpp"
#include "py/err.hpp"
#include "py/py_ref.hpp"

namespace kelno::py {
namespace {

// The kind is peeked before reading, so a wrong type is reported where the value starts: "[1]"
// given to parse_json_object stops there as an array. Text left after the value is refused by
// finish.
PyResult<core::Json> parse_json_of(std::string_view text, core::JsonKind kind, std::string_view expected) {
  core::JsonCursor cursor(text);
  auto found = cursor.peek_kind();
  if (!found) return std::unexpected(err(found.error()));
  if (*found != kind) return std::unexpected(err(cursor.invalid_type_here(expected)));
  auto value = cursor.read_value();
  if (!value) return std::unexpected(err(value.error()));
  if (auto end = cursor.finish(); !end) return std::unexpected(err(end.error()));
  return std::move(*value);
}

}  // namespace

// The length is passed along, so embedded NUL characters survive; text that is not valid UTF-8
// fails with a Python exception.
PyResult<PyObject*> py_str(std::string_view text) {
  PyObject* out = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (out == nullptr) return python_error_set();
  return out;
}

PyResult<PyObject*> py_hash(const core::Hash& hash) { return py_str(hash.to_hex()); }

PyResult<PyObject*> py_int(std::int64_t value) {
  PyObject* out = PyLong_FromLongLong(value);
  if (out == nullptr) return python_error_set();
  return out;
}

PyResult<PyObject*> py_uint(std::uint64_t value) {
  PyObject* out = PyLong_FromUnsignedLongLong(value);
  if (out == nullptr) return python_error_set();
  return out;
}

PyResult<core::Json> parse_json_object(std::string_view text) {
  return parse_json_of(text, core::JsonKind::Object, "a map");
}

PyResult<core::Json> parse_json_array(std::string_view text) {
  return parse_json_of(text, core::JsonKind::Array, "a sequence");
}

PyResult<std::uint64_t> uint64_arg(PyObject* value, std::string_view name) {
  // Python's bool is a subclass of int and passes PyLong_Check, so True must be refused by name.
  if (value == nullptr || !PyLong_Check(value) || PyBool_Check(value)) {
    return type_error("argument '" + std::string(name) + "': '" +
                      (value ? type_name(value) : std::string("NoneType")) +
                      "' object cannot be interpreted as an integer");
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(value);
  // All bits set is both the error value and the legal 18446744073709551615; only a pending
  // exception tells them apart.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    // Picks the message: -1 compares below zero, 2^64 does not. If the comparison itself fails,
    // the range message is used.
    PyRef zero = PyRef::steal(PyLong_FromLong(0));
    const bool negative = zero && PyObject_RichCompareBool(value, zero.get(), Py_LT) == 1;
    PyErr_Clear();
    return std::unexpected(Failure{NativeFailure{
        PyExc_OverflowError, "argument '" + std::string(name) + "': " +
                                 (negative ? "can't convert negative int to unsigned"
                                           : "out of range for an unsigned 64-bit integer")}});
  }
  return static_cast<std::uint64_t>(v);
}

}  // namespace kelno::py
