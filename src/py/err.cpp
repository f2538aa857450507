#include "py/err.hpp"

#include "core/kelno_error.hpp"

namespace kelno::py {

Failure err(const core::KelnoError& error) { return NativeFailure{PyExc_ValueError, error.to_string()}; }

Failure err_message(std::string message) { return NativeFailure{PyExc_ValueError, std::move(message)}; }

}  // namespace kelno::py
