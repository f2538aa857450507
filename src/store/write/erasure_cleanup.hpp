#pragma once
// The clean-up an erasure does after its commit, outside its transaction:
// removing the blob files only the erased grains named, and scrubbing the
// telemetry rows of the erased grains and of the erased identities' names.
// The transaction also stores that work as a meta row of the engine's
// ("erasure_cleanup:<n>"), so that a crash between the commit and the
// clean-up leaves a record of it rather than the person's bytes for good:
// the clean-up deletes the row once all of it is done, and a read-write
// open, a later erasure or a retry carries out a row left behind first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::string_view kErasureCleanupPrefix = "erasure_cleanup:";

// One erasure's clean-up, as its transaction found it.
struct ErasureCleanup {
  std::vector<std::string> blobs;     // digests of the orphaned blob files
  std::vector<core::Hash> grains;     // the erased grains, for their telemetry rows
  std::vector<std::string> subjects;  // the erased identities' names, for theirs
};

// Inside the erasure's open transaction: stores the part of `work` that
// lies outside it on this handle (blob files when it keeps them in a
// folder, telemetry when it has any), when there is such a part. The row's
// key; none when nothing was stored.
core::Result<std::optional<std::string>> record_erasure_cleanup(Kelno& store, const ErasureCleanup& work);

// What a clean-up did: the blob files it removed (one already gone is not
// counted), and what failed, in the order met.
struct CleanupDone {
  std::uint64_t blobs_removed = 0;
  std::vector<std::string> failures;
};

// After the commit: every part of `work` tried (a failure stops none of the
// rest), then `row` deleted when none failed.
CleanupDone run_erasure_cleanup(Kelno& store, const ErasureCleanup& work, const std::optional<std::string>& row);

// The rows earlier erasures left (after a crash, or a clean-up that
// failed), carried out, the blobs checked again against the grains stored
// now, and deleted; what this handle cannot do (telemetry, on a handle
// without it) stays in its row. The failures, in the order met; an error
// only when the rows cannot be read.
core::Result<std::vector<std::string>> finish_left_erasure_cleanups(Kelno& store);

// At the end of an open: on a read-write handle the rows left carried out
// (a failure becomes an open warning and the row stays); on a read-only
// one, a warning that they wait for a read-write open. (The open folds the
// log whole before, store/open.cpp.)
core::Result<void> finish_erasure_cleanups_at_open(Kelno& store);

}  // namespace kelno::store
