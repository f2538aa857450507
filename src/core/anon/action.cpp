/*
 * Converts an Action to and from its text form; the two directions mirror each other, so parsing
 * the result of text() gives back an equal action.
 */
#include "core/anon/action.hpp"

#include <string>

namespace kelno::core::anon {

Result<Action> Action::parse(std::string_view text) {
  if (text == "allow") return Action::allow();
  if (text == "pseudonym") return Action::pseudonym();
  if (text == "mask") return Action::mask();
  if (text == "redact") return Action::redact();
  if (text == "generalize:month") return Action::generalize(GeneralizeBucket::Month);
  if (text == "generalize:year") return Action::generalize(GeneralizeBucket::Year);
  if (text == "generalize:decade") return Action::generalize(GeneralizeBucket::Decade);
  // Must follow the exact matches, which share this prefix. It gives "generalize" and
  // "generalize:week" an error that lists the buckets, while "generalized" falls through to the
  // general error.
  if (text == "generalize" || text.starts_with("generalize:")) {
    return std::unexpected(KelnoError::validation(
        "unknown generalization '" + std::string(text) +
        "' (expected generalize:month, generalize:year, or generalize:decade)"));
  }
  return std::unexpected(KelnoError::validation(
      "unknown anonymization action '" + std::string(text) +
      "' (expected pseudonym, mask, redact, generalize:<bucket>, or allow)"));
}

std::string_view Action::text() const {
  switch (kind_) {
    case Kind::Allow:
      return "allow";
    case Kind::Pseudonym:
      return "pseudonym";
    case Kind::Mask:
      return "mask";
    case Kind::Redact:
      return "redact";
    case Kind::Generalize:
      switch (bucket_) {
        case GeneralizeBucket::Month:
          return "generalize:month";
        case GeneralizeBucket::Year:
          return "generalize:year";
        case GeneralizeBucket::Decade:
          return "generalize:decade";
      }
  }
  // Reached only if a stored enum value is none of the declared ones; the answer is then the
  // strictest action.
  return "redact";
}

}  // namespace kelno::core::anon
