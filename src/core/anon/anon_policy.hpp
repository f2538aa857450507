#pragma once
// A namespace's anonymization policy: what is looked for, what is done with
// each category, how placeholders look and how long the mapping lives.
//
// The member order below is the order of the written form and of the
// positional (array) JSON form. The written form is stored in the meta row
// `anon:<ns>` and hashed into mapping ids, so its bytes must not change:
//
//   {"mode":…,"categories":{…},"default_action":…,"custom_terms":[…],
//    ["term_sets":{…},] ["co_occurrence":[…],] "scope":…,"placeholder":…,
//    "min_confidence":…,"detectors":[…][,"vault":true][,"vault_ttl_days":…]
//    [,"because":…][,"known":[…]]}
//
// (bracketed members only when non-empty, true or present).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/anon/action.hpp"
#include "core/result.hpp"

namespace kelno::core::anon {

struct KnownIdentity {
  std::string value;
  std::string category = "person";
  friend bool operator==(const KnownIdentity&, const KnownIdentity&) = default;
};

// A detection of category `when` becomes `as_category` when a detection of
// category `near` lies at most `within_chars` bytes away.
struct CoOccurrence {
  std::string when;
  std::string near;
  std::uint64_t within_chars = 120;
  std::string as_category;
  friend bool operator==(const CoOccurrence&, const CoOccurrence&) = default;
};

std::string default_mode();
std::string default_scope();
std::string default_action();
std::vector<std::string> default_detectors();
std::string default_placeholder();

struct AnonPolicy {
  std::string mode = default_mode();
  std::map<std::string, std::string, std::less<>> categories;
  std::string default_action = anon::default_action();
  std::vector<std::string> custom_terms;
  std::map<std::string, std::vector<std::string>, std::less<>> term_sets;
  std::vector<CoOccurrence> co_occurrence;
  std::string scope = default_scope();
  std::string placeholder = default_placeholder();
  float min_confidence = 0.5F;
  std::vector<std::string> detectors = default_detectors();
  bool vault = false;
  std::optional<double> vault_ttl_days;
  std::optional<std::string> because;
  std::vector<KnownIdentity> known;

  // Reads the JSON text (object or positional array), then validates it.
  // Every failure is VAL-E001 "invalid anonymization policy: …".
  static Result<AnonPolicy> from_json(std::string_view text);

  // The validation rules in their fixed order; the first failure is returned.
  Result<void> validate() const;

  // The category's action, or the default action; a text that does not
  // parse resolves to Redact, so a damaged policy fails toward the strictest.
  Action action_for(std::string_view category) const;

  // The compact written form (see the layout above).
  std::string to_json() const;

  friend bool operator==(const AnonPolicy&, const AnonPolicy&) = default;
};

}  // namespace kelno::core::anon
