#include "store/write/erase_where.hpp"

#include <algorithm>
#include <set>
#include <type_traits>
#include <unordered_set>

#include "core/authz/audit_observation.hpp"
#include "core/record/field_scan.hpp"
#include "core/text/fill.hpp"
#include "store/clock.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_members.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/posting_cache.hpp"
#include "store/shared_schema_db.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/blob_orphans.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/erase_rows.hpp"
#include "store/write/erasure_cleanup.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/head_repair.hpp"
#include "store/write/identity_selection.hpp"
#include "store/write/legal_hold.hpp"
#include "store/write/run_record_erasure.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kHeadOfErased = "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4";
// A key's latest entry goes only when it is an erased grain.
constexpr std::string_view kLatestOfErased = "DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4";

struct Target {
  std::int64_t seq = 0;
  core::Hash hash;
  explicit Target(core::Hash h) : hash(std::move(h)) {}
  std::int64_t ns = 0;
  Bytes blob;
  std::optional<std::int64_t> s, p, o, doc_len;
};

struct EraseOut {
  ErasureReport report;
  std::vector<core::Hash> hashes;
  std::vector<std::string> orphans;
  std::vector<std::int64_t> scrubbed;
  std::vector<std::string> identity_names;
  std::vector<ErasedRunRecord> run_records;  // what the audit trail names per run
  // The erased grains written as audit records are (observations in the
  // audit namespace): a chain may have lost one.
  std::unordered_set<core::Hash> audit_shaped;
  std::int64_t docs = 0;
  std::int64_t doc_len = 0;
  // What the commit leaves to do outside the transaction, and its row.
  ErasureCleanup cleanup;
  std::optional<std::string> cleanup_row;
};

struct Candidates {
  std::vector<std::int64_t> seqs;
  std::vector<std::int64_t> term_ids;
  std::vector<std::string> names;
};

// Read inside the transaction, so that a hold placed since the caller
// looked still refuses.
Result<Candidates> select_named(Kelno& store, const HashScope& scope) {
  Candidates out;
  Db& db = store.db();
  for (const core::Hash& hash : scope.hashes) {
    KELNO_TRY(auto rows, db.query("SELECT g.seq, t.term FROM grains g JOIN terms t ON t.id = g.ns WHERE g.hash = ?1",
                                  {hash_param(hash)}));
    if (rows.empty() || !rows.front().integer(0)) continue;
    if (auto ns = rows.front().text(1)) KELNO_TRY_VOID(guard_hold(db, *ns, std::nullopt));
    out.seqs.push_back(*rows.front().integer(0));
  }
  if (out.seqs.empty()) return out;
  // A grain with a subject but no relation and object keeps its subject in
  // its triple rows alone; every id they use is scrubbed once unused.
  KELNO_TRY(auto used, db.query(core::fill("SELECT DISTINCT s, p, o FROM triples WHERE seq IN ({})",
                                           {seq_csv(out.seqs)}),
                                {}));
  for (const Row& row : used) {
    for (std::size_t i = 0; i < 3; ++i) {
      if (auto id = row.integer(i)) out.term_ids.push_back(*id);
    }
  }
  return out;
}

// The subjects of the selected grains, with their dictionary ids: those
// whose entry the erasure scrubs named no one else, and telemetry forgets
// them as the erasure that selected by subject did.
Result<std::vector<std::pair<std::int64_t, std::string>>> subjects_of(Db& db, const std::vector<std::int64_t>& seqs) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  if (seqs.empty()) return out;
  KELNO_TRY(auto rows, db.query(core::fill("SELECT DISTINCT t.id, t.term FROM triples r JOIN terms t ON t.id = r.s "
                                           "WHERE r.seq IN ({})",
                                           {seq_csv(seqs)}),
                                {}));
  for (const Row& row : rows) {
    auto id = row.integer(0);
    auto text = row.text(1);
    if (id && text) out.emplace_back(*id, std::string(*text));
  }
  return out;
}

