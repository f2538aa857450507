/*
 * Recall events wait in a memory buffer until flush hands them to write_events, which folds them
 * into per-grain and per-query counters and, in full mode, appends a log row for each. Opening
 * creates the tables, then finish_migrated adjusts older ones and builds the object. The
 * fingerprint key belongs in place before the first flush, since fingerprints are computed at
 * write time and match later only under the same key. Scrubbing a grain, subject or namespace
 * clears the buffer before the tables, so that a later flush cannot bring the data back.
 */
#include "store/telemetry.hpp"

#include <algorithm>

#include "core/anon/hmac.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "store/clock.hpp"
#include "store/embedded_db.hpp"
#include "store/guard_vfs.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

// Run in full at every open, so each statement must be harmless on a sidecar that already has its
// tables.
constexpr std::string_view kTelemetryDdl[6] = {
    "CREATE TABLE IF NOT EXISTS telem_meta(k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE IF NOT EXISTS telem_recall_log( id INTEGER PRIMARY KEY, ts_ms INTEGER, run_id TEXT, ns TEXT, "
    "subject TEXT, query TEXT, n_results INTEGER, latency_us INTEGER, top_hashes TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_telem_recall_ts ON telem_recall_log(ts_ms)",
    "CREATE TABLE IF NOT EXISTS telem_grain_access( hash TEXT PRIMARY KEY, ns TEXT, recall_count INTEGER, "
    "first_ms INTEGER, last_ms INTEGER)",
    "CREATE TABLE IF NOT EXISTS telem_query_stat( qkey TEXT PRIMARY KEY, ns TEXT, sample TEXT, run_count "
    "INTEGER, last_ms INTEGER, empty_count INTEGER, sum_results INTEGER, subject_fp TEXT)",
    "CREATE TABLE IF NOT EXISTS telem_budget_stat( id INTEGER PRIMARY KEY, sample_count INTEGER, "
    "overflow_count INTEGER)",
};

// REPLACE deletes the old row, so what must survive is read back by the subqueries: a row with
// count 4 and first_ms 100, hit at 250, becomes count 5, first_ms 100, last_ms 250. A new hash
// starts at count 1 with both times equal.
constexpr std::string_view kAccessUpsert =
    "INSERT OR REPLACE INTO telem_grain_access(hash, ns, recall_count, first_ms, last_ms) VALUES (?1, ?2, "
    "COALESCE((SELECT recall_count FROM telem_grain_access WHERE hash=?1),0)+1, COALESCE((SELECT first_ms "
    "FROM telem_grain_access WHERE hash=?1),?3), ?3)";
// subject_fp: in hashed mode the keyed fingerprint of the event's subject,
// so that a subject scrub still reaches rows whose key and sample it cannot
// read; NULL otherwise.
constexpr std::string_view kQueryUpsert =
    "INSERT OR REPLACE INTO telem_query_stat(qkey, ns, sample, run_count, last_ms, empty_count, sum_results, "
    "subject_fp) VALUES (?1, ?2, ?3, COALESCE((SELECT run_count FROM telem_query_stat WHERE qkey=?1),0)+1, ?4, "
    "COALESCE((SELECT empty_count FROM telem_query_stat WHERE qkey=?1),0)+?5, COALESCE((SELECT sum_results "
    "FROM telem_query_stat WHERE qkey=?1),0)+?6, ?7)";
// The id is left out, so the database assigns it; pruning takes the larger ids as the newer rows.
constexpr std::string_view kLogInsert =
    "INSERT INTO telem_recall_log(ts_ms, run_id, ns, subject, query, n_results, latency_us, top_hashes) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// The rows that name a subject in the clear: ?1 the subject, ?2 the LIKE
// pattern of it; ?1 the pattern alone for the statistics.
constexpr std::string_view kRecallLogNaming =
    " FROM telem_recall_log WHERE subject = ?1 OR query LIKE ?2 ESCAPE '\\'";
// Both fragments start at FROM, so that the same condition follows DELETE in scrub_subject and
// SELECT in subject_trace, and the two agree on what names a subject.
constexpr std::string_view kQueryStatNaming =
    " FROM telem_query_stat WHERE qkey LIKE ?1 ESCAPE '\\' OR sample LIKE ?1 ESCAPE '\\'";

