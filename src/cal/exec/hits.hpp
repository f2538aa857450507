#pragma once
// Recall hits to grain results: the JSON-ready form that residual WHERE,
// the pipeline, FORMAT and the result payload work on.
#include <vector>

#include "cal/ast/condition.hpp"
#include "cal/exec/result.hpp"
#include "cal/exec/store_types.hpp"

namespace kelno::cal {

// One result per hit, in hit order; `is_deterministic` false and no
// `contested_by` (RECALL and fork marking fill those).
std::vector<CalGrainResult> hits_to_grain_results(const std::vector<SearchHit>& hits);

// The hits, in order, whose grain result is true under `condition`.
std::vector<SearchHit> filter_hits(std::vector<SearchHit> hits, const std::vector<CalGrainResult>& results,
                                   const Condition& condition);

}  // namespace kelno::cal
