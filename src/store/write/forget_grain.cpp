/*
 * Erases one grain by its address, and has the erasure audited when the caller asks for it. The
 * public calls first refuse a chained audit record and check the hold; the guarded part then
 * finishes clean-ups left by earlier erasures and runs the transaction, again after a lost
 * deadlock. That transaction deletes the rows, writes the tombstone and any audit record, and
 * stores a row describing the work outside it. In-memory counters, blob files and telemetry are
 * touched only after the commit, so a rollback has nothing of theirs to undo.
 */
#include "store/write/forget_grain.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/record/grain_reader.hpp"
#include "core/text/fill.hpp"
#include "store/clock.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_members.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/blob_orphans.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/erase_rows.hpp"
#include "store/write/erasure_cleanup.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/run_record_erasure.hpp"

namespace kelno::store {

namespace {

using core::KelnoError;
using core::Result;


constexpr std::string_view kAuditRecord =
    "grain {} is a chained Tier-2 audit record \u2014 the destruction trail is not deletable by hash; an "
    "age-based purge of the audit namespace is the supported path";

// The wording tells the caller that the erasure is committed and only the clean-up is outstanding,
// unlike an error that came with a rollback.
core::KelnoError cleanup_failed(const std::string& failure) {
  return db_err("the grain is erased, but its cleanup failed: " + failure);
}

// Copied from the grain's row before it is deleted, because the registry and head repair run after
// the delete. A null column leaves its field empty, and the steps that need it are skipped.
struct GrainKey {
  std::optional<std::int64_t> ns, s, p;
};

// What the transaction hands to the steps after the commit.
struct Erased {
  // Set only when the grain had a row in fts_doc; without it the text statistics stay unchanged.
  std::optional<std::int64_t> doc_len;
  // Digests whose files still have to be removed; empty on a handle without a blob folder, where
  // the transaction deletes the blobs itself.
  std::vector<std::string> orphans;
  std::optional<std::string> cleanup_row;
};

// Inside the open transaction: every row of the grain, the head repair, the
// tombstone and the orphaned blobs.
Result<Erased> erase_grain(Kelno& store, const core::Hash& hash, const GrainKey& key,
                           std::vector<std::string> blob_candidates, std::int64_t op_seq, std::int64_t hlc) {
  Db& db = store.db();
  KELNO_TRY(auto seq_rows, db.query("SELECT seq FROM grains WHERE hash=?1" + std::string(db.for_update()),
                                    {hash_param(hash)}));
  // Returned before anything is deleted; the caller rolls back, so an unknown address leaves no
  // tombstone.
  if (seq_rows.empty() || !seq_rows.front().integer(0)) return std::unexpected(KelnoError::not_found(hash));
  const std::int64_t seq = *seq_rows.front().integer(0);
  Erased out;
  // Read before the grain's rows go, since the length is needed later to lower the total.
  KELNO_TRY(auto len_rows, db.query("SELECT len FROM fts_doc WHERE seq = ?1", {seq}));
  if (!len_rows.empty()) out.doc_len = len_rows.front().integer(0);
  KELNO_TRY_VOID(delete_grain_rows(db, seq, store.keeps_run_links()));
  if (key.ns) {
    KELNO_TRY_VOID(drop_ns_registry(db, *key.ns, 1));
    // Needs all three ids, and runs after the delete so that the head is worked out from the
    // grains that remain.
    if (key.s && key.p) KELNO_TRY_VOID(repair_head_key(db, *key.ns, *key.s, *key.p, seq));
  }
  KELNO_TRY_VOID(append_tombstone(db, op_seq, hlc, hash, key.ns));
  // Asked after the grain's own row is gone; otherwise its own reference would keep each blob
  // alive.
  KELNO_TRY(out.orphans, unreferenced_blobs(db, std::move(blob_candidates)));
  // Without a blob folder the blobs are database rows, so they go inside the transaction and come
  // back if it rolls back. Clearing the list leaves no file work to record or run.
  if (!store.blobs_dir() && !out.orphans.empty()) {
    KELNO_TRY_VOID(delete_blob_rows(db, out.orphans));
    out.orphans.clear();
  }
  return out;
}

}  // namespace

Result<bool> is_chained_audit_record(Kelno& store, const core::DeserializedGrain& grain) {
  const nlohmann::json* context = grain.find("context");
  if (context == nullptr || !context->is_object()) return false;
  auto audit = context->find("audit");
  // The marker alone does not protect a grain: {"audit": "tier2"} goes on to the chain check,
  // while a missing, non-string or different value is an ordinary grain at once.
  if (audit == context->end() || !audit->is_string() || audit->get<std::string>() != "tier2") return false;
  return placed_in_audit_chain(store, grain);
}

Result<void> forget(Kelno& store, const core::Hash& hash) {
  KELNO_TRY_VOID(forget_maybe_overriding(store, hash, std::nullopt));
  return {};
}

Result<std::optional<HoldRecord>> forget_maybe_overriding(Kelno& store, const core::Hash& hash,
                                                          const std::optional<HoldOverride>& override_,
                                                          const ErasureAudit* audit) {
  Db& db = store.db();
  KELNO_TRY(auto stored, blob_by_hash(db, hash));
  // An address with no stored blob skips this check and goes on, so that the transaction is what
  // reports it as not found.
  if (stored) {
    KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(*stored)));
    KELNO_TRY(const bool chained, is_chained_audit_record(store, grain));
    if (chained) {
      return std::unexpected(KelnoError::validation(core::fill(kAuditRecord, {hash.to_hex()})));
    }
  }
  KELNO_TRY(auto ns, store.grain_namespace(hash));
  if (ns) KELNO_TRY_VOID(guard_hold(db, *ns, override_));
  return forget_guarded_inner(store, hash, ns, override_, audit);
}

