#pragma once
// Readers of a run's journal continue after a sequence number: a drive's
// polls for steering input and pause requests, an inspection folding what
// came after the checkpoint it starts from. Where several processes write
// one memory, a batch takes its sequence numbers before its transaction,
// so one record could commit after a reader had passed a higher number and
// never be read. A write that journals a run (the machinery's write of a
// grain naming a run id) therefore takes its numbers inside its transaction,
// under the counter locks held to its commit: every later number is taken
// after that commit, so a run's records commit in the order of their
// sequence numbers. A host's grain that only names a run is read by no such
// reader and keeps the ordinary path.
#include <span>

#include "store/write/grain_prep.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {

inline bool journals_a_run(std::span<const GrainPrep> preps) {
  if (!MachineryWrite::open()) return false;
  for (const GrainPrep& prep : preps) {
    if (prep.run) return true;
  }
  return false;
}

}  // namespace kelno::store
