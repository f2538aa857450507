#pragma once
// Argument extraction for functions and methods called with positional and
// keyword arguments (METH_VARARGS | METH_KEYWORDS).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "py/failure.hpp"

namespace kelno::py {

// The declared parameters of one callable: its name (for messages), the
// parameter names in positional order and how many of them are required.
struct Signature {
  std::string_view function;
  std::span<const std::string_view> names;
  std::size_t required;
};

// The parameter names of a callable that takes none.
inline constexpr std::array<std::string_view, 0> kNoNames = {};

// Matches `args` and `kwargs` against the signature and fills `out` with
// borrowed references (null for an optional argument that was not given).
PyResult<void> bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> out);

template <std::size_t N>
PyResult<std::array<PyObject*, N>> bind_args(std::string_view function,
                                        const std::array<std::string_view, N>& names,
                                        std::size_t required, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  auto bound = bind_arguments(Signature{function, names, required}, args, kwargs, out);
  if (!bound) return std::unexpected(bound.error());
  return out;
}

// Typed readers of one bound argument. `name` appears in the refusal.
// A `str` argument must be a real str; a bool must be a real bool (1 is not True).
PyResult<std::string> text_arg(PyObject* value, std::string_view name);
// The same text read in place, for an argument of megabytes: valid while
// the argument lives (the call's own reference keeps it; a str never
// changes), with or without the interpreter lock.
PyResult<std::string_view> text_view_arg(PyObject* value, std::string_view name);
PyResult<std::optional<std::string>> optional_text_arg(PyObject* value, std::string_view name);
// A name in the one form the memory stores names, NFC: a namespace or a
// subject spelled "cafe\u0301" is the one written as "caf\u00e9".
PyResult<std::string> nfc_text_arg(PyObject* value, std::string_view name);
PyResult<std::optional<std::string>> optional_nfc_text_arg(PyObject* value, std::string_view name);
// A run id in the one form the memory stores it, NFC: a run started as
// "re\u0301" is then found again by every verb under the id it was given.
PyResult<std::string> run_id_arg(PyObject* value, std::string_view name);
PyResult<std::optional<std::string>> optional_run_id_arg(PyObject* value, std::string_view name);
PyResult<bool> bool_arg(PyObject* value, std::string_view name, bool fallback);
PyResult<std::int64_t> int64_arg(PyObject* value, std::string_view name);
PyResult<double> float_arg(PyObject* value, std::string_view name);
PyResult<std::string> bytes_arg(PyObject* value, std::string_view name);

// The type name of a Python object, for messages.
std::string type_name(PyObject* value);

}  // namespace kelno::py