// Both limits apply to the recall log alone; the counter tables are not pruned by age or size.
constexpr std::int64_t kRetentionMs = 7776000000;  // 90 days
constexpr std::int64_t kKeepRows = 200000;
constexpr std::uint32_t kPruneEvery = 32;

// A fixed ASCII set, so the result does not depend on the locale or on the sign of char.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view t) {
  while (!t.empty() && is_ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_ws(t.back())) t.remove_suffix(1);
  return t;
}

// Bytes outside A to Z pass unchanged, so UTF-8 text stays intact but its non-ASCII letters keep
// their case.
std::string lower_ascii(std::string_view t) {
  std::string out(t);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // High half first: 0x3f gives "3f".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string text_or_empty(const Row& row, std::size_t i) { return std::string(row.text(i).value_or("")); }

}  // namespace

std::optional<TelemetryMode> parse_telemetry_mode(std::string_view text) {
  const std::string word = lower_ascii(trim(text));
  if (word.empty() || word == "off" || word == "none") return TelemetryMode::Off;
  if (word == "on" || word == "agg" || word == "aggregate") return TelemetryMode::Aggregate;
  if (word == "full") return TelemetryMode::Full;
  if (word == "hashed" || word == "aggregate-hashed" || word == "aggregate_hashed")
    return TelemetryMode::AggregateHashed;
  // An unknown word is kept apart from Off, so that the caller can tell a mistyped mode from
  // telemetry switched off.
  return std::nullopt;
}

Telemetry::Telemetry(std::unique_ptr<Db> db, TelemetryMode mode) : db_(std::move(db)), mode_(mode) {}
Telemetry::~Telemetry() = default;

Result<std::unique_ptr<Telemetry>> Telemetry::open(std::string_view memory_path, const std::optional<SecretKey>& key,
                                                   TelemetryMode mode, bool bind_log_frames) {
  const std::string path = std::string(memory_path) + ".telemetry.db";
  // The engine follows a link at a database's own name (a memory may be
  // reached through one); a sidecar the module names must be its own file.
  if (auto why = guardvfs::refusal(path, false)) {
    return std::unexpected(db_err("telemetry sidecar " + core::quote_debug(path) + " is " + *why +
                                  " \xE2\x80\x94 it was left as it is; move it away (the telemetry sidecar is "
                                  "created there when it is missing), then open again"));
  }
  KELNO_TRY(auto db, EmbeddedDb::open(path, key,
                                      {.read_only = false, .role = FileRole::Telemetry,
                                       .bind_log_frames = bind_log_frames}));
  for (std::string_view sql : kTelemetryDdl) KELNO_TRY_VOID(db->execute(sql, {}));
  // Tables under the unprefixed names are dropped with their rows, not copied over; a failure here
  // does not stop the open.
  for (std::string_view old : {"meta", "recall_log", "grain_access", "query_stat", "budget_stat"})
    (void)db->execute("DROP TABLE IF EXISTS " + std::string(old), {});
  return finish_migrated(std::move(db), mode, false);
}

Result<std::unique_ptr<Telemetry>> Telemetry::finish_migrated(std::unique_ptr<Db> db, TelemetryMode mode,
                                                              bool already_current) {
  // The ALTER fails on a table that already has run_id, which is ignored; failing to stamp the
  // version does fail the open.
  if (!already_current) {
    (void)db->execute("ALTER TABLE telem_recall_log ADD COLUMN run_id TEXT", {});
    KELNO_TRY_VOID(db->execute("INSERT OR REPLACE INTO telem_meta(k, v) VALUES ('schema_version', ?1)", {pt("2")}));
  }
  // Sidecars written before the column existed gain it; the error of a
  // sidecar that has it already is the expected one.
  (void)db->execute("ALTER TABLE telem_query_stat ADD COLUMN subject_fp TEXT", {});
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<Telemetry>(new Telemetry(std::move(db), mode));
}

void Telemetry::set_qkey_key(const SecretKey& key) {
  core::Sha256 h;
  // The label separates this key from other uses of the same input key. Changing it would change
  // every keyed fingerprint, and stored rows would no longer match.
  h.update("kelno-telemetry-qkey/v1");
  h.update(std::string_view(reinterpret_cast<const char*>(key.bytes().data()), SecretKey::kSize));
  // Replacing an earlier key destroys it, and its destructor wipes it.
  qkey_key_.emplace(h.finish());
}

