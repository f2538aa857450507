#pragma once
// Byte strings in and out of Python: bytes and bytearray are copied as they
// are, any other sequence is read item by item as integers 0..255; a str is
// never taken for bytes.
#include <string_view>

#include "py/failure.hpp"
#include "store/db.hpp"

namespace kelno::py {

PyResult<store::Bytes> blob_bytes_arg(PyObject* value, std::string_view name);
// A new bytes object.
PyResult<PyObject*> py_bytes(const store::Bytes& bytes);

}  // namespace kelno::py