namespace {

// The hold the override set aside, as the transaction read it.
Result<std::optional<HoldRecord>> forget_once(Kelno& store, const core::Hash& hash,
                                              const std::optional<std::string>& ns,
                                              const std::optional<HoldOverride>& override_,
                                              const ErasureAudit* audit) {
  Db& db = store.db();

  GrainKey key;
  std::vector<std::string> blob_candidates;
  std::vector<ErasedRunRecord> run_records;
  KELNO_TRY(auto key_rows, db.query("SELECT ns, s, p, blob FROM grains WHERE hash = ?1", {hash_param(hash)}));
  if (!key_rows.empty()) {
    const Row& row = key_rows.front();
    key = {row.integer(0), row.integer(1), row.integer(2)};
    if (auto blob = row.blob(3)) {
      // The digests must be taken from the blob now, as the row that holds it is deleted before
      // the orphans are looked for.
      blob_candidates = cas_hexes_of_blob(*blob);
      if (audit != nullptr) {
        if (auto record = erased_run_record(*blob, hash)) run_records.push_back(std::move(*record));
      }
    }
  }

  // Taken before the transaction and never given back, like an add's.
  std::int64_t op_seq = store.counters().next_op_seq++;
  std::int64_t hlc = next_hlc(store);

  std::optional<AuditAppender> appender;
  if (audit != nullptr) appender.emplace(store);
  std::optional<HoldRecord> overridden;
  KELNO_TRY_VOID(db.begin());
  auto body = [&]() -> Result<Erased> {
    KELNO_TRY(auto range, db.reserve_write(0, 1, 1, hlc_now(), 0));
    // A range reserved by the backend replaces the numbers taken above, so the tombstone carries
    // the reserved ones.
    if (range) {
      op_seq = range->first_op_seq;
      hlc = range->first_hlc;
    }
    // Again inside the transaction: a hold placed since the first look
    // wins, and what an override sets aside is the hold as read here (the
    // one placed, or released, since the first look).
    if (ns) {
      KELNO_TRY(overridden, guard_hold(db, *ns, override_));
    }
    KELNO_TRY(Erased erased, erase_grain(store, hash, key, std::move(blob_candidates), op_seq, hlc));
    // The record is built after the erase and the second hold check, so it names the hold this
    // transaction read.
    if (appender) {
      core::Observation record = (*audit)(1, overridden, std::span<const core::Hash>(&hash, 1));
      KELNO_TRY(const core::Hash appended, appender->append(record));
      KELNO_TRY_VOID(append_run_erasures(store, *appender, record, appended, run_records));
    }
    // Comes last because the orphans are known only once the grain is deleted; committing the row
    // with the erasure is what lets a later call finish the work after a crash.
    KELNO_TRY(erased.cleanup_row, record_erasure_cleanup(store, {erased.orphans, {hash}, {}}));
    return erased;
  };
  // Every failure inside the body returns here, so one rollback covers them all.
  auto erased = body();
  if (!erased) return std::unexpected(rollback_with(db, std::move(erased).error()));
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
  if (appender) appender->committed();

  // With 10 documents of total length 500, erasing one of length 40 leaves 9 and 460; both counts
  // stop at 0.
  if (erased->doc_len) {
    StoreCounters& c = store.counters();
    c.doc_count = std::max<std::int64_t>(0, c.doc_count - 1);
    c.total_doc_len = std::max<std::int64_t>(0, c.total_doc_len - *erased->doc_len);
  }
  // The cleanup runs whole; a part of it that failed is said afterwards, so
  // that an erasure whose attachment or telemetry is still on the disk never
  // reads as done. Its row, stored with the erasure, stays for a retry then.
  const CleanupDone done = run_erasure_cleanup(store, {erased->orphans, {hash}, {}}, erased->cleanup_row);
  if (Telemetry* telemetry = store.telemetry()) telemetry->db().drain_log();
  db.drain_log();
  if (!done.failures.empty()) return std::unexpected(cleanup_failed(done.failures.front()));
  return overridden;
}

}  // namespace

