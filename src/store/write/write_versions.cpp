/*
 * Writes several grains in one transaction, some new and some superseding a stored version,
 * optionally together with changes to meta rows. Both entry points check that the store is
 * writable, then run one attempt under the deadlock retry. An attempt reads the old versions,
 * prepares the grains and reserves numbers before the transaction, then takes numbers again and
 * rechecks the old versions inside it. A refusal by a condition or a meta row travels out as an
 * error, which rolls the write back, plus a flag that lets the caller answer none.
 */
#include "store/write/write_versions.hpp"

#include <algorithm>

#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/read_hold.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/supersede.hpp"

namespace kelno::store {
namespace {


struct OldRow {
  // Index into the caller's versions and into the preps. The list of old rows holds superseding
  // inputs only, so positions differ: for an added grain followed by a superseding one, the first
  // OldRow has input 1.
  std::size_t input = 0;
  std::int64_t seq = 0;
  // Any of these may be null in the row; the head key is repaired only when all three are set.
  std::optional<std::int64_t> ns, s, p;
};

// The numbers of the op 2 entries, after the new grains' own.
struct SupersedeNumbers {
  std::int64_t first_op = 0;
  std::int64_t first_hlc = 0;
  bool consecutive_hlc = false;  // a database range: first + i
  // One entry per superseded version, from the handle's clock; read only when the database gave no
  // range.
  std::vector<std::int64_t> hlcs;

  std::int64_t hlc(std::size_t i) const {
    return consecutive_hlc ? first_hlc + static_cast<std::int64_t>(i) : hlcs[i];
  }
};

// A set svt marks a version as superseded. This read takes no row lock, so its answer holds only
// until recheck_old.
Result<OldRow> read_old(Db& db, std::size_t input, const core::Hash& old) {
  KELNO_TRY(auto rows, db.query("SELECT seq, ns, s, p, svt FROM grains WHERE hash = ?1", {hash_param(old)}));
  if (rows.empty()) return std::unexpected(core::KelnoError::not_found(old));
  if (!rows.front().is_null(4)) return std::unexpected(core::KelnoError::already_superseded(old));
  return OldRow{input, rows.front().integer(0).value_or(0), rows.front().integer(1), rows.front().integer(2),
                rows.front().integer(3)};
}

// The check again under the transaction (a row lock where the database
// has them), so a version another writer superseded meanwhile is refused.
Result<void> recheck_old(Db& db, const core::Hash& old, OldRow& row) {
  KELNO_TRY(auto again,
            db.query("SELECT seq, svt FROM grains WHERE hash=?1" + std::string(db.for_update()), {hash_param(old)}));
  if (again.empty()) return std::unexpected(core::KelnoError::not_found(old));
  if (!again.front().is_null(1)) return std::unexpected(core::KelnoError::already_superseded(old));
  // Retiring and key repair go by seq, so the one seen under the transaction replaces the earlier
  // one.
  if (auto seq = again.front().integer(0)) row.seq = *seq;
  return {};
}

// The error a body returns to roll back a write whose claim is taken.
core::KelnoError claim_taken() { return core::KelnoError::store_busy("the claim is held already"); }

Result<std::vector<core::Hash>> write_versions_once(Kelno& store, std::span<const NextVersion> versions,
                                                    const MetaChanges* meta, const StillHolds& still, bool& taken) {
  Db& db = store.db();
  std::vector<OldRow> olds;
  std::vector<const core::AddableDyn*> batch;
  batch.reserve(versions.size());
  {
    // The old versions in one read snapshot (checked again under the write).
    ReadHold hold(db);
    for (std::size_t i = 0; i < versions.size(); ++i) {
      if (versions[i].old) {
        KELNO_TRY(OldRow row, read_old(db, i, *versions[i].old));
        olds.push_back(row);
        // Has to precede the preparation, because the new address depends on derived_from. The
        // caller's grain is changed even if the write then fails.
        versions[i].grain->common().derived_from = versions[i].old->to_hex();
      }
      batch.push_back(versions[i].grain);
    }
  }
  KELNO_TRY(auto prepared, prep_and_reserve(store, batch, WithAttestations::Yes));
  const std::int64_t svt = now_ms();
  // Counts attestations as well as inputs, so it can exceed the number of versions.
  const auto n = static_cast<std::int64_t>(prepared.preps.size());
  const auto k = static_cast<std::int64_t>(olds.size());
  Reservation grains = prepared.reserved;
  SupersedeNumbers numbers;
  numbers.first_op = store.counters().next_op_seq;
  store.counters().next_op_seq += k;
  for (std::int64_t i = 0; i < k; ++i) numbers.hlcs.push_back(next_hlc(store));

  auto body = [&]() -> Result<void> {
    // With 3 preps, 2 old versions and a range whose ops start at 100, the grains take ops 100 to
    // 102 and the op 2 entries 103 and 104; the hlcs split the same way. Without a range the
    // handle's numbers stand.
    KELNO_TRY(auto range, db.reserve_write(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n + k),
                                           static_cast<std::uint64_t>(n + k), hlc_now(), 0));
    if (range) {
      grains = {range->first_seq, range->first_op_seq, range->first_hlc};
      numbers.first_op = range->first_op_seq + n;
      numbers.first_hlc = range->first_hlc + n;
      numbers.consecutive_hlc = true;
    }
    // Asked only after the numbers are reserved, when other writers already wait, and before any
    // row is written.
    if (still) {
      KELNO_TRY(const bool holds, still());
      if (!holds) {
        taken = true;
        return std::unexpected(claim_taken());
      }
    }
    if (meta != nullptr && meta->claim) {
      // An existing key inserts nothing, even when its value equals the claim's, and that counts
      // as taken.
      KELNO_TRY(auto inserted, db.execute("INSERT OR IGNORE INTO meta(k, v) VALUES (?1, ?2)",
                                          {pt(meta->claim->key), pt(meta->claim->value)}));
      if (inserted == 0) {
        taken = true;
        return std::unexpected(claim_taken());
      }
    }
    if (meta != nullptr && meta->swapped) {
      const MetaSwap& swap = *meta->swapped;
      // Compare and swap: a missing key or a different text moves no row.
      KELNO_TRY(auto moved, db.execute("UPDATE meta SET v = ?3 WHERE k = ?1 AND v = ?2",
                                       {pt(swap.key), pt(swap.expected), pt(swap.value)}));
      if (moved == 0) {
        taken = true;
        return std::unexpected(claim_taken());
      }
    }
    KELNO_TRY_VOID(prepared.dictionary->write());
    // Every old version is checked before the first grain row goes in, in input order, so the
    // first bad input names the error.
    for (OldRow& row : olds) KELNO_TRY_VOID(recheck_old(db, *versions[row.input].old, row));
    KELNO_TRY_VOID(insert_prepped(db, prepared.preps, grains.first_seq, grains.first_op, grains.first_hlc));
    // Runs after the inserts, since linking updates the new grain's row and the key repair should
    // find the new version stored and the old one retired. The index j counts superseded versions,
    // not inputs, which keeps the op numbers free of gaps.
    for (std::size_t j = 0; j < olds.size(); ++j) {
      const OldRow& row = olds[j];
      const GrainPrep& prep = prepared.preps[row.input];
      const core::Hash& old = *versions[row.input].old;
      KELNO_TRY_VOID(retire_version(db, prep.hash, row.seq, svt));
      KELNO_TRY_VOID(
          db.execute_hot("UPDATE grains SET supersedes=?1 WHERE hash=?2", {hash_param(old), hash_param(prep.hash)}));
      if (row.ns && row.s && row.p) KELNO_TRY_VOID(repair_head_key(db, *row.ns, *row.s, *row.p, row.seq));
      KELNO_TRY_VOID(db.execute_hot("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                                {numbers.first_op + static_cast<std::int64_t>(j), numbers.hlc(j), kOpSupersede,
                                 hash_param(prep.hash), prep.ns_id}));
    }
    if (meta != nullptr) {
      // A row whose text has changed since is left alone, and that does not fail the write.
      for (const MetaRow& row : meta->released)
        KELNO_TRY_VOID(db.execute("DELETE FROM meta WHERE k = ?1 AND v = ?2", {pt(row.key), pt(row.value)}));
    }
    return {};
  };
  KELNO_TRY_VOID(commit_prepared(store, prepared, body));
  std::vector<core::Hash> out;
  out.reserve(versions.size());
  // Relies on the inputs' preps coming first, in input order; attestation addresses are not
  // returned.
  for (std::size_t i = 0; i < versions.size(); ++i) out.push_back(prepared.preps[i].hash);
  return out;
}

}  // namespace

