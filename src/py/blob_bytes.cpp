/*
 * Copies byte data between Python and C++. blob_bytes_arg tries the whole-buffer copies first,
 * refuses str, then reads other sequences item by item; py_bytes goes the opposite way.
 */
#include "py/blob_bytes.hpp"

#include <string>

#include "py/args.hpp"
#include "py/py_ref.hpp"

namespace kelno::py {

// `value` must not be null, as its type is read at once.
PyResult<store::Bytes> blob_bytes_arg(PyObject* value, std::string_view name) {
  const std::string prefix = "argument '" + std::string(name) + "': ";
  if (PyBytes_Check(value)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return python_error_set();
    return store::Bytes(data, data + size);
  }
  if (PyByteArray_Check(value)) {
    const char* data = PyByteArray_AsString(value);
    const Py_ssize_t size = PyByteArray_Size(value);
    if (data == nullptr || size < 0) return python_error_set();
    return store::Bytes(data, data + size);
  }
  // A str is itself a sequence, so it has to be refused before the sequence test.
  if (PyUnicode_Check(value)) return type_error(prefix + "Can't extract `str` to `Vec`");
  if (!PySequence_Check(value)) {
    return type_error(prefix + "'" + type_name(value) + "' object cannot be converted to 'Sequence'");
  }
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) return python_error_set();
  store::Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Fetching an item can run Python code, and the sequence may have shrunk since its size was
    // taken; a failed fetch refuses the whole argument.
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) return python_error_set();
    if (!PyLong_Check(item.get())) {
      return type_error(prefix + "'" + type_name(item.get()) + "' object cannot be interpreted as an integer");
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
    if (v == -1 && overflow == 0 && PyErr_Occurred()) return python_error_set();
    // A Python -1 reads as -1 without an exception, so it falls to this range test, as do 256 and
    // integers too large for long long. True passes as 1, bool being a kind of int.
    if (overflow != 0 || v < 0 || v > 255) {
      return std::unexpected(
          Failure{NativeFailure{PyExc_OverflowError, prefix + std::string(store::kIntegerRangeText)}});
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

PyResult<PyObject*> py_bytes(const store::Bytes& bytes) {
  PyObject* out = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<Py_ssize_t>(bytes.size()));
  if (out == nullptr) return python_error_set();
  return out;
}

}  // namespace kelno::py