Result<std::optional<HoldRecord>> forget_guarded_inner(Kelno& store, const core::Hash& hash,
                                                       const std::optional<std::string>& ns,
                                                       const std::optional<HoldOverride>& override_,
                                                       const ErasureAudit* audit) {
  KELNO_TRY_VOID(store.check_writable("forget a grain"));
  // What an earlier erasure left undone goes first, so that a retry of an
  // erasure whose clean-up failed finishes it.
  KELNO_TRY(const std::vector<std::string> left, finish_left_erasure_cleanups(store));
  // The counter locks come first, the grain's key after: a rerun reads the
  // key and the hold afresh.
  auto done = retrying_lost_deadlocks(store, [&] { return forget_once(store, hash, ns, override_, audit); });
  // A retry of an erasure that committed finds no grain, so NotFound counts as erased here. If the
  // leftover clean-up failed again, the caller hears of that failure rather than NotFound; any
  // other error is returned as it is.
  const bool erased = done || done.error().kind() == core::ErrorKind::NotFound;
  if (!left.empty() && erased) return std::unexpected(cleanup_failed(left.front()));
  return done;
}

namespace {
// Two literals, because a hex escape takes every hex digit that follows: joined, the "e" of
// "erased" would become part of the escape.
constexpr std::string_view kErasedTermPrefix = "\x01" "erased:";
}  // namespace

// The id keeps the replacement names distinct: term 42 becomes U+0001 followed by "erased:42".
Result<std::uint64_t> scrub_term_if_unreferenced(Db& db, std::int64_t term_id) {
  return db.scrub_term(term_id, std::string(kErasedTermPrefix) + std::to_string(term_id));
}

Result<std::optional<std::vector<std::int64_t>>> scrub_unreferenced_in_one(Db& db,
                                                                          std::span<const std::int64_t> term_ids) {
  return db.scrub_unreferenced_terms(term_ids, kErasedTermPrefix);
}

}  // namespace kelno::store
