#pragma once
// Conventions every built-in's findings share: the default confidence and
// importance, the read filter, and the final order by target.
#include <vector>

#include "loop/records/rec_draft.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

inline constexpr double kDefaultConfidence = 0.8;
inline constexpr double kDefaultImportance = 0.5;

// What every analyzer reads with: no time bound, derived sources skipped.
inline GrainQuery all_grains_query() {
  GrainQuery query;
  query.skip_derived_sources = true;
  return query;
}

// Stable sort by target, bytewise ascending.
void sort_by_target(std::vector<RecDraft>& drafts);

}  // namespace kelno::loop
