/*
 * Splits target texts into scheme and rest, maps the scheme to a policy class through one fixed
 * table, and uses that class to decide whether an action kind and an evalset pin may go together.
 * Parsing reports a bad text as an error, while target_class_of turns the same failure into the
 * class "host", so validation can run on it. Review scopes are normalised here as well,
 * independently of targets.
 */
#include "loop/records/target_ref.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json/debug_quote.hpp"
#include "core/text/trim.hpp"

namespace kelno::loop {
namespace {

struct SchemeClass {
  std::string_view scheme;
  std::string_view target_class;
};
// Accepted schemes and their classes come from this one table, so a new row changes both parsing
// and validation. Several schemes may share a class.
constexpr std::array<SchemeClass, 9> kSchemes = {{
    {"doc", "prompt"},
    {"host", "host"},
    {"tool", "code"},
    {"grain", "memory"},
    {"query", "query"},
    {"model", "model"},
    {"entity", "memory"},
    {"evalset", "evalset"},
    {"template", "query"},
}};

const SchemeClass* find_scheme(std::string_view scheme) {
  for (const auto& s : kSchemes)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

LoopError invalid_target(std::string detail) { return {LoopErrorKind::InvalidTargetRef, std::move(detail)}; }

LoopError rule_e1(std::string_view text) {
  return {LoopErrorKind::InvalidRecommendation, "Rule E1: " + std::string(text)};
}

constexpr std::string_view kEvalsetSelf =
    "an evalset-target recommendation cannot pin an evalset \u2014 the gate cannot gate itself";
constexpr std::string_view kOnlyRevisions =
    "evalset_hash is only valid on code_revision or adapter_revision recommendations";

}  // namespace

// Splits at the first colon, so "tool:a:b" gives scheme "tool" and rest "a:b". Nothing is trimmed:
// " tool:x" has an unknown scheme.
LoopResult<TargetRef> TargetRef::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(invalid_target("missing scheme in " + core::quote_debug(text)));
  const auto scheme = text.substr(0, colon);
  const auto opaque = text.substr(colon + 1);
  if (scheme.empty() || opaque.empty())
    return std::unexpected(invalid_target("empty scheme or opaque in " + core::quote_debug(text)));
  if (find_scheme(scheme) == nullptr)
    return std::unexpected(
        invalid_target("unknown scheme " + core::quote_debug(scheme) + " in " + core::quote_debug(text)));
  return TargetRef{std::string(scheme), std::string(opaque)};
}

// The members are public, so a TargetRef can be built without parse and hold an unlisted scheme;
// hence the null test.
std::string_view TargetRef::target_class() const {
  const auto* s = find_scheme(scheme);
  return s == nullptr ? std::string_view("host") : s->target_class;
}

std::string_view target_class_of(std::string_view target_ref) {
  auto parsed = TargetRef::parse(target_ref);
  if (!parsed) return "host";
  // Needs no null test, because parse succeeds just for schemes found in the table.
  return find_scheme(parsed->scheme)->target_class;
}

std::vector<std::string> normalize_scope(const std::vector<std::string>& scope) {
  std::vector<std::string> out;
  out.reserve(scope.size());
  for (const auto& entry : scope) {
    const auto trimmed = core::trim_white_space(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // Sorting must come first, since std::unique removes adjacent equals alone. For example, " b",
  // "a", "b " and "" become "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

LoopResult<void> validate_code_rules(ActionKind kind, std::string_view target_class,
                                     const std::optional<std::string>& evalset_hash) {
  const bool pinned = evalset_hash.has_value();
  // A pin of blanks is present but not non-blank: it fails the two revisions as missing, and the
  // other kinds as an unwanted pin.
  const bool pinned_non_blank = pinned && !core::trim_white_space(*evalset_hash).empty();
  switch (kind) {
    case ActionKind::CodeRevision:
      if (target_class != "code")
        return std::unexpected(
            rule_e1("code_revision requires a tool: target, got class '" + std::string(target_class) + "'"));
      if (!pinned_non_blank)
        return std::unexpected(rule_e1("a code_revision must pin the evalset hash it was gated against (evalset_hash)"));
      return {};
    case ActionKind::AdapterRevision:
      if (target_class != "model")
        return std::unexpected(
            rule_e1("adapter_revision requires a model: target, got class '" + std::string(target_class) + "'"));
      if (!pinned_non_blank)
        return std::unexpected(
            rule_e1("an adapter_revision must pin the evalset hash it was gated against (evalset_hash)"));
      return {};
    // A revert without a pin passes for every class, code and model included. With one it is
    // always refused, and the class just selects the message.
    case ActionKind::Revert:
      if (!pinned) return {};
      if (target_class == "code") return std::unexpected(rule_e1("a code revert carries no evalset pin"));
      if (target_class == "model") return std::unexpected(rule_e1("an adapter revert carries no evalset pin"));
      if (target_class == "evalset") return std::unexpected(rule_e1(kEvalsetSelf));
      return std::unexpected(rule_e1(kOnlyRevisions));
    default:
      // The class is tested before the pin, so a flag on a tool: target is refused even with no
      // pin. On "doc:x" the same flag passes while unpinned.
      if (target_class == "code") return std::unexpected(rule_e1("a tool: target requires action_kind code_revision"));
      if (target_class == "model")
        return std::unexpected(rule_e1("a model: target requires action_kind adapter_revision"));
      if (!pinned) return {};
      if (target_class == "evalset") return std::unexpected(rule_e1(kEvalsetSelf));
      return std::unexpected(rule_e1(kOnlyRevisions));
  }
}

}  // namespace kelno::loop
