#include "store/write/shared_batch_write.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <unordered_set>

#include "store/clock.hpp"
#include "store/write/insert_parts.hpp"

namespace kelno::store {

namespace {

// Moves out of the batch the grains `gone` marks, with their seqs.
std::pair<std::vector<GrainPrep>, std::vector<std::int64_t>> take_out(std::vector<GrainPrep>& preps,
                                                                      std::vector<std::int64_t>& seqs,
                                                                      const std::function<bool(std::size_t)>& gone) {
  std::vector<GrainPrep> kept;
  std::vector<std::int64_t> kept_seqs;
  std::pair<std::vector<GrainPrep>, std::vector<std::int64_t>> out;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const bool leaves = gone(i);
    (leaves ? out.first : kept).push_back(std::move(preps[i]));
    (leaves ? out.second : kept_seqs).push_back(seqs[i]);
  }
  preps = std::move(kept);
  seqs = std::move(kept_seqs);
  return out;
}

// Writes the grain rows, each grain that another writer stored meanwhile
// (or is storing, and then commits) leaving the batch with the own rows
// already written for it.
Result<void> insert_grain_rows(Db& db, SharedSchemaDb& shared, std::vector<GrainPrep>& preps,
                               std::vector<std::int64_t>& seqs) {
  KELNO_TRY(auto inserted, shared.insert_new_grains(preps, seqs));
  if (std::all_of(inserted.begin(), inserted.end(), [](std::uint8_t v) { return v != 0; })) return {};
  auto [gone, gone_seqs] = take_out(preps, seqs, [&](std::size_t i) { return inserted[i] == 0; });
  return retract_own_rows(db, gone, gone_seqs);
}

// The batch's addresses a grain row holds now, looked up a leading part
// of the batch at a time (on whichever connection the caller is on); none
// with LookUpAgain::No, the grain rows' COPY then finding them.
struct StoredSince {
  StoredSince(SharedSchemaDb& shared, std::span<const core::Hash> hashes, LookUpAgain again)
      : shared(shared), hashes(hashes), again(again) {}
  // Whether `found` is all it will ever hold: every address looked up, or
  // none to be.
  bool settled() const { return again == LookUpAgain::No || done == hashes.size(); }
  // Looks up the addresses before `end` not looked up yet.
  Result<void> look_up(std::size_t end) {
    if (again == LookUpAgain::No || end <= done) return {};
    KELNO_TRY(auto more, shared.stored_among(hashes.subspan(done, end - done)));
    done = end;
    if (found.empty()) {
      found = std::move(more);
    } else {
      found.merge(more);
    }
    return {};
  }
  SharedSchemaDb& shared;
  std::span<const core::Hash> hashes;
  LookUpAgain again;
  std::size_t done = 0;
  std::unordered_set<core::Hash> found;
};

}  // namespace

Result<bool> write_shared_batch(Db& db, SharedSchemaDb& shared, std::vector<GrainPrep>& preps,
                                std::int64_t first_seq, DictionaryBatch& dict, LookUpAgain again) {
  std::vector<core::Hash> hashes;
  hashes.reserve(preps.size());
  for (const GrainPrep& g : preps) hashes.push_back(g.hash);
  std::vector<GrainPrep> whole = std::move(preps);
  preps.clear();
  bool given = false;
  const NextSlice once = [&](std::vector<GrainPrep>& slice, const SlicePrepared&) -> Result<bool> {
    if (given) return false;
    given = true;
    slice = std::move(whole);
    return true;
  };
  return write_shared_slices(db, shared, hashes, first_seq, dict, once, preps, false, again);
}