Result<Candidates> select_candidates(Kelno& store, const EraseScope& scope) {
  Candidates out;
  if (const auto* subject = std::get_if<SubjectScope>(&scope)) {
    for (const std::string& name : subject->subjects) {
      KELNO_TRY(auto selection, select_identity(store, subject->ns_id, name, subject->text_mentions));
      out.seqs.insert(out.seqs.end(), selection.seqs.begin(), selection.seqs.end());
      out.term_ids.insert(out.term_ids.end(), selection.term_ids.begin(), selection.term_ids.end());
      for (std::string& n : selection.identity_names) out.names.push_back(std::move(n));
    }
    return out;
  }
  if (const auto* named = std::get_if<HashScope>(&scope)) return select_named(store, *named);
  const auto& age = std::get<AgeScope>(scope);
  std::string sql = "SELECT seq FROM grains WHERE created_at < ?1";
  std::vector<std::int64_t> values{age.cutoff_ms};
  if (age.ns_id) {
    sql += " AND ns = ?2";
    values.push_back(*age.ns_id);
  }
  if (age.gtype) {
    sql += age.ns_id ? " AND gtype = ?3" : " AND gtype = ?2";
    values.push_back(static_cast<std::int64_t>(*age.gtype));
  }
  Params params(values.begin(), values.end());
  if (age.cap) sql += " ORDER BY created_at ASC, seq ASC LIMIT " + std::to_string(*age.cap);
  KELNO_TRY(auto rows, store.db().query(sql, std::move(params)));
  out.seqs = first_column_integers(rows);
  return out;
}

void sort_unique(std::vector<std::int64_t>& v) {
  std::ranges::sort(v);
  v.erase(std::ranges::unique(v).begin(), v.end());
}

// Handles in other processes cache dictionary and vocabulary ids, and a
// name erased and written again gets a new one. PostgreSQL's writers learn
// of a retired id through the server's counter (its term scrub moves it
// itself); a file's read-only handles through a meta row they read when the
// file changed.
Result<void> mark_ids_retired(Db& db, bool term_scrub) {
  if (SharedSchemaDb* shared = shared_schema(db); shared != nullptr) {
    if (term_scrub) return {};
    return shared->retire_ids();
  }
  KELNO_TRY_VOID(db.execute("INSERT INTO meta(k, v) VALUES (?1, '1') ON CONFLICT(k) DO UPDATE SET "
                            "v = CAST(CAST(v AS INTEGER) + 1 AS TEXT)",
                            {pt(kIdsRetiredKey)}));
  return {};
}

Result<std::uint64_t> scrub_terms(Db& db, const std::vector<std::int64_t>& ids, std::vector<std::int64_t>& scrubbed) {
  if (ids.empty()) return 0;
  // A server scrubs them all in one statement, each asked about through
  // indexes of its own column: the cost is the candidates', not the
  // memory's, and it is paid once under the writers' lock.
  KELNO_TRY(auto together, scrub_unreferenced_in_one(db, ids));
  if (together) {
    scrubbed.insert(scrubbed.end(), together->begin(), together->end());
    return together->size();
  }
  std::uint64_t changed = 0;
  for (std::int64_t id : ids) {
    KELNO_TRY(auto n, scrub_term_if_unreferenced(db, id));
    if (n > 0) scrubbed.push_back(id);
    changed += n;
  }
  if (changed > 0) KELNO_TRY_VOID(mark_ids_retired(db, true));
  return changed;
}

// The numbers of one erasure's tombstones: consecutive operation numbers
// and clock readings from these two.
struct TombstoneNumbers {
  std::int64_t op_base = 0;
  std::int64_t hlc_base = 0;
};

