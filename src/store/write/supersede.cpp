#include "store/write/supersede.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/insert_parts.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/journal_commit_order.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/shared_batch_write.hpp"

namespace kelno::store {

namespace {


constexpr std::string_view kRetireGrain = "UPDATE grains SET superseded_by=?1, svt=?2 WHERE seq=?3";
constexpr std::string_view kRetireTriples = "UPDATE triples SET cur=0 WHERE seq=?1";
constexpr std::string_view kRetireOsp = "UPDATE osp SET cur=0 WHERE seq=?1";
constexpr std::string_view kLinkSuccessor = "UPDATE grains SET supersedes=?1 WHERE hash=?2";
constexpr std::string_view kSupersedeEntry = "INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)";
constexpr std::string_view kOldVersion = "SELECT seq, svt FROM grains WHERE hash=?1";
// The statements that retire version `seq`, superseded by `new_hash`.
void append_retire(std::vector<HotStatement>& out, const core::Hash& new_hash, std::int64_t seq, std::int64_t svt) {
  out.push_back({kRetireGrain, {hash_param(new_hash), svt, seq}});
  out.push_back({kRetireTriples, {seq}});
  out.push_back({kRetireOsp, {seq}});
}

// The statements of the flip of the old row.
void append_flip(std::vector<HotStatement>& out, const core::Hash& old_hash, const core::Hash& new_hash,
                 std::int64_t old_seq, std::int64_t svt) {
  append_retire(out, new_hash, old_seq, svt);
  out.push_back({kLinkSuccessor, {hash_param(old_hash), hash_param(new_hash)}});
}

// Runs `statements` one by one, each answered before the next is sent
// (their texts are program constants, so their prepared forms are kept).
Result<void> execute_each(Db& db, std::vector<HotStatement> statements) {
  for (HotStatement& statement : statements) KELNO_TRY_VOID(db.execute_hot(statement.sql, std::move(statement.params)));
  return {};
}

// The flip of the old row, inside the open transaction.
Result<void> flip_rows(Db& db, const core::Hash& old_hash, const core::Hash& new_hash, std::int64_t old_seq,
                       std::int64_t svt) {
  std::vector<HotStatement> flip;
  append_flip(flip, old_hash, new_hash, old_seq, svt);
  return execute_each(db, std::move(flip));
}

struct OldRow {
  std::int64_t seq = 0;
  std::optional<std::int64_t> ns, s, p;
};

// The old version as kOldVersion found it, unless another writer has
// superseded or removed it meanwhile.
Result<void> check_old_version(std::span<const Row> again, const core::Hash& old_hash, OldRow& old) {
  if (again.empty()) return std::unexpected(core::KelnoError::not_found(old_hash));
  if (!again.front().is_null(1)) return std::unexpected(core::KelnoError::already_superseded(old_hash));
  if (auto seq = again.front().integer(0)) old.seq = *seq;
  return {};
}

// The old version, locked, unless another writer has superseded or removed
// it meanwhile.
Result<void> lock_old_version(Db& db, const core::Hash& old_hash, OldRow& old) {
  KELNO_TRY(auto again, db.query(std::string(kOldVersion) + std::string(db.for_update()), {hash_param(old_hash)}));
  return check_old_version(again, old_hash, old);
}

// The body of a supersede on a memory several processes write, its seqs
// taken apart from `first_seq` on. The new version's rows go in first, with
// no lock but their own; then the old version is locked, unless another
// writer has superseded or removed it meanwhile (the refusal a stale head
// gets), and the new version's head and latest entity are written, a key
// another writer has meanwhile given a grain of a larger seq keeping it, as
// if the writes had run in seq order. The old version's key is repaired
// while its rows are locked. Only the op-log entries wait for the counter
// locks: every writer waits while they are held.
Result<void> supersede_shared(Db& db, SharedSchemaDb& shared, PreparedBatch& prepared, std::int64_t first_seq,
                              const core::Hash& old_hash, OldRow& old, std::int64_t svt) {
  std::vector<GrainPrep>& preps = prepared.preps;
  const GrainPrep& prep = preps.front();
  std::vector<std::int64_t> seqs(preps.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) seqs[i] = first_seq + static_cast<std::int64_t>(i);
  const auto n = static_cast<std::int64_t>(preps.size());
  KELNO_TRY_VOID(prepared.dictionary->write());
  KELNO_TRY_VOID(insert_own_rows(db, preps, seqs));
  KELNO_TRY_VOID(insert_grain_rows_only(db, preps, seqs));
  KELNO_TRY_VOID(lock_old_version(db, old_hash, old));
  KELNO_TRY_VOID(shared.write_entity_rows(preps, seqs));
  std::vector<HotStatement> retire;
  append_flip(retire, old_hash, prep.hash, old.seq, svt);
  if (old.ns && old.s && old.p) append_head_key_repair(retire, *old.ns, *old.s, *old.p, old.seq);
  KELNO_TRY_VOID(db.execute_hot_all(retire));

  KELNO_TRY(auto order, shared.reserve_commit_order(static_cast<std::uint64_t>(n + 1), hlc_now(), {}));
  const core::Hash new_hash = prep.hash;
  const std::int64_t ns = prep.ns_id;
  KELNO_TRY_VOID(insert_shared_rows(db, preps, order.first_op, order.first_hlc));
  std::vector<HotStatement> entry{
      {kSupersedeEntry, {order.first_op + n, order.first_hlc + n, kOpSupersede, hash_param(new_hash), ns}}};
  return db.execute_hot_all(entry);
}

}  // namespace

Result<void> retire_version(Db& db, const core::Hash& new_hash, std::int64_t seq, std::int64_t svt) {
  std::vector<HotStatement> retire;
  append_retire(retire, new_hash, seq, svt);
  return execute_each(db, std::move(retire));
}

VersionNumbers VersionNumbers::reserve(Kelno& store, const PreparedBatch& prepared) {
  VersionNumbers numbers{prepared.reserved};
  numbers.supersede_op = store.counters().next_op_seq++;
  numbers.supersede_hlc = next_hlc(store);
  return numbers;
}

Result<void> VersionNumbers::rereserve(Db& db, const PreparedBatch& prepared) {
  const auto n = static_cast<std::uint64_t>(prepared.preps.size());
  KELNO_TRY(auto range, db.reserve_write(n, n + 1, n + 1, hlc_now(), 0));
  if (range) {
    grains = {range->first_seq, range->first_op_seq, range->first_hlc};
    supersede_op = range->first_op_seq + static_cast<std::int64_t>(n);
    supersede_hlc = range->first_hlc + static_cast<std::int64_t>(n);
  }
  return {};
}

namespace {

// The stored version after `old_hash` when `new_grain` is that version made
// again: the same fields, the same derivation and, where the caller left the
// time to the engine, the time that version was stamped with (a retry of a
// call whose answer was lost cannot know it). None otherwise, `new_grain`
// then left as it was. The link on the old row is not believed alone: the
// version it names may have been erased since, and then nothing is stored
// for the retry to return.
Result<std::optional<core::Hash>> superseded_by_this(Kelno& store, const core::Hash& old_hash,
                                                     const std::optional<Bytes>& successor, core::Grain& new_grain) {
  if (!successor) return std::nullopt;
  auto named = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*successor));
  if (!named) return std::nullopt;
  KELNO_TRY(auto bytes, checked_blob_by_hash(store.db(), *named));
  if (!bytes) return std::nullopt;
  KELNO_TRY(const core::DeserializedGrain stored, decode_stored(*bytes, *named));
  core::GrainCommon& common = new_grain.common();
  const auto was_derived = common.derived_from;
  const auto was_created = common.created_at;
  common.derived_from = old_hash.to_hex();
  if (!common.created_at) common.created_at = stored.get_i64("created_at");
  auto record = new_grain.serialize_dyn();
  if (record && record->hash == *named) return *named;
  common.derived_from = was_derived;
  common.created_at = was_created;
  if (!record) return std::unexpected(std::move(record).error());
  return std::nullopt;
}

