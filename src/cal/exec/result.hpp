#pragma once
// What a CAL statement returns: one grain result (CalGrainResult), the
// result payload (a tagged value whose JSON names its variant under "type",
// members after it in declaration order) and the outcome of one execution
// (CalExecResult).
//
// Carried free-form JSON values (grain fields, facade answers) are written
// with their keys in byte order; the payload and grain-result members keep
// their fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::cal {

struct CalGrainResult {
  std::string hash;        // 64 lowercase hex digits
  std::string grain_type;  // kind name, "literal" or "group"
  double score = 0.0;
  core::Json fields = core::Json::object();
  std::optional<core::Json> score_breakdown;
  std::optional<std::string> explanation;
  std::optional<std::string> relative_time;
  bool is_deterministic = false;
  std::optional<std::vector<std::string>> contested_by;
};

namespace payload {
struct Grains {
  static constexpr std::string_view tag = "grains";
  std::vector<CalGrainResult> grains;
  std::optional<std::uint64_t> total_available;
};
struct Exists { static constexpr std::string_view tag = "exists"; bool exists = false; std::string hash; };
struct Count { static constexpr std::string_view tag = "count"; std::uint64_t count = 0; };
struct Unsupported {
  static constexpr std::string_view tag = "unsupported";
  std::string statement;
  std::string message;
};
struct Added {
  static constexpr std::string_view tag = "added";
  std::string hash;
  std::string grain_type;
  std::optional<std::uint64_t> extracted_count;
  std::vector<std::string> extraction_warnings;  // written only when not empty
};
struct Superseded { static constexpr std::string_view tag = "superseded"; std::string old_hash; std::string new_hash; };
struct AccumulatedDelta { std::string field; double old_value = 0.0; double new_value = 0.0; };
struct Accumulated {
  static constexpr std::string_view tag = "accumulated";
  std::string old_hash;
  std::string new_hash;
  std::vector<AccumulatedDelta> deltas;
};
struct Merged {
  static constexpr std::string_view tag = "merged";
  std::string hash;
  std::string subject;
  std::string relation;
  std::string object;
};
struct Remembered { static constexpr std::string_view tag = "remembered"; std::string hash; };
struct Forgotten { static constexpr std::string_view tag = "forgotten"; std::string target; std::uint64_t count = 0; };
struct Purged { static constexpr std::string_view tag = "purged"; std::uint64_t count = 0; };
struct SubjectReport {
  static constexpr std::string_view tag = "subject_report";
  std::string subject;
  std::vector<std::string> identity_names;
  std::vector<core::Json> grains;
};
struct EntityAt {
  static constexpr std::string_view tag = "entity_at";
  core::Json grain;  // null when none
  std::string axis;
  std::int64_t at_ms = 0;
  std::vector<core::Json> grains;  // written only when not empty
};
struct RunTrace { static constexpr std::string_view tag = "run_trace"; std::string run_id; core::Json trace; };
struct RunsTouching { static constexpr std::string_view tag = "runs_touching"; std::string hash; std::vector<core::Json> runs; };
struct DerivedFrom { static constexpr std::string_view tag = "derived_from"; std::string hash; std::vector<core::Json> grains; };
struct Forks { static constexpr std::string_view tag = "forks"; std::vector<core::Json> forks; };
struct RelatedEntities {
  static constexpr std::string_view tag = "related_entities";
  std::string start;
  std::vector<core::Json> entities;
};
struct NoveltyMatches { static constexpr std::string_view tag = "novelty_matches"; std::vector<core::Json> matches; };
}  // namespace payload

using CalResultPayload =
    std::variant<payload::Grains, payload::Exists, payload::Count, payload::Unsupported, payload::Added,
                 payload::Superseded, payload::Accumulated, payload::Merged, payload::Remembered,
                 payload::Forgotten, payload::Purged, payload::SubjectReport, payload::EntityAt,
                 payload::RunTrace, payload::RunsTouching, payload::DerivedFrom, payload::Forks,
                 payload::RelatedEntities, payload::NoveltyMatches>;

inline std::string_view payload_tag(const CalResultPayload& p) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::tag; }, p);
}

inline CalResultPayload unsupported(std::string statement, std::string message) {
  return payload::Unsupported{std::move(statement), std::move(message)};
}

// The compact JSON of one grain result / one payload.
std::string grain_result_json(const CalGrainResult& grain);
std::string payload_json(const CalResultPayload& payload);

// The number of items a payload reports (grains, versions, forks, ...); 0
// for `unsupported`, 1 for single-outcome payloads.
std::uint64_t result_count(const CalResultPayload& payload);

// The grain list a payload carries (moved out); empty for every payload
// that carries none.
std::vector<CalGrainResult> extract_grains(CalResultPayload payload);

struct CalExecResult {
  std::string statement;
  std::string query_hash;
  std::vector<std::string> warnings;
  std::string statement_type;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t result_count = 0;
  std::uint32_t cal_version = 1;
  CalResultPayload payload;
  std::optional<core::Json> anonymized;

  // The payload's JSON plus "anonymized" when a report is present and
  // "warnings" when there are any.
  std::string payload_json() const;
};

}  // namespace kelno::cal