void Telemetry::record(RecallEvent event) {
  // No database work happens here. With 8192 events waiting, one more pushes out the oldest.
  buffer_.push_back(std::move(event));
  while (buffer_.size() > kBufferCap) buffer_.pop_front();
}

std::string Telemetry::keyed_fingerprint(std::string_view text) const {
  // Both branches give 64 hex digits, but a text's keyed and unkeyed fingerprints differ, so
  // setting a key later splits its counts and hides earlier rows from lookups by fingerprint.
  if (qkey_key_) {
    const std::string_view k(reinterpret_cast<const char*>(qkey_key_->bytes().data()), SecretKey::kSize);
    return hex(core::anon::hmac_sha256(k, text));
  }
  return hex(core::sha256(text));
}

std::string Telemetry::query_key(const RecallEvent& e) const {
  // The \x01 separators keep neighbouring fields apart: namespace "a" with subject "bc" differs
  // from "ab" with "c". An absent field counts as an empty one. Namespace "n" with only the query
  // " Tea " gives n, three separators, then "tea", so spacing at the ends and ASCII case do not
  // split a query's counts.
  std::string fp = e.ns;
  fp.push_back('\x01');
  fp += e.subject.value_or("");
  fp.push_back('\x01');
  fp += e.relation.value_or("");
  fp.push_back('\x01');
  if (e.query) fp += lower_ascii(trim(*e.query));
  if (mode_ != TelemetryMode::AggregateHashed && !e.concealed) return fp;
  return keyed_fingerprint(fp);
}

Result<void> Telemetry::write_events(const std::deque<RecallEvent>& events, bool prune) {
  for (const RecallEvent& e : events) {
    // Access is counted in every mode, even for an event without a query.
    for (const core::Hash& h : e.top_hashes)
      KELNO_TRY_VOID(db_->execute_hot(kAccessUpsert, {pt(h.to_hex()), pt(e.ns), pi(e.ts_ms)}));
    // An event whose query is missing or blank gets no statistics row.
    if (e.query && !trim(*e.query).empty()) {
      // One concealed event is written hashed even when the mode is not, so a single table can
      // hold both kinds of row.
      const bool hashed = mode_ == TelemetryMode::AggregateHashed || e.concealed;
      const std::string sample = hashed ? std::string{} : *e.query;
      SqlValue subject_fp{nullptr};
      if (hashed && e.subject) subject_fp = keyed_fingerprint(*e.subject);
      // A row at 3 runs, 1 empty and 10 results becomes 4, 2 and 10 after a recall that found
      // nothing. The sample is replaced by the latest spelling of the query.
      KELNO_TRY_VOID(db_->execute_hot(kQueryUpsert, {pt(query_key(e)), pt(e.ns), pt(sample), pi(e.ts_ms),
                                                     pi(e.n_results == 0 ? 1 : 0), pi(e.n_results), subject_fp}));
    }
    if (mode_ == TelemetryMode::Full) {
      // Each hash is written as its full hex digits, which is what lets scrub find the row by a
      // LIKE on them; no hashes gives "[]".
      std::string hashes = "[";
      for (std::size_t i = 0; i < e.top_hashes.size(); ++i) {
        if (i) hashes.push_back(',');
        core::append_json_string(hashes, e.top_hashes[i].to_hex());
      }
      hashes.push_back(']');
      // A concealed event still gets its log row, with subject and query left blank.
      KELNO_TRY_VOID(db_->execute_hot(kLogInsert, {pi(e.ts_ms), pt(e.run_id.value_or("")), pt(e.ns),
                                                   pt(e.concealed ? "" : e.subject.value_or("")),
                                                   pt(e.concealed ? "" : e.query.value_or("")),
                                                   pi(e.n_results), pi(e.latency_us), pt(hashes)}));
    }
  }
  if (mode_ == TelemetryMode::Full && prune) {
    KELNO_TRY_VOID(db_->execute("DELETE FROM telem_recall_log WHERE ts_ms < ?1", {pi(now_ms() - kRetentionMs)}));
    // After the age limit, this keeps the 200000 largest ids, so a burst of recent rows is bounded
    // too.
    KELNO_TRY_VOID(db_->execute(
        "DELETE FROM telem_recall_log WHERE id NOT IN (SELECT id FROM telem_recall_log ORDER BY id DESC LIMIT ?1)",
        {pi(kKeepRows)}));
  }
  return {};
}

