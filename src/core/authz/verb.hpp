#pragma once
// The twelve rights a principal can be given. The text form is the only
// external form of a verb: it is what grants store and what refusals show.
// There is no hierarchy among verbs — admin does not imply read; any
// implication is the caller's business.
#include <array>
#include <cstdint>
#include <ostream>
#include <string_view>

#include "core/result.hpp"

namespace kelno::core {

// Declaration order is the verb's index; it is part of the interface.
enum class Verb : std::uint8_t {
  Read,
  Write,
  Supersede,
  Delete,
  Erase,
  LoopRun,
  LoopReview,
  LoopApply,
  Admin,
  RunExecute,
  RunRespond,
  RunCancel,
};

inline constexpr std::size_t kVerbCount = 12;

// Every verb, in declaration order.
const std::array<Verb, kVerbCount>& all_verbs();

// "read", "loop.review", "run.cancel", ...
std::string_view verb_name(Verb verb);

// The verb whose text form equals `text` exactly (case-sensitive, not
// trimmed); VAL-E001 naming the text and the twelve names otherwise.
Result<Verb> parse_verb(std::string_view text);

std::ostream& operator<<(std::ostream& out, Verb verb);

}  // namespace kelno::core