// What a conditional supersede asks inside its transaction, and whether it
// answered no.
struct Condition {
  const std::function<Result<bool>()>* still = nullptr;
  bool refused = false;
};

Result<core::Hash> supersede_once(Kelno& store, const core::Hash& old_hash, core::Grain& new_grain,
                                  Condition& condition) {
  Db& db = store.db();
  KELNO_TRY(auto rows, db.query("SELECT seq, ns, s, p, svt, blob, superseded_by FROM grains WHERE hash = ?1",
                                {hash_param(old_hash)}));
  if (rows.empty()) return std::unexpected(core::KelnoError::not_found(old_hash));
  if (!rows.front().is_null(4)) {
    // Superseded by this very version already: the same call again, after
    // an answer that never came back (a connection lost while its commit
    // ran) or a crash, finds its work done.
    KELNO_TRY(auto done, superseded_by_this(store, old_hash, rows.front().blob(6), new_grain));
    if (done) return *done;
    return std::unexpected(core::KelnoError::already_superseded(old_hash));
  }
  KELNO_TRY_VOID(require_replaceable(old_hash, rows.front().blob(5)));
  OldRow old{rows.front().integer(0).value_or(0), rows.front().integer(1), rows.front().integer(2),
             rows.front().integer(3)};

  new_grain.common().derived_from = old_hash.to_hex();
  const core::AddableDyn* one[] = {&new_grain};
  KELNO_TRY(auto prepared, prep_and_reserve(store, one, WithAttestations::Yes));
  GrainPrep& prep = prepared.preps.front();
  const std::int64_t svt = now_ms();
  VersionNumbers numbers = VersionNumbers::reserve(store, prepared);

  // Where several processes write the memory, the new version's seqs are
  // taken apart and its own rows go in before the counter locks; a run's
  // records take theirs in the transaction (journal_commit_order.hpp).
  SharedSchemaDb* shared = shared_schema(db);
  std::optional<std::int64_t> first_seq;
  if (shared != nullptr && !journals_a_run(prepared.preps) && condition.still == nullptr) {
    KELNO_TRY(first_seq, shared->reserve_seqs_apart(prepared.preps.size()));
  }
  auto body = [&]() -> Result<void> {
    if (first_seq) return supersede_shared(db, *shared, prepared, *first_seq, old_hash, old, svt);
    // The new version and its attestations (when an author key is
    // installed), then the supersede entry.
    KELNO_TRY_VOID(numbers.rereserve(db, prepared));
    if (condition.still != nullptr) {
      KELNO_TRY(const bool holds, (*condition.still)());
      if (!holds) {
        condition.refused = true;
        return std::unexpected(core::KelnoError::validation("the condition of the supersede no longer holds"));
      }
    }
    KELNO_TRY_VOID(prepared.dictionary->write());
    KELNO_TRY_VOID(lock_old_version(db, old_hash, old));
    KELNO_TRY_VOID(insert_prepped(db, prepared.preps, numbers.grains.first_seq, numbers.grains.first_op,
                                  numbers.grains.first_hlc));
    KELNO_TRY_VOID(flip_rows(db, old_hash, prep.hash, old.seq, svt));
    if (old.ns && old.s && old.p) KELNO_TRY_VOID(repair_head_key(db, *old.ns, *old.s, *old.p, old.seq));
    KELNO_TRY_VOID(db.execute(kSupersedeEntry, {numbers.supersede_op, numbers.supersede_hlc, kOpSupersede,
                                                hash_param(prep.hash), prep.ns_id}));
    return {};
  };
  KELNO_TRY_VOID(commit_prepared(store, prepared, body));
  return prep.hash;
}

