#pragma once
// The engine's own relation vocabulary ("mg:" names) and its nine
// categories, for `relation IS PREFERENCE` and the unknown-relation warning.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/cal_warning.hpp"

namespace kelno::cal {

enum class RelationCategory : std::uint8_t {
  Preference = 0,
  Knowledge = 1,
  Permission = 2,
  Interaction = 3,
  Agency = 4,
  Lifecycle = 5,
  Observation = 6,
  Consensus = 7,
  Workflow = 8,
};

// The keyword, ASCII case ignored: "Agency" -> Agency.
std::optional<RelationCategory> parse_relation_category(std::string_view text);
std::string_view relation_category_keyword(RelationCategory category);

// Each relation of the category in vocabulary order, followed at once by
// the same name without "mg:".
std::vector<std::string> expand_category_enum(RelationCategory category);

// The 24 vocabulary names and every "mg:step_action:<something>".
bool is_known_relation(std::string_view name);

// CAL-W001 for an "mg:" name outside the vocabulary; free-form relations
// are never warned about.
std::optional<CalWarning> validate_relation(std::string_view name);

}  // namespace kelno::cal
