#include "store/write/shared_batch_write.hpp"


#include "store/clock.hpp"
#include "store/write/insert_parts.hpp"
#include "store/write/stored_hashes.hpp"

namespace kelno::store {

namespace {

constexpr std::int64_t kHlcShift = 65536;
constexpr std::string_view kNewestSeq = "SELECT COALESCE(MAX(seq), 0) FROM grains";

// Drops from the batch the grains another writer has stored since they were
// looked up, taking back the own rows already written for them.
Result<void> drop_stored(Db& db, std::vector<GrainPrep>& preps, std::vector<std::int64_t>& seqs) {
  std::vector<core::Hash> hashes;
  hashes.reserve(preps.size());
  for (const GrainPrep& g : preps) hashes.push_back(g.hash);
  KELNO_TRY(auto stored, stored_hashes(db, hashes));
  if (stored.empty()) return {};
  std::vector<GrainPrep> kept;
  std::vector<std::int64_t> kept_seqs;
  std::vector<GrainPrep> gone;
  std::vector<std::int64_t> gone_seqs;
  for (std::size_t i = 0; i < preps.size(); ++i) {
    const bool is_stored = stored.contains(preps[i].hash);
    (is_stored ? gone : kept).push_back(std::move(preps[i]));
    (is_stored ? gone_seqs : kept_seqs).push_back(seqs[i]);
  }
  preps = std::move(kept);
  seqs = std::move(kept_seqs);
  return retract_own_rows(db, gone, gone_seqs);
}

// Which grains leave their key's head or latest entity to a newer one. Only
// a grain of a larger seq than all of the batch's can have written one, so
// while none is stored there is nothing to ask.
Result<KeptEntityRows> newer_entity_rows(Db& db, SharedSchemaDb& shared, std::span<const GrainPrep> preps,
                                         std::span<const std::int64_t> seqs, std::int64_t first_seq) {
  KeptEntityRows kept;
  KELNO_TRY(auto rows, db.query_hot(kNewestSeq, {}));
  if (rows.empty() || rows.front().integer(0).value_or(0) < first_seq) return kept;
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
  KELNO_TRY_VOID(db.begin());
  auto written = [&]() -> Result<bool> {
    KELNO_TRY_VOID(dict.write());
    KELNO_TRY_VOID(insert_own_rows(db, preps, seqs));
    // Most grains another writer stored meanwhile are found before the
    // locks are taken; the look-up under them finds the rest.
    KELNO_TRY_VOID(drop_stored(db, preps, seqs));
    if (preps.empty()) return false;
    const auto n = static_cast<std::uint64_t>(preps.size());
    KELNO_TRY(auto order, shared.reserve_commit_order(n, now_ms() * kHlcShift));
    KELNO_TRY_VOID(drop_stored(db, preps, seqs));
    if (preps.empty()) return false;
    KELNO_TRY(auto kept, newer_entity_rows(db, shared, preps, seqs, first_seq));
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
