/*
 * Compares each checkpoint row with the one just before it and words a message for each that does
 * not derive from it.
 */
#include "run/journal/chain_breaks.hpp"

#include <string_view>

namespace kelno::run::journal {
namespace {

// Needs i of at least 1, since it reads the row before.
std::string describe(const std::vector<CheckpointRow>& rows, std::size_t i) {
  const CheckpointRow& row = rows[i];
  const CheckpointRow& before = rows[i - 1];
  const std::string head = "checkpoint " + row.hash.to_hex() + " of superstep " + std::to_string(row.superstep);
  constexpr std::string_view kNotOneChain = ": the run's checkpoints do not form one chain (RUN-E009)";
  if (!row.derives_from) return head + " derives from no checkpoint" + std::string(kNotOneChain);
  // Both rows naming the same predecessor is a fork, told apart here from a predecessor that is
  // merely a different one.
  if (before.derives_from && *before.derives_from == *row.derives_from) {
    return head + " is a second checkpoint after " + row.derives_from->to_hex() + ", beside " +
           before.hash.to_hex() + ": the run's journal forked (RUN-E009)";
  }
  return head + " derives from " + row.derives_from->to_hex() + ", not from the checkpoint before it " +
         before.hash.to_hex() + std::string(kNotOneChain);
}

}  // namespace

std::vector<ChainBreak> chain_breaks(const JournalView& view) {
  const std::vector<CheckpointRow>& rows = view.checkpoints;
  std::vector<ChainBreak> breaks;
  // The first row is not judged. For rows A, B from A, C from A, D from C, only C is a break,
  // because D is held against C alone.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].derives_from && *rows[i].derives_from == rows[i - 1].hash) continue;
    breaks.push_back(ChainBreak{rows[i].superstep, describe(rows, i)});
  }
  return breaks;
}

}  // namespace kelno::run::journal