Result<std::vector<core::Hash>> write_versions(Kelno& store, std::span<const NextVersion> versions) {
  const bool supersedes = std::ranges::any_of(versions, [](const NextVersion& v) { return v.old.has_value(); });
  KELNO_TRY_VOID(store.check_writable(supersedes ? "supersede a grain" : "add a grain"));
  if (versions.empty()) return std::vector<core::Hash>{};
  // Under the counter locks the old versions are locked and their keys
  // repaired: a rerun after another writer took one of them reads it
  // afresh, and refuses an old version superseded meanwhile.
  bool taken = false;
  // With no meta and an empty condition, nothing sets the flag, so it is not looked at here.
  return retrying_lost_deadlocks(store, [&] { return write_versions_once(store, versions, nullptr, {}, taken); });
}

Result<std::optional<std::vector<core::Hash>>> write_versions_with(Kelno& store,
                                                                  std::span<const NextVersion> versions,
                                                                  const MetaChanges& meta,
                                                                  const StillHolds& still) {
  const bool supersedes = std::ranges::any_of(versions, [](const NextVersion& v) { return v.old.has_value(); });
  KELNO_TRY_VOID(store.check_writable(supersedes ? "supersede a grain" : "add a grain"));
  bool taken = false;
  auto written = retrying_lost_deadlocks(store, [&] {
    // Cleared for each attempt, or a refusal in an earlier one could turn a later, unrelated error
    // into none.
    taken = false;
    return write_versions_once(store, versions, &meta, still, taken);
  });
  // The flag separates a refusal from a genuine busy error, which is passed on as an error.
  if (!written && taken) return std::nullopt;
  if (!written) return std::unexpected(std::move(written).error());
  return std::optional(std::move(*written));
}

}  // namespace kelno::store
