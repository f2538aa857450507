#pragma once
// The ASSEMBLE statement: the streaming form, the single-source road
// (a RECALL or a list of addresses, cut to the budget here) and the
// multi-source road (the engine gathers, the post-merge WITH options are
// applied here), then FORMAT, the budget note and the manifest offer.
// Holds no state between statements.
#include <string>
#include <string_view>
#include <vector>

#include "cal/exec/executor.hpp"

namespace kelno::cal {

CalResult<CalResultPayload> execute_assemble(const CalExecutor& executor, const AssembleStmt& stmt,
                                             const CalStoreFacade& facade, const CalQuery& query,
                                             std::vector<std::string>& warnings);

// The post-merge pass: diversity, dedup (keyed or near-duplicate),
// conflict_resolution and min_score, in option order; other options are
// skipped.
void apply_assemble_post_merge_options(std::vector<CalGrainResult>& grains, const std::vector<WithOption>& options);

// Jaccard similarity of the lowercased word-bigram sets, 0..1.
double text_similarity(std::string_view a, std::string_view b);

// Near-duplicate similarity at or above which a later grain is removed.
inline constexpr double kNearDuplicateThreshold = 0.85;

}  // namespace kelno::cal
