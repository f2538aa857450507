#pragma once
// The pipeline after a statement: SELECT, PROJECT, ORDER BY, LIMIT, OFFSET,
// FIRST, SUBJECTS/OBJECTS/HASHES, post-pipeline WHERE, GROUP BY, COUNT and
// the aggregates, each stage run on the payload the previous one produced.
//
// The pipeline never fails: a stage that cannot act on the current result
// kind is skipped with CAL-W016 and the payload passes on unchanged. Field
// names are checked once, before a RECALL runs (validate_pipeline_fields).
//
// Also the helpers every result-shaping step shares: the field lookup, the
// value order, group keys and runs of equal keys, and the dedup key.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/ast/grain_type_name.hpp"
#include "cal/ast/pipeline_stage.hpp"
#include "cal/cal_error.hpp"
#include "cal/payload/result_payload.hpp"
#include "core/json/json_value.hpp"

namespace kelno::cal::shaping {

// Joins the parts of a group key: a space, U+00B7 MIDDLE DOT, a space.
inline constexpr std::string_view kGroupKeySeparator = " \xC2\xB7 ";

struct PipelineOutcome {
  CalResultPayload payload;
  // The GROUP BY fields in force after the last stage; none when no GROUP BY
  // ran. FORMAT renders groups with them.
  std::optional<std::vector<std::string>> group_fields;
};

// Runs `stages` in order. LIMIT is capped at `max_limit`. Appends each
// stage's warning text to `warnings`.
PipelineOutcome apply_pipeline(CalResultPayload payload, const std::vector<PipelineStage>& stages,
                               std::vector<std::string>& warnings, std::uint64_t max_limit);

// The first name of the stages (in stage order, then name order) whose root
// is neither a common field, nor holds ":", nor (for one kind) one of that
// kind's fields: CAL-E060 with the root, the plural kind name and a
// suggestion.
std::expected<void, CalError> validate_pipeline_fields(const std::vector<PipelineStage>& stages,
                                                       GrainTypePlural grain_type);

// "SELECT", "ORDER BY confidence DESC", "LIMIT 5000", "SUM cost", ...
std::string pipeline_stage_name(const PipelineStage& stage);

// A dotted name goes through the grain-field resolver; any other name is a
// member of `fields` (a JSON null member is a present value).
std::optional<core::Json> pipeline_value(const CalGrainResult& grain, std::string_view name);

// Total order of optional JSON values: absent first, numbers as doubles,
// false before true, strings bytewise, anything else by compact JSON text.
// Negative, zero or positive.
int compare_values(const std::optional<core::Json>& a, const std::optional<core::Json>& b);

// Stable; equal values keep input order in both directions.
std::vector<CalGrainResult> sort_grains_by(std::vector<CalGrainResult> grains, std::string_view field,
                                           bool descending);

// One text per field: empty when absent, a string as itself, anything else
// as compact JSON.
std::vector<std::string> group_key_parts(const CalGrainResult& grain, const std::vector<std::string>& fields);
std::string group_key_of(const CalGrainResult& grain, const std::vector<std::string>& fields);

struct GrainGroup {
  std::string key;
  std::vector<const CalGrainResult*> grains;  // borrowed, input order
};
// Runs of neighbours with equal keys: a key that comes back after another
// key starts a new group.
std::vector<GrainGroup> collect_groups(const std::vector<CalGrainResult>& grains,
                                       const std::vector<std::string>& fields);

// A string as its text, any other value as its compact JSON.
std::string value_dedup_key(const core::Json& value);

}  // namespace kelno::cal::shaping