Result<bool> apply_supersede_flip_once(Kelno& store, const core::Hash& parent, const core::Hash& child) {
  Db& db = store.db();
  KELNO_TRY_VOID(db.begin());
  auto body = [&]() -> Result<bool> {
    KELNO_TRY_VOID(db.reserve_write(0, 0, 0, hlc_now(), 0));
    KELNO_TRY(auto rows, db.query("SELECT seq, svt, ns, s, p FROM grains WHERE hash = ?1" + std::string(db.for_update()),
                                  {hash_param(parent)}));
    if (rows.empty()) return false;
    const Row& pr = rows.front();
    const std::int64_t pseq = pr.integer(0).value_or(0);
    if (pr.is_null(1)) {
      KELNO_TRY_VOID(flip_rows(db, parent, child, pseq, now_ms()));
      auto s = pr.integer(3);
      auto p = pr.integer(4);
      // The successor was stored before this flip, and when both versions
      // carry one millisecond it may have lost the latest to its parent:
      // the key's latest is chosen again without the parent.
      if (s && p) KELNO_TRY_VOID(repair_head_key(db, pr.integer(2).value_or(0), *s, *p, pseq));
      return true;
    }
    KELNO_TRY(auto succ, db.query("SELECT superseded_by FROM grains WHERE seq=?1", {pseq}));
    if (!succ.empty()) {
      auto b = succ.front().blob(0);
      if (b && b->size() == 32 && std::equal(b->begin(), b->end(), child.bytes().begin())) return false;
    }
    // A fork recorded here before (an op 2 entry names the child) is not
    // flipped again, so re-importing the same bundle changes nothing.
    KELNO_TRY(auto logged, db.query("SELECT 1 FROM oplog WHERE op=?1 AND hash=?2 LIMIT 1",
                                    {kOpSupersede, hash_param(child)}));
    if (!logged.empty()) return false;
    KELNO_TRY(auto crow, db.query("SELECT seq, ns, s, p, o, created_at FROM grains WHERE hash=?1", {hash_param(child)}));
    if (crow.empty()) return false;
    const Row& c = crow.front();
    const std::int64_t cseq = c.integer(0).value_or(0), cns = c.integer(1).value_or(0), cs = c.integer(2).value_or(0),
                       cp = c.integer(3).value_or(0), co = c.integer(4).value_or(0), cat = c.integer(5).value_or(0);
    KELNO_TRY_VOID(db.execute("INSERT OR REPLACE INTO heads(ns,s,p,seq,hash,created_at) VALUES (?1,?2,?3,?4,?5,?6)",
                              {cns, cs, cp, cseq, hash_param(child), cat}));
    KELNO_TRY_VOID(raise_latest(db, cns, cs, cp, co, cseq, child.bytes(), cat));
    return true;
  };
  auto done = body();
  if (!done) return std::unexpected(rollback_with(db, std::move(done).error()));
  if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
  return *done;
}

}  // namespace

