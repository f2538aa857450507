/*
 * Maps verbs to their text names and back through one table indexed by the enum value. verb_name
 * reads the entry at the verb's index and parse_verb turns the index of a matching entry back into
 * a verb, so table and enum must keep the same order.
 */
#include "core/authz/verb.hpp"

#include <string>

#include "core/json/debug_quote.hpp"

namespace kelno::core {
namespace {

// A new verb needs its name at the matching place. With too few names the array still compiles and
// ends in empty ones, which parse_verb would then accept for empty text.
constexpr std::array<std::string_view, kVerbCount> kNames = {
    "read",    "write", "supersede",   "delete",      "erase",       "loop.run",
    "loop.review", "loop.apply", "admin", "run.execute", "run.respond", "run.cancel",
};

}  // namespace

const std::array<Verb, kVerbCount>& all_verbs() {
  static const std::array<Verb, kVerbCount> verbs = [] {
    std::array<Verb, kVerbCount> out{};
    for (std::size_t i = 0; i < kVerbCount; ++i) out[i] = static_cast<Verb>(i);
    return out;
  }();
  return verbs;
}

std::string_view verb_name(Verb verb) { return kNames[static_cast<std::size_t>(verb)]; }

Result<Verb> parse_verb(std::string_view text) {
  for (std::size_t i = 0; i < kVerbCount; ++i) {
    if (kNames[i] == text) return static_cast<Verb>(i);
  }
  std::string message = "unknown verb ";
  append_quote_debug(message, text);
  message.append(" \u2014 one of: ");
  for (std::size_t i = 0; i < kVerbCount; ++i) {
    if (i != 0) message.append(", ");
    message.append(kNames[i]);
  }
  return std::unexpected(KelnoError::validation(std::move(message)));
}

std::ostream& operator<<(std::ostream& out, Verb verb) { return out << verb_name(verb); }

}  // namespace kelno::core
