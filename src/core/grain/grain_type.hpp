#pragma once
// The thirteen grain kinds and their static registry. The order of the kinds
// is part of the record format: a kind's wire code (byte 2 of every record)
// is its index plus one and never changes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelno::core {

enum class GrainType : std::uint8_t {
  Fact,
  Event,
  State,
  Workflow,
  Tool,
  Observation,
  Goal,
  Reasoning,
  Consensus,
  Consent,
  Skill,
  Recommendation,
  Trigger,
};

inline constexpr std::size_t kGrainTypeCount = 13;

struct GrainTypeMeta {
  std::string_view name;         // lower case, singular; also the body's "type" value
  std::string_view plural;       // as CAL writes it: RECALL facts
  std::string_view description;  // shown by DESCRIBE
  std::span<const std::string_view> required_fields;
  std::span<const std::string_view> queryable_fields;
  std::span<const std::string_view> toon_columns;
  std::uint8_t type_code;  // wire code, 1 to 13
  GrainType grain_type;
  bool addable;       // the CAL ADD statement may create it
  bool host_addable;  // a host may create it at all
};

// The registry name ("fact", ..., "trigger").
std::string_view as_str(GrainType kind);
// The capitalised value name ("Fact", ..., "Trigger"), for debug output.
std::string_view debug_name(GrainType kind);

namespace registry {

// All thirteen records, in GrainType order.
std::span<const GrainTypeMeta, kGrainTypeCount> all();
// Total: every kind has a record.
const GrainTypeMeta& meta(GrainType kind);
// Exact, case-sensitive match on the singular name; nothing is trimmed.
std::optional<GrainType> from_str(std::string_view name);
// Codes 1 to 13; any other byte names no kind.
const GrainTypeMeta* by_type_code(std::uint8_t code);
// Names of the kinds the ADD statement may create, in registry order.
std::vector<std::string_view> addable_type_names();
// Names of the kinds a host may create, in registry order.
std::vector<std::string_view> host_addable_type_names();

}  // namespace registry
}  // namespace kelno::core
