#pragma once
// The grain-type words of CAL statements: the plural form names the kind a
// reading statement looks at (or all kinds), the singular form the kind a
// writing statement makes. Both follow the order of the grain registry.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelno::cal {

enum class GrainTypePlural : std::uint8_t {
  Facts, Events, States, Workflows, Tools, Observations, Goals, Reasonings, Consensuses, Consents,
  Skills, Recommendations, Triggers, All,
};

enum class GrainTypeSingular : std::uint8_t {
  Fact, Event, State, Workflow, Tool, Observation, Goal, Reasoning, Consensus, Consent, Skill,
  Recommendation,
};

// A plural or singular kind word, or "all" / "grains" / "*", after ASCII lowering.
std::optional<GrainTypePlural> parse_grain_type_plural(std::string_view word);
// "facts" ... "triggers"; "*" for All.
std::string_view as_str(GrainTypePlural t);
// The JSON text: as_str, except "all" for All.
std::string_view json_name(GrainTypePlural t);

// Only the twelve singular registry names, after ASCII lowering.
std::optional<GrainTypeSingular> parse_grain_type_singular(std::string_view word);
std::string_view as_str(GrainTypeSingular t);
inline std::string_view json_name(GrainTypeSingular t) { return as_str(t); }

}  // namespace kelno::cal