// On PostgreSQL the backend hands the numbers out; elsewhere they come from
// the store's counters.
Result<TombstoneNumbers> reserve_tombstones(Kelno& store, std::int64_t n) {
  KELNO_TRY(auto range, store.db().reserve_write(0, static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n),
                                                 hlc_now(), 0));
  if (range) return TombstoneNumbers{range->first_op_seq, range->first_hlc};
  StoreCounters& c = store.counters();
  TombstoneNumbers out;
  out.op_base = c.next_op_seq;
  c.next_op_seq += n;
  out.hlc_base = next_hlcs(store, n);
  return out;
}

// The dictionary ids the erased grains' sessions and runs use, and the
// identity's own terms: each is scrubbed once nothing else refers to it.
Result<std::vector<std::int64_t>> session_and_run_ids(Db& db, const std::string& list,
                                                      const std::vector<std::int64_t>& term_ids) {
  std::vector<std::int64_t> ids;
  KELNO_TRY(auto sessions, db.query(core::fill("SELECT DISTINCT session FROM thread_idx WHERE seq IN ({})", {list}), {}));
  KELNO_TRY(auto runs, db.query(core::fill("SELECT DISTINCT run FROM run_idx WHERE seq IN ({})", {list}), {}));
  for (std::int64_t id : first_column_integers(sessions)) ids.push_back(id);
  for (std::int64_t id : first_column_integers(runs)) ids.push_back(id);
  ids.insert(ids.end(), term_ids.begin(), term_ids.end());
  return ids;
}

