#pragma once
// The one conversion of every error type into the Python exception a host
// sees: a ValueError whose text is the error's display text, unchanged.
#include "py/failure.hpp"

namespace kelno::core {
class KelnoError;
}

namespace kelno::py {

Failure err(const core::KelnoError& error);
// A check of the binding itself: the message alone, without a code.
Failure err_message(std::string message);

}  // namespace kelno::py
