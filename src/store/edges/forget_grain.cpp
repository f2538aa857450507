/*
 * Erases a single grain and leaves a tombstone in its place. forget runs its refusals first, then
 * takes an op number and clock value, and hands the deleting to erase_rows inside one transaction.
 * The hold check runs twice, once before the transaction and once within it. The handle's document
 * counters and the telemetry are touched only after the commit, so a rolled-back attempt leaves
 * both as they were.
 */
#include "store/edges/forget_grain.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/json/json_reader.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/fill.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

namespace {

using core::KelnoError;
using core::Result;

// Scales milliseconds into clock values, leaving 65536 values for each millisecond: 1000 ms
// becomes 65,536,000, and 1001 ms starts 65,536 higher.
constexpr std::int64_t kHlcShift = 65536;

constexpr std::string_view kAuditRecord =
    "grain {} is a chained Tier-2 audit record \u2014 the destruction trail is not deletable by hash; an "
    "age-based purge of the audit namespace is the supported path";
constexpr std::string_view kHeld =
    "namespace '{}' is under a legal hold placed by {} ({}) \u2014 destruction refuses until the hold is "
    "released, or is overridden explicitly";

// Deleted in this order, each by the grain's seq.
constexpr std::string_view kIndexDeletes[] = {
    "DELETE FROM triples WHERE seq=?1",    "DELETE FROM osp WHERE seq=?1",        "DELETE FROM embeddings WHERE seq=?1",
    "DELETE FROM thread_idx WHERE seq=?1", "DELETE FROM prov_idx WHERE seq=?1",   "DELETE FROM run_idx WHERE seq=?1",
    "DELETE FROM corpus_idx WHERE seq=?1", "DELETE FROM fts_post WHERE seq=?1",   "DELETE FROM fts_doc WHERE seq=?1",
};

// Gives empty text for a non-object, an absent member or a non-string one, so a hold row lacking
// "placed_by" or "because" still yields a refusal, with a blank in the message.
std::string string_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Reads the "hold:<ns>" row through the backend, so that it sees what an
// open transaction sees. STO-E009 when the namespace is held.
Result<void> refuse_if_held(Db& db, std::string_view ns) {
  KELNO_TRY(auto rows, db.query("SELECT v FROM meta WHERE k = ?1", {SqlValue{"hold:" + std::string(ns)}}));
  if (rows.empty()) return {};
  auto text = rows.front().text(0);
  if (!text) return {};
  // A row that cannot be parsed refuses too, so a damaged hold never lets an erasure through. Any
  // JSON that does parse counts as a hold, whatever its members.
  auto parsed = core::parse_json(*text);
  if (!parsed) {
    return std::unexpected(KelnoError::validation(
        core::fill("unreadable hold for '{}': {}", {ns, parsed.error().to_string()})));
  }
  return std::unexpected(KelnoError::legal_hold(
      core::fill(kHeld, {ns, string_member(*parsed, "placed_by"), string_member(*parsed, "because")})));
}

// The ids are optional because each column is read as a nullable integer. Head repair needs all
// three; the namespace registry needs only ns.
struct GrainKey {
  std::optional<std::int64_t> ns, s, p;
};

// Inside the open transaction: every row of the grain, the head repair and
// the tombstone. Returns the grain's document length when it had one.
Result<std::optional<std::int64_t>> erase_rows(Db& db, const core::Hash& hash, const GrainKey& key,
                                               std::int64_t op_seq, std::int64_t hlc) {
  // The seq is looked up inside the transaction, since the grain may have gone after forget's
  // earlier reads. No row means not_found, which the caller turns into a rollback.
  KELNO_TRY(auto seq_rows, db.query("SELECT seq FROM grains WHERE hash=?1" + std::string(db.for_update()),
                                    {hash_param(hash)}));
  if (seq_rows.empty() || !seq_rows.front().integer(0)) return std::unexpected(KelnoError::not_found(hash));
  const std::int64_t seq = *seq_rows.front().integer(0);
  // Must come before the deletes below, which remove the fts_doc row; forget needs this length to
  // correct its totals after the commit.
  KELNO_TRY(auto len_rows, db.query("SELECT len FROM fts_doc WHERE seq = ?1", {seq}));
  std::optional<std::int64_t> doc_len;
  if (!len_rows.empty()) doc_len = len_rows.front().integer(0);
  for (std::string_view sql : kIndexDeletes) KELNO_TRY_VOID(db.execute(sql, {seq}));
  KELNO_TRY_VOID(db.execute("DELETE FROM grains WHERE seq=?1", {seq}));
  if (key.ns) {
    KELNO_TRY_VOID(drop_ns_registry(db, *key.ns, 1));
    // Runs once the grain's row is deleted, so that what the repair reads in this transaction no
    // longer includes it.
    if (key.s && key.p) KELNO_TRY_VOID(repair_head_key(db, *key.ns, *key.s, *key.p, seq));
  }
  KELNO_TRY_VOID(db.execute("INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)",
                            {op_seq, hlc, kOpTombstone, hash_param(hash),
                             key.ns ? SqlValue{*key.ns} : SqlValue{nullptr}}));
  return doc_len;
}

}  // namespace