// The grains of `list` that read whole, in ascending seq, which fixes the
// order of the tombstones and of erased_hashes. Their subject, predicate and
// object ids join `scrub_ids`.
Result<std::vector<Target>> read_targets(Db& db, const std::string& list, std::vector<std::int64_t>& scrub_ids) {
  KELNO_TRY(auto grain_rows,
            db.query(core::fill("SELECT g.seq, g.hash, g.ns, g.s, g.p, g.o, d.len, g.blob FROM grains g "
                                "LEFT JOIN fts_doc d ON d.seq = g.seq WHERE g.seq IN ({}) ORDER BY g.seq",
                                {list}),
                     {}));
  std::vector<Target> targets;
  for (const Row& row : grain_rows) {
    auto seq = row.integer(0);
    auto hash = row.blob(1);
    auto ns = row.integer(2);
    auto blob = row.blob(7);
    if (!seq || !hash || !ns || !blob) continue;
    auto address = core::Hash::try_from_bytes(*hash);
    if (!address) continue;
    Target t(std::move(*address));
    t.seq = *seq;
    t.ns = *ns;
    t.blob = std::move(*blob);
    t.s = row.integer(3);
    t.p = row.integer(4);
    t.o = row.integer(5);
    t.doc_len = row.integer(6);
    for (auto id : {t.s, t.p, t.o}) {
      if (id) scrub_ids.push_back(*id);
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

// What removing the targets leaves to repair: the (ns, s, p) keys whose
// heads lost a grain, the grains removed per namespace, and the blobs the
// targets referred to.
struct Touched {
  std::vector<std::array<std::int64_t, 3>> pairs;
  std::vector<std::pair<std::int64_t, std::int64_t>> ns_counts;
  std::vector<std::string> blob_candidates;
};

bool written_as_audit_record(const Bytes& blob) {
  const auto scan = core::FieldScan::read(std::span<const std::uint8_t>(blob));
  return scan && scan->grain_type() == core::GrainType::Observation &&
         scan->get_str("namespace") == std::optional(core::kAuditNamespace);
}

// Deletes each target's rows and head and writes its tombstone; the erased
// hashes, run records (when the erasure is audited) and text totals go to
// `out`.
Result<Touched> remove_targets(Kelno& store, const std::vector<Target>& targets, const TombstoneNumbers& numbers,
                               bool audited, EraseOut& out) {
  Db& db = store.db();
  Touched touched;
  // The statements go together, a few hundred grains' at a time: on a
  // server each one sent alone would be a round trip under the writers'
  // lock.
  constexpr std::size_t kGrainsPerSend = 256;
  std::vector<HotStatement> statements;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    if (i % kGrainsPerSend == 0 && !statements.empty()) {
      KELNO_TRY_VOID(db.execute_hot_all(statements));
      statements.clear();
    }
    queue_grain_row_deletes(statements, t.seq, store.keeps_run_links());
    if (t.s && t.p) {
      statements.push_back({kHeadOfErased, {t.ns, *t.s, *t.p, t.seq}});
      statements.push_back({kLatestOfErased, {t.ns, *t.s, *t.p, t.seq}});
      const std::array<std::int64_t, 3> key{t.ns, *t.s, *t.p};
      if (std::ranges::find(touched.pairs, key) == touched.pairs.end()) touched.pairs.push_back(key);
    }
    const auto offset = static_cast<std::int64_t>(i);
    queue_tombstone(statements, numbers.op_base + offset, numbers.hlc_base + offset, t.hash, t.ns);
    auto counted = std::ranges::find(touched.ns_counts, t.ns, &std::pair<std::int64_t, std::int64_t>::first);
    if (counted == touched.ns_counts.end()) {
      touched.ns_counts.emplace_back(t.ns, 1);
    } else {
      ++counted->second;
    }
    for (std::string& digest : cas_hexes_of_blob(t.blob)) touched.blob_candidates.push_back(std::move(digest));
    if (audited) {
      if (auto record = erased_run_record(t.blob, t.hash)) out.run_records.push_back(std::move(*record));
    }
    if (written_as_audit_record(t.blob)) out.audit_shaped.insert(t.hash);
    out.hashes.push_back(t.hash);
    if (t.doc_len) {
      ++out.docs;
      out.doc_len += *t.doc_len;
    }
  }
  if (!statements.empty()) KELNO_TRY_VOID(db.execute_hot_all(statements));
  return touched;
}

// The namespace registry's counts and each touched key's latest entry
// (remove_targets took those that were erased grains).
Result<void> repair_touched(Db& db, const Touched& touched) {
  for (const auto& [ns, count] : touched.ns_counts) KELNO_TRY_VOID(drop_ns_registry(db, ns, count));
  for (const auto& [ns, s, p] : touched.pairs) KELNO_TRY_VOID(recompute_latest(db, ns, s, p));
  return {};
}

// The words, dictionary terms and blobs nothing refers to any more. Blob
// files are removed after the commit; blob rows here, inside it.
Result<void> drop_unreferenced(Kelno& store, const std::vector<std::int64_t>& vocab_ids,
                               const std::vector<std::int64_t>& scrub_ids, std::vector<std::string> blob_candidates,
                               EraseOut& out) {
  Db& db = store.db();
  for (std::int64_t id : vocab_ids) {
    KELNO_TRY(auto gone, db.execute("DELETE FROM fts_vocab WHERE id=?1 AND NOT EXISTS "
                                    "(SELECT 1 FROM fts_post WHERE term=?1)",
                                    {id}));
    out.report.vocab_removed += gone;
  }
  if (out.report.vocab_removed > 0) KELNO_TRY_VOID(mark_ids_retired(db, false));
  KELNO_TRY(out.report.terms_removed, scrub_terms(db, scrub_ids, out.scrubbed));
  KELNO_TRY(out.orphans, unreferenced_blobs(db, std::move(blob_candidates)));
  if (!store.blobs_dir() && !out.orphans.empty()) {
    KELNO_TRY(out.report.blobs_reclaimed, delete_blob_rows(db, out.orphans));
    out.orphans.clear();
  }
  return {};
}

// Erases the (sorted, distinct, non-empty) candidate grains and all that
// refers only to them.
Result<void> erase_grains(Kelno& store, const Candidates& candidates, bool audited, EraseOut& out) {
  Db& db = store.db();
  const auto n = static_cast<std::int64_t>(candidates.seqs.size());
  KELNO_TRY(const TombstoneNumbers numbers, reserve_tombstones(store, n));
  const std::string list = seq_csv(candidates.seqs);
  KELNO_TRY(auto vocab_rows, db.query(core::fill("SELECT DISTINCT term FROM fts_post WHERE seq IN ({})", {list}), {}));
  const std::vector<std::int64_t> vocab_ids = first_column_integers(vocab_rows);
  KELNO_TRY(std::vector<std::int64_t> scrub_ids, session_and_run_ids(db, list, candidates.term_ids));
  KELNO_TRY(const std::vector<Target> targets, read_targets(db, list, scrub_ids));
  sort_unique(scrub_ids);
  KELNO_TRY(Touched touched, remove_targets(store, targets, numbers, audited, out));
  KELNO_TRY_VOID(repair_touched(db, touched));
  KELNO_TRY_VOID(drop_unreferenced(store, vocab_ids, scrub_ids, std::move(touched.blob_candidates), out));
  out.report.grains_erased = targets.size();
  return {};
}

// The scope's namespace id as the dictionary holds it now; false when the
// namespace is gone.
template <class Scope>
Result<bool> relookup_ns(Kelno& store, Scope& s) {
  if (!s.ns) return true;
  KELNO_TRY(auto id, store.term_lookup(*s.ns));
  if (!id) return false;
  s.ns_id = *id;
  return true;
}

// The scope with its namespace's id as the dictionary holds it now, or none
// when the namespace is gone (nothing to select).
Result<std::optional<EraseScope>> current_scope(Kelno& store, EraseScope scope) {
  auto relookup = [&]<class S>(S& s) -> Result<bool> {
    if constexpr (std::is_same_v<S, HashScope>) {
      return true;  // addresses name no dictionary id
    } else {
      return relookup_ns(store, s);
    }
  };
  KELNO_TRY(bool present, std::visit(relookup, scope));
  if (!present) return std::optional<EraseScope>{};
  return std::optional<EraseScope>(std::move(scope));
}

Result<EraseOut> erase_transaction(Kelno& store, const EraseScope& asked, AuditAppender* appender,
                                   const ErasureAudit* audit, const EraseGuard& guard) {
  Db& db = store.db();
  EraseOut out;
  KELNO_TRY_VOID(db.reserve_write(0, 0, 0, hlc_now(), 0));
  if (SharedSchemaDb* shared = shared_schema(db)) KELNO_TRY_VOID(shared->read_through_indexes());
  if (guard) {
    KELNO_TRY(out.report.hold_overridden, guard());
  }
  KELNO_TRY(std::optional<EraseScope> scope, current_scope(store, asked));
  Candidates candidates;
  if (scope) {
    KELNO_TRY(candidates, select_candidates(store, *scope));
  }
  out.identity_names = std::move(candidates.names);
  sort_unique(candidates.seqs);
  std::vector<std::pair<std::int64_t, std::string>> subjects;
  if (std::holds_alternative<HashScope>(asked)) {
    KELNO_TRY(subjects, subjects_of(db, candidates.seqs));
  }
  if (!candidates.seqs.empty()) {
    KELNO_TRY_VOID(erase_grains(store, candidates, appender != nullptr, out));
    for (auto& [id, name] : subjects) {
      if (std::ranges::find(out.scrubbed, id) != out.scrubbed.end()) out.identity_names.push_back(std::move(name));
    }
    // An age purge of the audit namespace takes a chain's oldest records:
    // the chain then begins after them, before this erasure's own record
    // is appended.
    KELNO_TRY_VOID(mend_audit_chains(store, out.audit_shaped));
  } else {
    // Nothing to erase, but the identity's own dictionary entries may be
    // left over from grains erased before.
    KELNO_TRY(out.report.terms_removed, scrub_terms(db, candidates.term_ids, out.scrubbed));
  }
  if (appender != nullptr) {
    core::Observation record = (*audit)(out.report.grains_erased, out.report.hold_overridden, out.hashes);
    KELNO_TRY(const core::Hash appended, appender->append(record));
    KELNO_TRY_VOID(append_run_erasures(store, *appender, record, appended, out.run_records));
  }
  // An age sweep selects no one, and scrubs no name from the telemetry.
  out.cleanup = {out.orphans, out.hashes,
                 std::holds_alternative<AgeScope>(asked) ? std::vector<std::string>{} : out.identity_names};
  KELNO_TRY(out.cleanup_row, record_erasure_cleanup(store, out.cleanup));
  return out;
}

}  // namespace

void ErasureReport::add(ErasureReport other) {
  for (std::string& h : other.erased_hashes) erased_hashes.push_back(std::move(h));
  grains_erased += other.grains_erased;
  terms_removed += other.terms_removed;
  vocab_removed += other.vocab_removed;
  blobs_reclaimed += other.blobs_reclaimed;
  for (std::string& f : other.cleanup_failures) cleanup_failures.push_back(std::move(f));
  if (!hold_overridden) hold_overridden = std::move(other.hold_overridden);
}

Result<ErasureReport> erase_where(Kelno& store, const EraseScope& scope, const ErasureAudit* audit,
                                  const EraseGuard& guard) {
  KELNO_TRY_VOID(store.check_writable("erase (forget-subject / retention sweep)"));
  // What an earlier erasure left undone goes first, so that a retry of an
  // erasure whose clean-up failed finishes it.
  KELNO_TRY(std::vector<std::string> left, finish_left_erasure_cleanups(store));
  Db& db = store.db();
  // The counter locks come first, the erased grains' keys after: a rerun
  // selects the grains afresh.
  auto erased = retrying_lost_deadlocks(store, [&]() -> Result<EraseOut> {
    std::optional<AuditAppender> appender;
    if (audit != nullptr) appender.emplace(store);
    KELNO_TRY_VOID(db.begin());
    auto done = erase_transaction(store, scope, appender ? &*appender : nullptr, audit, guard);
    if (!done) return std::unexpected(rollback_with(db, std::move(done).error()));
    if (auto c = db.commit(); !c) return std::unexpected(rollback_with(db, std::move(c).error()));
    if (appender) appender->committed();
    return done;
  });
  if (!erased) return std::unexpected(std::move(erased).error());

  EraseOut& out = *erased;
  ErasureReport& report = out.report;
  for (const core::Hash& h : out.hashes) report.erased_hashes.push_back(h.to_hex());
  StoreCounters& c = store.counters();
  c.doc_count = std::max<std::int64_t>(0, c.doc_count - out.docs);
  c.total_doc_len = std::max<std::int64_t>(0, c.total_doc_len - out.doc_len);
  if (!out.scrubbed.empty()) {
    const std::set<std::int64_t> gone(out.scrubbed.begin(), out.scrubbed.end());
    store.term_ids().erase_if([&](const auto& entry) { return gone.contains(entry.second); });
  }
  if (report.vocab_removed > 0) {
    // Ids of deleted rows must never be served again, and the next id is
    // read afresh from what is left.
    store.fts_vocab_ids().clear();
    store.vocab_state() = {};
  }
  if (!out.hashes.empty() || report.vocab_removed > 0) store.posting_cache().reset();
  CleanupDone done = run_erasure_cleanup(store, out.cleanup, out.cleanup_row);
  report.blobs_reclaimed += done.blobs_removed;
  report.cleanup_failures = std::move(left);
  for (std::string& failure : done.failures) report.cleanup_failures.push_back(std::move(failure));
  if (Telemetry* telemetry = store.telemetry()) telemetry->db().drain_log();
  // The fold takes the erased rows, and the clean-up's row, out of the log;
  // with nothing erased now, what an earlier erasure's fold left there (its
  // reader's snapshot held it back) goes, so that an erasure asked again
  // returns with the log empty.
  store.db().drain_log();
  return std::move(report);
}

}  // namespace kelno::store
