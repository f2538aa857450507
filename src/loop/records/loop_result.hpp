#pragma once
// Results of the loop's fallible operations carry the loop's error.
#include <expected>

#include "llm/loop_error.hpp"

namespace kelno::loop {

using llm::LoopError;
using llm::LoopErrorKind;

template <class T>
using LoopResult = std::expected<T, LoopError>;

}  // namespace kelno::loop
