/*
 * Checks an anonymization policy and picks the action for a detected category. validate reports
 * the first broken rule and changes nothing, while action_for looks up the category, falls back to
 * the default action, and parses the text anew on each call. Actions are kept as text, so both go
 * through Action::parse.
 */
#include "core/anon/anon_policy.hpp"

#include <cmath>

#include "core/anon/anon_text.hpp"
#include "core/text/trim.hpp"

namespace kelno::core::anon {
namespace {

std::unexpected<KelnoError> invalid(std::string_view message) {
  return std::unexpected(KelnoError::validation("invalid anonymization policy: " + std::string(message)));
}

}  // namespace

// These defaults pass the checks in validate together. The "context" scope does not allow a vault,
// so turning the vault on also means choosing another scope.
std::string default_mode() { return "egress"; }
std::string default_scope() { return "context"; }
std::string default_action() { return "pseudonym"; }
std::vector<std::string> default_detectors() { return {"tier0"}; }
std::string default_placeholder() { return "[{CATEGORY}_{ID}]"; }

// The order of the checks decides which message a policy with several faults gets. Later checks
// also build on earlier ones: the vault rule compares against "context" alone because the scope is
// already known to be valid.
Result<void> AnonPolicy::validate() const {
  if (mode != "off" && mode != "both" && mode != "audit" && mode != "egress" && mode != "ingress") {
    return invalid("unknown mode '" + mode + "' (expected off, egress, ingress, both, or audit)");
  }
  if (scope != "memory" && scope != "context" && scope != "session") {
    return invalid("unknown scope '" + scope + "' (expected context, session, or memory)");
  }
  if (placeholder.find("{CATEGORY}") == std::string::npos || placeholder.find("{ID}") == std::string::npos) {
    return invalid("placeholder template must contain {CATEGORY} and {ID}");
  }
  // Both ends are allowed, so 0.0 and 1.0 pass.
  if (std::isnan(min_confidence) || !(min_confidence >= 0.0F && min_confidence <= 1.0F)) {
    return invalid("min_confidence must be within 0.0..=1.0");
  }
  // Only the success of the parse matters here; the parsed action is dropped.
  if (auto parsed = Action::parse(default_action); !parsed) {
    return std::unexpected(
        KelnoError::validation("invalid anonymization policy default_action: " + parsed.error().to_string()));
  }
  for (const auto& [category, action] : categories) {
    if (category.empty()) return invalid("empty category name");
    if (auto parsed = Action::parse(action); !parsed) {
      return std::unexpected(KelnoError::validation("invalid anonymization policy for category '" + category +
                                                    "': " + parsed.error().to_string()));
    }
  }
  if (detectors.empty()) return invalid("detectors must not be empty (use [\"tier0\"])");
  for (const auto& detector : detectors) {
    if (detector != "tier0" && detector != "ner" && detector != "llm") {
      return invalid("unknown detector '" + detector + "' (expected tier0, ner, or llm)");
    }
  }
  if (vault && scope == "context") {
    return invalid(
        "vault persistence needs scope \"session\" or \"memory\" \xE2\x80\x94 context-scope mappings are "
        "ephemeral by definition");
  }
  if (vault_ttl_days.has_value()) {
    if (!vault) return invalid("vault_ttl_days needs vault: true");
    const double ttl = *vault_ttl_days;
    // Zero and fractions such as 0.5 are accepted. NaN fails both comparisons and infinity fails
    // isfinite, so neither gets through.
    if (!(ttl == 0.0 || (ttl > 0.0 && std::isfinite(ttl)))) {
      return invalid("vault_ttl_days must be a non-negative, finite number");
    }
  }
  // Vault rows are keyed "vault:" + namespace + ":" + token without escaping,
  // and namespaces may hold ':'. A token holding ':' could not be told apart
  // from a row of a namespace that extends this one, so it is never vaulted.
  if (vault && placeholder.find(':') != std::string::npos) {
    return invalid("vault persistence needs a placeholder without ':' (vault rows are keyed \"vault:<ns>:<token>\")");
  }
  for (const auto& term : custom_terms) {
    // Trimming serves only this test: a term of nothing but spaces is refused, while " abc "
    // passes and keeps its spaces in the policy.
    if (trim_white_space(term).empty()) return invalid("empty custom_terms entry");
  }
  for (const auto& identity : known) {
    if (trim_white_space(identity.value).empty()) return invalid("empty known[].value entry");
    if (trim_white_space(identity.category).empty()) return invalid("empty known[].category entry");
  }
  return {};
}

Action AnonPolicy::action_for(std::string_view category) const {
  const auto it = categories.find(category);
  // Views the policy's own strings instead of copying them; the view is used only within this
  // call.
  const std::string_view text = it != categories.end() ? std::string_view(it->second) : default_action;
  auto parsed = Action::parse(text);
  // Text that does not parse can occur if validate was not run or its error was ignored. The value
  // is then redacted, the strictest outcome, rather than let through.
  return parsed ? *parsed : Action::redact();
}

}  // namespace kelno::core::anon