Result<void> Telemetry::flush() {
  // An empty flush returns before the countdown, so only flushes with events move towards the next
  // pruning.
  if (buffer_.empty()) return {};
  std::deque<RecallEvent> events;
  // The events leave the buffer before they are written; when the write fails they are not put
  // back.
  events.swap(buffer_);
  const std::uint32_t c = prune_countdown_;
  prune_countdown_ = c > 0 ? c - 1 : 0;
  // The countdown starts at 0, so the first flush prunes and sets it to 32. The next 31 see 32
  // down to 2 and skip; the one that sees 1 prunes again, so flushes 1, 33 and 65 do.
  const bool prune = c < 2;
  if (prune) prune_countdown_ = kPruneEvery;
  // A backend that prefers batched reads gets the statements without a surrounding with_txn; for
  // others the whole batch shares one.
  if (db_->prefers_batched_reads()) return write_events(events, prune);
  return with_txn(*db_, [&](Db&) { return write_events(events, prune); });
}

Result<std::vector<QueryStat>> Telemetry::query_stats(const std::optional<std::string>& ns) {
  // Reads stored rows only: events still buffered are missing until a flush. The column order must
  // follow the fields of QueryStat, which are filled by position. No row order is promised.
  std::string sql = "SELECT qkey, ns, sample, run_count, last_ms, empty_count, sum_results FROM telem_query_stat";
  Params params;
  if (ns) {
    sql += " WHERE ns=?1";
    params.push_back(pt(*ns));
  }
  KELNO_TRY(auto rows, db_->query(sql, std::move(params)));
  std::vector<QueryStat> out;
  for (const Row& r : rows)
    out.push_back({text_or_empty(r, 0), text_or_empty(r, 1), text_or_empty(r, 2), r.integer(3).value_or(0),
                   r.integer(4).value_or(0), r.integer(5).value_or(0), r.integer(6).value_or(0)});
  return out;
}

Result<std::vector<AccessStat>> Telemetry::access_stats(const std::optional<std::string>& ns) {
  std::string sql = "SELECT hash, ns, recall_count, last_ms FROM telem_grain_access";
  Params params;
  if (ns) {
    sql += " WHERE ns=?1";
    params.push_back(pt(*ns));
  }
  // Like query_stats, this does not flush first.
  KELNO_TRY(auto rows, db_->query(sql, std::move(params)));
  std::vector<AccessStat> out;
  for (const Row& r : rows)
    out.push_back({text_or_empty(r, 0), text_or_empty(r, 1), r.integer(2).value_or(0), r.integer(3).value_or(0)});
  return out;
}

Result<std::pair<std::int64_t, std::int64_t>> Telemetry::budget_stats() {
  // A flush error is returned before the budget row is read.
  KELNO_TRY_VOID(flush());
  KELNO_TRY(auto rows, db_->query("SELECT sample_count, overflow_count FROM telem_budget_stat WHERE id=1", {}));
  // The row appears with the first note_budget; until then both counts are zero.
  if (rows.empty()) return std::pair<std::int64_t, std::int64_t>{0, 0};
  return std::pair<std::int64_t, std::int64_t>{rows[0].integer(0).value_or(0), rows[0].integer(1).value_or(0)};
}

Result<void> Telemetry::note_budget(bool overflowed) {
  // Written at once rather than buffered, into the single row with id 1: counts 9 and 2 become 10
  // and 3 after an overflow, 10 and 2 otherwise.
  KELNO_TRY_VOID(db_->execute(
      "INSERT OR REPLACE INTO telem_budget_stat(id, sample_count, overflow_count) VALUES (1, COALESCE((SELECT "
      "sample_count FROM telem_budget_stat WHERE id=1),0)+1, COALESCE((SELECT overflow_count FROM "
      "telem_budget_stat WHERE id=1),0)+?1)",
      {pi(overflowed ? 1 : 0)}));
  return {};
}

