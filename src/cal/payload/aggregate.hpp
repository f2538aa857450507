#pragma once
// GROUP BY, COUNT and the aggregates SUM/MIN/MAX/AVG over a grain list.
//
// GROUP BY collapses nothing: it reorders the list so that equal keys stand
// together (groups by first creation time, the empty key last). A following
// COUNT or aggregate turns the groups, as runs of equal keys, into one row
// per group; without GROUP BY they give one number.
//
// Integers are summed exactly (128-bit, saturating) and floats apart, so
// SUM(1, 2) is the integer 3 and SUM(1, 2.0) the float 3.0. Absent and null
// values are "missing", other non-numbers and non-finite floats "skipped";
// both are reported once per stage by CAL-W020.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/pipeline_stage.hpp"
#include "cal/payload/result_payload.hpp"

namespace kelno::cal::shaping {

// The list reordered into groups; appends CAL-W018 for each field that no
// grain carries.
std::vector<CalGrainResult> group_grains_by_field(std::vector<CalGrainResult> grains,
                                                  const std::vector<std::string>& fields,
                                                  std::vector<std::string>& warnings);

// "count" without group fields, else "group_counts" (largest group first).
CalResultPayload count_by_fields(const std::vector<CalGrainResult>& grains,
                                 const std::optional<std::vector<std::string>>& group_fields);

// "aggregate" without group fields, else "group_aggregates" (MIN smallest
// first, the others largest first, null values last).
CalResultPayload aggregate_by_fields(const std::vector<CalGrainResult>& grains, AggregateFn function,
                                     const std::string& field,
                                     const std::optional<std::vector<std::string>>& group_fields,
                                     std::vector<std::string>& warnings);

// "SUM", "MIN", "MAX", "AVG".
std::string_view aggregate_upper_name(AggregateFn function);

}  // namespace kelno::cal::shaping
