#pragma once
// Where a run's checkpoints stop forming one chain. Every checkpoint a drive,
// a resume, a cancel's drain or a fork writes derives from the run's newest
// checkpoint at the time (a fork's seed from its base in the parent run), so
// in a whole journal each checkpoint after the first derives from the one
// before it. A checkpoint that does not (a second checkpoint written from the
// same predecessor by two writers that raced, or one whose predecessor is
// gone) means the journal holds two histories of the run, which replaying one
// of them cannot vouch for.
#include <cstdint>
#include <string>
#include <vector>

#include "run/journal/journal_view.hpp"

namespace kelno::run::journal {

struct ChainBreak {
  std::uint64_t superstep = 0;
  std::string what;
};

// One break per checkpoint that does not derive from the row before it, in
// row order; none for one chain.
std::vector<ChainBreak> chain_breaks(const JournalView& view);

}  // namespace kelno::run::journal
