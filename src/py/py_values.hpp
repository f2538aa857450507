#pragma once
// Building the Python values methods return, and reading JSON arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "py/failure.hpp"

namespace kelno::py {

// New references.
PyResult<PyObject*> py_str(std::string_view text);
PyResult<PyObject*> py_hash(const core::Hash& hash);
PyResult<PyObject*> py_int(std::int64_t value);
PyResult<PyObject*> py_uint(std::uint64_t value);

// A JSON text that must hold an object, or an array; anything else is
// refused with the reader's message and position.
PyResult<core::Json> parse_json_object(std::string_view text);
PyResult<core::Json> parse_json_array(std::string_view text);

// A non-negative integer argument that fits in 64 bits.
PyResult<std::uint64_t> uint64_arg(PyObject* value, std::string_view name);

// The session namespace unless the call named one (also an empty one).
inline std::string resolve_ns(const std::optional<std::string>& given, const std::string& session) {
  return given ? *given : session;
}

}  // namespace kelno::py
