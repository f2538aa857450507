#pragma once
// A recommendation's typed target, its policy class, the normalised review
// scope, and the rule that ties code and adapter revisions to the
// evaluation set they were gated against.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/records/enums.hpp"
#include "loop/records/loop_result.hpp"

namespace kelno::loop {

// Scheme, a colon and the opaque rest (which may hold further colons).
struct TargetRef {
  std::string scheme;
  std::string opaque;

  // LOP-E010 for a text without a colon, with an empty scheme or rest, or
  // with a scheme outside doc, host, tool, grain, query, model, entity,
  // evalset, template (case-sensitive).
  static LoopResult<TargetRef> parse(std::string_view text);
  // tool → code, doc → prompt, grain and entity → memory, template → query;
  // evalset, model, query and host keep their names; anything else is host.
  std::string_view target_class() const;

  friend bool operator==(const TargetRef&, const TargetRef&) = default;
};

// The class of a target text; a text that does not parse counts as host.
std::string_view target_class_of(std::string_view target_ref);

// Entries trimmed of Unicode white space, blanks dropped, sorted by bytes,
// duplicates removed; letter case kept.
std::vector<std::string> normalize_scope(const std::vector<std::string>& scope);

// The revision rule: LOP-E012 "Rule E1: ..." when the action kind, the
// target class and the evaluation-set pin do not go together. Only the two
// revisions treat a blank pin as none; elsewhere any pin is refused.
LoopResult<void> validate_code_rules(ActionKind kind, std::string_view target_class,
                                     const std::optional<std::string>& evalset_hash);

}  // namespace kelno::loop
