#include "store/write/shared_batch_write.hpp"

#include <algorithm>
#include <functional>

#include "store/clock.hpp"
#include "store/write/insert_parts.hpp"

namespace kelno::store {

namespace {

constexpr std::int64_t kHlcShift = 65536;
constexpr std::string_view kNewestSeq = "SELECT COALESCE(MAX(seq), 0) FROM grains";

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

// Drops from the batch the grains another writer has stored since they were
// looked up; none of their rows is written yet.
Result<void> drop_stored(SharedSchemaDb& shared, std::vector<GrainPrep>& preps, std::vector<std::int64_t>& seqs) {
  std::vector<core::Hash> hashes;
  hashes.reserve(preps.size());
  for (const GrainPrep& g : preps) hashes.push_back(g.hash);
  KELNO_TRY(auto stored, shared.stored_among(hashes));
  if (stored.empty()) return {};
  (void)take_out(preps, seqs, [&](std::size_t i) { return stored.contains(preps[i].hash); });
  return {};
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

// Which grains leave their key's head or latest entity to a newer one. Only
// a grain of a larger seq than all of the batch's (`last_seq` is the last
// it took) can have written one, so while none is stored there is nothing
// to ask; the batch's own grain rows are in already.
Result<KeptEntityRows> newer_entity_rows(Db& db, SharedSchemaDb& shared, std::span<const GrainPrep> preps,
                                         std::span<const std::int64_t> seqs, std::int64_t last_seq) {
  KeptEntityRows kept;
  KELNO_TRY(auto rows, db.query_hot(kNewestSeq, {}));
  if (rows.empty() || rows.front().integer(0).value_or(0) <= last_seq) return kept;
  std::vector<std::int64_t> keys;
  std::vector<std::size_t> grain_of;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const GrainPrep& g = preps[i];
    if (!(g.s && g.p && g.o)) continue;
    keys.insert(keys.end(), {g.ns_id, *g.s, *g.p, seqs[i]});
    grain_of.push_back(i);
  }
  if (keys.empty()) return kept;
  KELNO_TRY(NewerKeys newer, shared.newer_entity_rows(keys));
  auto flag = [&](const std::vector<std::size_t>& positions, std::vector<std::uint8_t>& flags) {
    if (positions.empty()) return;
    flags.assign(preps.size(), 0);
    for (std::size_t k : positions) {
      if (k < grain_of.size()) flags[grain_of[k]] = 1;
    }
  };
  flag(newer.heads, kept.heads);
  flag(newer.latest, kept.latest);
  return kept;
}

}  // namespace

Result<bool> write_shared_batch(Db& db, SharedSchemaDb& shared, std::vector<GrainPrep>& preps,
                                std::int64_t first_seq, DictionaryBatch& dict) {
  std::vector<std::int64_t> seqs(preps.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) seqs[i] = first_seq + static_cast<std::int64_t>(i);
  const std::int64_t last_seq = first_seq + static_cast<std::int64_t>(preps.size()) - 1;
  KELNO_TRY_VOID(db.begin());
  auto written = [&]() -> Result<bool> {
    KELNO_TRY_VOID(dict.write());
    // Grains another writer committed since the look-up need no rows; the
    // grain rows' insert leaves out those it stores meanwhile.
    KELNO_TRY_VOID(drop_stored(shared, preps, seqs));
    if (preps.empty()) return false;
    KELNO_TRY_VOID(insert_own_rows(db, preps, seqs));
    KELNO_TRY_VOID(insert_grain_rows(db, shared, preps, seqs));
    if (preps.empty()) return false;
    const auto n = static_cast<std::uint64_t>(preps.size());
    KELNO_TRY(auto order, shared.reserve_commit_order(n, now_ms() * kHlcShift));
    KELNO_TRY(auto kept, newer_entity_rows(db, shared, preps, seqs, last_seq));
    KELNO_TRY_VOID(insert_shared_rows(db, preps, seqs, order.first, order.second, kept));
    return true;
  }();
  if (!written) return std::unexpected(rollback_with(db, std::move(written).error()));
  if (*written) return true;
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
  dict.committed();
  return false;
}

}  // namespace kelno::store