// Both marks are needed: "audit" must be exactly the string "tier2", while "seq" may hold any
// type. A context of {"audit": "tier2"} alone is not a chain link.
bool is_chained_audit_record(const core::DeserializedGrain& grain) {
  const nlohmann::json* context = grain.find("context");
  if (context == nullptr || !context->is_object()) return false;
  auto audit = context->find("audit");
  return audit != context->end() && audit->is_string() && audit->get<std::string>() == "tier2" &&
         context->contains("seq");
}

Result<void> forget(Kelno& store, const core::Hash& hash) {
  Db& db = store.db();
  KELNO_TRY(auto stored, blob_by_hash(db, hash));
  // An unknown hash is not refused here. It passes on to erase_rows, so a read-only handle reports
  // its own refusal before a missing grain is noticed.
  if (stored) {
    KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(*stored)));
    if (is_chained_audit_record(grain)) {
      return std::unexpected(KelnoError::validation(core::fill(kAuditRecord, {hash.to_hex()})));
    }
  }
  KELNO_TRY(auto ns, store.grain_namespace(hash));
  if (ns) KELNO_TRY_VOID(refuse_if_held(db, *ns));
  KELNO_TRY_VOID(store.check_writable("forget a grain"));

  GrainKey key;
  KELNO_TRY(auto key_rows, db.query("SELECT ns, s, p FROM grains WHERE hash = ?1", {hash_param(hash)}));
  if (!key_rows.empty()) key = {key_rows.front().integer(0), key_rows.front().integer(1), key_rows.front().integer(2)};

  // Taken before the transaction and never given back, like an add's.
  std::int64_t op_seq = store.counters().next_op_seq++;
  std::int64_t hlc = next_hlc(store);

  KELNO_TRY_VOID(db.begin());
  // Gathers the steps after begin() in one place, so that an early return from any of them reaches
  // the single rollback below.
  auto body = [&]() -> Result<std::optional<std::int64_t>> {
    KELNO_TRY(auto range, db.reserve_write(0, 1, 1, now_ms() * kHlcShift, 0));
    // When the backend hands out a range, its numbers replace the ones taken from the handle;
    // otherwise those stand.
    if (range) {
      op_seq = range->first_op_seq;
      hlc = range->first_hlc;
    }
    // Again inside the transaction: a hold placed since the first look wins.
    if (ns) KELNO_TRY_VOID(refuse_if_held(db, *ns));
    return erase_rows(db, hash, key, op_seq, hlc);
  };
  auto erased = body();
  if (!erased) return std::unexpected(rollback_with(db, std::move(erased).error()));
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));

  // The outer value is the result, the inner one the optional length: a grain that had no fts_doc
  // row changes neither total.
  if (*erased) {
    StoreCounters& c = store.counters();
    // Both totals stop at zero: removing a length of 40 from a total of 30 leaves 0, not -10.
    c.doc_count = std::max<std::int64_t>(0, c.doc_count - 1);
    c.total_doc_len = std::max<std::int64_t>(0, c.total_doc_len - **erased);
  }
  if (Telemetry* telemetry = store.telemetry()) (void)telemetry->scrub(hash);
  return {};
}

}  // namespace kelno::store