// Where several processes write, the new version's key is locked before
// the old one's: a batch holding the old key and waiting for the new one
// closes a cycle. A rerun reads the old version afresh, so one superseded
// meanwhile is refused as a stale head is.
Result<core::Hash> supersede(Kelno& store, const core::Hash& old_hash, core::Grain& new_grain) {
  KELNO_TRY_VOID(store.check_writable("supersede a grain"));
  Condition none;
  return retrying_lost_deadlocks(store, [&] { return supersede_once(store, old_hash, new_grain, none); });
}

Result<std::optional<core::Hash>> supersede_if(Kelno& store, const core::Hash& old_hash, core::Grain& new_grain,
                                               const std::function<Result<bool>()>& still) {
  KELNO_TRY_VOID(store.check_writable("supersede a grain"));
  Condition condition{&still, false};
  auto written = retrying_lost_deadlocks(store, [&] {
    condition.refused = false;
    return supersede_once(store, old_hash, new_grain, condition);
  });
  if (!written && condition.refused) return std::nullopt;
  if (!written) return std::unexpected(std::move(written).error());
  return std::optional(*written);
}

// The counter locks come first, the child's key after.
Result<bool> apply_supersede_flip(Kelno& store, const core::Hash& parent, const core::Hash& child) {
  return retrying_lost_deadlocks(store, [&] { return apply_supersede_flip_once(store, parent, child); });
}

}  // namespace kelno::store
