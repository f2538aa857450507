#pragma once
// AssembleEngine: a multi-source ASSEMBLE. Runs every source (a statement
// of its own, or a literal text), removes duplicates across sources, splits
// one token budget between the sources, cuts each source to its share,
// optionally lets a decision backend drop off-topic results first, and
// returns an "assembled" payload with one SourceMeta per source.
//
// No state between calls; one engine per ASSEMBLE. On any error the partial
// results are discarded and no budget note is made; warnings already
// appended stay in the caller's list.
#include <cstdint>
#include <string>
#include <vector>

#include "cal/assemble/judge.hpp"
#include "cal/exec/executor.hpp"

namespace kelno::cal {

inline constexpr std::uint64_t kAssembleTotalMs = 10000;
inline constexpr std::uint64_t kAssembleSourceMsCeiling = 5000;
inline constexpr std::size_t kPostDedupCap = 2000;
inline constexpr std::uint32_t kDefaultAssembleBudget = 4000;
inline constexpr float kOffTopicRelevance = 0.1F;

class AssembleEngine {
 public:
  // Sources are judged by the facade's decision backend; without one every
  // result competes for the budget.
  explicit AssembleEngine(const CalExecutor& executor) : executor_(executor) {}

  CalResult<CalResultPayload> execute(const AssembleStmt& stmt, const CalStoreFacade& facade,
                                      const CalQuery& query, std::vector<std::string>& warnings) const;

  // A comparison or IN on exactly "subject", or such a leaf on either side
  // of AND/OR; nothing under NOT counts.
  static bool condition_references_subject(const Condition& condition);

 private:
  const CalExecutor& executor_;
};

// One CAL grain result for a literal source text.
CalGrainResult literal_result(std::string text);
// Token estimate of one result (at least 1).
std::uint32_t result_tokens(const CalGrainResult& grain);

}  // namespace kelno::cal
