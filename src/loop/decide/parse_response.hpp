#pragma once
// Reading a decision reply against the questions asked. Only the asked
// questions are read, each checked against its question: a noul answer
// needs a probability in [0, 1] under "noul", a choice answer a non-empty
// "probabilities" object naming only offered options, each in [0, 1]. Any
// fault spoils the whole reply; nothing is repaired or clamped.
#include <expected>
#include <span>
#include <string_view>

#include "llm/loop_error.hpp"
#include "loop/decide/ask.hpp"

namespace kelno::loop {

// Failures are LOP-E051 "malformed answer: …". `calibrated` is the
// transport's own claim; when false the reply's "calibrated" is not read.
std::expected<Answered, llm::LoopError> parse_response(std::string_view reply, std::span<const Ask> asks,
                                                       bool calibrated);

}  // namespace kelno::loop
