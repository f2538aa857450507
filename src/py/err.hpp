#pragma once
// The one conversion of every error type into the Python exception a host
// sees: a ValueError whose text is the error's display text, unchanged.
#include <string>

#include "py/failure.hpp"

namespace kelno::core {
class KelnoError;
class JsonError;
}  // namespace kelno::core

namespace kelno::cal {
class CalError;
}

namespace kelno::core::decide {
class DecideError;
}

namespace kelno::llm {
class LoopError;
}

namespace kelno::py {

Failure err(const core::KelnoError& error);
Failure err(const cal::CalError& error);
Failure err(const core::decide::DecideError& error);
// The loop's and the model legs' errors: code, phrase and detail.
Failure err(const llm::LoopError& error);
// The reader's message, then " at line L column C" when it knows where.
Failure err(const core::JsonError& error);
// A check of the binding itself: the message alone, without a code.
Failure err_message(std::string message);

// The Python exception currently set (a host callback failed), taken and
// cleared, as "TypeName: text". Needs the interpreter lock.
std::string take_python_error_text();
// The same exception re-raised as a ValueError carrying that text.
Failure err_python_exception();

}  // namespace kelno::py