Result<bool> write_shared_slices(Db& db, SharedSchemaDb& shared, std::span<const core::Hash> hashes,
                                 std::int64_t first_seq, DictionaryBatch& dict, const NextSlice& next,
                                 std::vector<GrainPrep>& preps, bool keep_apart, LookUpAgain again) {
  KELNO_TRY_VOID(keep_apart ? shared.begin_apart() : db.begin());
  auto written = [&]() -> Result<bool> {
    KELNO_TRY_VOID(dict.write());
    // Grains another writer committed since the look-up need no rows; the
    // grain rows' insert leaves out those it stores meanwhile.
    StoredSince stored(shared, hashes, again);
    if (!keep_apart) KELNO_TRY_VOID(stored.look_up(hashes.size()));
    std::vector<std::int64_t> seqs;
    seqs.reserve(hashes.size());
    std::int64_t next_seq = first_seq;
    Result<void> own_rows;
    std::vector<GrainPrep> slice;
    std::vector<std::int64_t> slice_seqs;
    // Of the slice being prepared, the grains whose own rows are queued.
    std::size_t queued = 0;
    // After a failed write the later slices are still prepared, so that a
    // grain that cannot be is reported as it would be before any write.
    auto queue_own_rows = [&](std::span<const GrainPrep> grains, std::span<const std::int64_t> grain_seqs) {
      if (own_rows) own_rows = insert_own_rows(db, grains, grain_seqs);
      queued += grains.size();
    };
    // Only once no grain of the batch can yet be found stored since: such a
    // grain leaves its slice (take_out) before any of the slice's rows are
    // queued. By the time a slice after the first is prepared every
    // address has been looked up.
    const SlicePrepared prepared = [&](std::span<const GrainPrep> so_far) {
      if (!stored.settled() || !stored.found.empty() || so_far.size() <= queued) return;
      slice_seqs.resize(so_far.size());
      for (std::size_t i = queued; i < so_far.size(); ++i) slice_seqs[i] = next_seq + static_cast<std::int64_t>(i);
      queue_own_rows(so_far.subspan(queued), std::span<const std::int64_t>(slice_seqs).subspan(queued));
    };
    // The slices' own rows, job after job into the same tables.
    db.begin_row_stream();
    for (;;) {
      slice.clear();
      queued = 0;
      KELNO_TRY(bool more, next(slice, prepared));
      if (!more) break;
      const auto at = static_cast<std::size_t>(next_seq - first_seq);
      KELNO_TRY_VOID(stored.look_up(at + slice.size()));
      slice_seqs.resize(slice.size());
      for (std::int64_t& seq : slice_seqs) seq = next_seq++;
      if (!stored.found.empty()) {
        (void)take_out(slice, slice_seqs, [&](std::size_t i) { return stored.found.contains(slice[i].hash); });
      }
      queue_own_rows(std::span<const GrainPrep>(slice).subspan(queued),
                     std::span<const std::int64_t>(slice_seqs).subspan(queued));
      if (keep_apart && at == 0) {
        // The later slices' addresses, on the kept connection while the
        // first slice's rows go in: the server takes those rows without a
        // look-up of the whole batch ahead of them. That connection sees
        // every grain committed, as this transaction's statements do.
        KELNO_TRY_VOID(shared.apart([&] { return stored.look_up(hashes.size()); }));
      }
      std::move(slice.begin(), slice.end(), std::back_inserter(preps));
      seqs.insert(seqs.end(), slice_seqs.begin(), slice_seqs.end());
    }
    db.end_row_stream();
    KELNO_TRY_VOID(std::move(own_rows));
    if (preps.empty()) return false;
    KELNO_TRY_VOID(insert_grain_rows(db, shared, preps, seqs));
    if (preps.empty()) return false;
    KELNO_TRY_VOID(shared.write_entity_rows(preps, seqs));
    const auto n = static_cast<std::uint64_t>(preps.size());
    KELNO_TRY(auto order, shared.reserve_commit_order(n, hlc_now(), {}));
    KELNO_TRY_VOID(insert_shared_rows(db, preps, order.first_op, order.first_hlc));
    return true;
  }();
  if (!written) return std::unexpected(rollback_with(db, std::move(written).error()));
  if (*written) return true;
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
  dict.committed();
  return false;
}

}  // namespace kelno::store
