#pragma once
// An error on its way to Python. A native failure keeps its exception type
// and text as a C++ string until it is actually raised; only then does the
// text become a Python str.
#include <expected>
#include <string>
#include <variant>

#include "py/python.hpp"

namespace kelno::py {

// A Python exception is already set (a C API call failed and set it).
struct PythonErrorSet {};

struct NativeFailure {
  PyObject* type;  // a built-in exception class, borrowed for the process' life
  std::string message;
};

using Failure = std::variant<PythonErrorSet, NativeFailure>;

template <class T>
using PyResult = std::expected<T, Failure>;

// Out of line: each builds the failure variant, whose constructors and
// destructor every includer would otherwise compile.
std::unexpected<Failure> python_error_set();
std::unexpected<Failure> type_error(std::string message);
std::unexpected<Failure> value_error(std::string message);

// Sets the failure as the current Python exception.
void raise(const Failure& failure);

}  // namespace kelno::py