Result<void> Telemetry::scrub(const core::Hash& hash) {
  // An event that lists the grain is dropped whole, together with its counts for other grains.
  std::erase_if(buffer_, [&](const RecallEvent& e) {
    return std::find(e.top_hashes.begin(), e.top_hashes.end(), hash) != e.top_hashes.end();
  });
  const std::string digits = hash.to_hex();
  return with_txn(*db_, [&](Db& db) -> Result<void> {
    KELNO_TRY_VOID(db.execute("DELETE FROM telem_grain_access WHERE hash=?1", {pt(digits)}));
    // Hex digits hold no LIKE wildcard, so the pattern needs no escaping. A log row is deleted
    // even if it lists other grains as well.
    KELNO_TRY_VOID(db.execute("DELETE FROM telem_recall_log WHERE top_hashes LIKE ?1", {pt("%" + digits + "%")}));
    return {};
  });
}

Result<void> Telemetry::scrub_subject(std::string_view subject) {
  std::erase_if(buffer_, [&](const RecallEvent& e) {
    // The subject must match exactly, while a query need only contain it. An empty subject is
    // contained in every query.
    return (e.subject && *e.subject == subject) || (e.query && e.query->find(subject) != std::string::npos);
  });
  // Escaping makes a % or _ in the subject match only itself; the conditions name the backslash as
  // their escape character.
  const std::string pattern = "%" + like_escape(subject) + "%";
  return with_txn(*db_, [&](Db& db) -> Result<void> {
    KELNO_TRY_VOID(db.execute("DELETE" + std::string(kRecallLogNaming), {pt(subject), pt(pattern)}));
    // The fragment is a plain chain of ORs, so one more condition can be appended; it reaches
    // hashed rows, whose key and sample do not show the subject.
    KELNO_TRY_VOID(db.execute("DELETE" + std::string(kQueryStatNaming) + " OR subject_fp = ?2",
                              {pt(pattern), pt(keyed_fingerprint(subject))}));
    return {};
  });
}

Result<void> Telemetry::scrub_subject_fingerprint(std::string_view fingerprint) {
  // Serves a caller that holds the fingerprint but not the subject. Rows written in the clear have
  // NULL here and never match; buffered events are left alone.
  KELNO_TRY_VOID(db_->execute("DELETE FROM telem_query_stat WHERE subject_fp = ?1", {pt(fingerprint)}));
  return {};
}

Result<Telemetry::SubjectTrace> Telemetry::subject_trace(std::string_view subject) {
  const std::string pattern = "%" + like_escape(subject) + "%";
  KELNO_TRY(auto logged, db_->query("SELECT 1" + std::string(kRecallLogNaming) + " LIMIT 1", {pt(subject), pt(pattern)}));
  // The clear forms are checked first because they outrank a fingerprint: a subject present in
  // both ways is reported as Clear.
  if (!logged.empty()) return SubjectTrace::Clear;
  KELNO_TRY(auto counted, db_->query("SELECT 1" + std::string(kQueryStatNaming) + " LIMIT 1", {pt(pattern)}));
  if (!counted.empty()) return SubjectTrace::Clear;
  KELNO_TRY(auto hashed, db_->query("SELECT 1 FROM telem_query_stat WHERE subject_fp = ?1 LIMIT 1",
                                    {pt(keyed_fingerprint(subject))}));
  return hashed.empty() ? SubjectTrace::None : SubjectTrace::Fingerprint;
}

Result<bool> Telemetry::notes_grain(const core::Hash& hash) {
  KELNO_TRY(auto rows, db_->query("SELECT 1 FROM telem_grain_access WHERE hash = ?1", {pt(hash.to_hex())}));
  return !rows.empty();
}

Result<void> Telemetry::scrub_namespace(std::string_view ns) {
  std::erase_if(buffer_, [&](const RecallEvent& e) { return e.ns == ns; });
  return with_txn(*db_, [&](Db& db) -> Result<void> {
    // The namespace column is stored in the clear even in hashed rows, so this reaches them too.
    // The budget row has no namespace and stays.
    for (std::string_view table : {"telem_grain_access", "telem_query_stat", "telem_recall_log"})
      KELNO_TRY_VOID(db.execute("DELETE FROM " + std::string(table) + " WHERE ns = ?1", {pt(ns)}));
    return {};
  });
}

}  // namespace kelno::store
