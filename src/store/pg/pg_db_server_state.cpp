// The PostgreSQL backend keeps the write counters, the term dictionary and
// the full-text statistics on the server, since other processes share the
// schema. Writers serialise on the `counters` rows, locked in the fixed
// order hlc, op, seq from their reservation to the end of their
// transaction; a batch add takes its seqs apart and locks only hlc and op,
// at the end of its transaction, after its grain rows
// (pg_db_shared_writes.cpp). Dictionary ids are asked for in pipelines of
// multi-row inserts, each insert committing on its own.
#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>
#include <thread>

#include "core/crypto/sha256.hpp"
#include "store/named_ids.hpp"
#include "store/pg/binds.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/pg_err.hpp"
#include "store/start_thread.hpp"

namespace kelno::store::pg {

namespace {

constexpr std::string_view kReserve =
    "WITH locked(k) AS (SELECT name FROM counters WHERE name IN ('seq','op','hlc') ORDER BY name FOR UPDATE) "
    "UPDATE counters SET v = CASE name WHEN 'seq' THEN v + ?1 WHEN 'op' THEN v + ?2 ELSE GREATEST(v + ?3, ?4 + ?3 - "
    "1, ?5) END FROM locked WHERE name = locked.k RETURNING name, v";
constexpr std::string_view kRetire =
    "INSERT INTO counters(name, v) VALUES ('retired', 1) ON CONFLICT (name) DO UPDATE SET v = counters.v + 1 "
    "RETURNING v";
constexpr std::string_view kStats = "SELECT COUNT(*), COALESCE(SUM(len),0)::bigint FROM fts_doc";
constexpr std::string_view kInternTerm =
    "INSERT INTO terms(term, term_hash) VALUES (?1, ?2) ON CONFLICT (term_hash) DO NOTHING RETURNING id";
constexpr std::string_view kTermByHash = "SELECT id FROM terms WHERE term_hash = ?1";
constexpr std::string_view kTermById = "SELECT term FROM terms WHERE id = ?1";
constexpr std::string_view kTermsLike = "SELECT id, term FROM terms WHERE term LIKE ?1 ESCAPE '\\'";
// Each reference column is asked on its own, so that each question is one
// probe of that column's index (store_ddl.hpp) rather than a scan of the
// table: the scrub costs what it scrubs, whatever the memory holds.
constexpr std::string_view kScrubGuards =
    "NOT EXISTS (SELECT 1 FROM triples WHERE s = t.id) AND NOT EXISTS (SELECT 1 FROM triples WHERE p = t.id) AND NOT "
    "EXISTS (SELECT 1 FROM triples WHERE o = t.id) AND NOT EXISTS (SELECT 1 FROM thread_idx WHERE session = t.id) "
    "AND NOT EXISTS (SELECT 1 FROM run_idx WHERE run = t.id) AND NOT EXISTS (SELECT 1 FROM grains WHERE ns = t.id)";
constexpr std::string_view kScrub = "UPDATE terms t SET term = ?2, term_hash = ?4 WHERE t.id = ?1 AND t.term NOT LIKE ?3 AND ";
// The replacement is the prefix ?1 followed by the id; the hash the
// digest of that text's UTF-8 bytes, as `digest` computes it.
constexpr std::string_view kScrubMany =
    "UPDATE terms t SET term = CAST(?1 AS text) || CAST(t.id AS text), term_hash = sha256(convert_to(CAST(?1 AS text) "
    "|| CAST(t.id AS text), 'UTF8')) WHERE t.id IN ({ids}) AND t.term NOT LIKE ?2 AND ";

SqlValue digest(std::string_view text) {
  // One call with the algorithm fetched once: a context made and freed per
  // term cost as much as the digest of a short term itself.
  const auto d = core::sha256(text);
  return Bytes(d.begin(), d.end());
}

// Multi-row forms of an intern insert and of the lookup by key, for every
// power of two up to kMaxInternRows rows. The lookup repeats its last key to
// fill its form (which changes nothing in an IN list); the insert never
// pads, since each row it sends takes an id.
constexpr std::size_t kMaxInternRows = 256;
constexpr std::size_t kInternForms = std::bit_width(kMaxInternRows);

struct InternForms {
  std::array<std::string, kInternForms> insert;
  std::array<std::string, kInternForms> lookup;
};

// `row` is one row of the insert with `width` placeholders written as '?'.
InternForms make_forms(std::string_view insert_head, std::string_view row, std::string_view insert_tail,
                       std::string_view lookup_head) {
  InternForms f;
  for (std::size_t k = 0; k < kInternForms; ++k) {
    const std::size_t rows = std::size_t{1} << k;
    std::string values;
    std::string keys;
    std::size_t next = 1;
    for (std::size_t i = 0; i < rows; ++i) {
      if (i > 0) {
        values += ',';
        keys += ',';
      }
      for (char c : row) {
        values += c;
        if (c == '?') values += std::to_string(next++);
      }
      keys += "?" + std::to_string(i + 1);
    }
    f.insert[k] = std::string(insert_head) + values + std::string(insert_tail);
    f.lookup[k] = std::string(lookup_head) + keys + ")";
  }
  return f;
}

const InternForms& term_forms() {
  static const InternForms forms =
      make_forms("INSERT INTO terms(term, term_hash) VALUES ", "(?, ?)",
                 " ON CONFLICT (term_hash) DO NOTHING RETURNING id, term_hash",
                 "SELECT id, term_hash FROM terms WHERE term_hash IN (");
  return forms;
}

const InternForms& token_forms() {
  static const InternForms forms =
      make_forms("INSERT INTO fts_vocab(term) VALUES ", "(?)", " ON CONFLICT (term) DO NOTHING RETURNING id, term",
                 "SELECT id, term FROM fts_vocab WHERE term IN (");
  return forms;
}

// The bytes of a text or blob key.
std::string key_text(const SqlValue& v) {
  if (const auto* t = std::get_if<std::string>(&v)) return *t;
  if (const auto* b = std::get_if<Bytes>(&v)) return std::string(b->begin(), b->end());
  return {};
}

// The lookups of `keys` by key, in statements of a power of two keys (up
// to kMaxInternRows); a statement's last key repeats to fill its form.
std::vector<HotStatement> lookup_statements(std::span<const std::string> forms,
                                            std::span<const SqlValue* const> keys) {
  std::vector<HotStatement> out;
  for (std::size_t at = 0; at < keys.size();) {
    const std::size_t left = keys.size() - at;
    const std::size_t rows = std::min(std::bit_ceil(left), kMaxInternRows);
    const std::size_t real = std::min(left, rows);
    Params params;
    params.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) params.push_back(*keys[at + std::min(i, real - 1)]);
    out.push_back({forms[std::countr_zero(rows)], std::move(params)});
    at += real;
  }
  return out;
}

Result<std::int64_t> checked(std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(db_err(kIntegerRangeText));
  return static_cast<std::int64_t>(count);
}

}  // namespace

Result<std::optional<ReservedRange>> PgDb::reserve_write(std::uint64_t seq_count, std::uint64_t op_count,
                                                         std::uint64_t clock_count, std::int64_t clock_floor,
                                                         std::int64_t clock_min) {
  // Other processes may have written since the statistics were read.
  collection_stats_cache_.reset();
  KELNO_TRY(auto n_seq, checked(seq_count));
  KELNO_TRY(auto n_op, checked(op_count));
  KELNO_TRY(auto n_hlc, checked(clock_count));
  const std::array<HotStatement, 2> statements{HotStatement{kReserve, {n_seq, n_op, n_hlc, clock_floor, clock_min}},
                                               HotStatement{kRetiredGeneration, {}}};
  KELNO_TRY(auto answers, query_hot_many(statements));
  if (answers.size() != 2) return std::unexpected(db_err("counters: short answer to the reservation"));
  const std::vector<Row>& rows = answers.front();
  KELNO_TRY_VOID(check_retired(answers.back()));
  std::optional<std::int64_t> seq, op, hlc;
  for (const Row& r : rows) {
    auto name = r.text(0);
    auto v = r.integer(1);
    if (!name || !v) continue;
    if (*name == "seq") seq = v;
    else if (*name == "op") op = v;
    else if (*name == "hlc") hlc = v;
  }
  if (rows.size() != 3 || !seq || !op || !hlc)
    return std::unexpected(db_err("counters rows missing (" + std::to_string(rows.size()) +
                                  " of 3) \xE2\x80\x94 schema not seeded?"));
  return ReservedRange{.first_seq = *seq - n_seq + 1,
                       .first_op_seq = *op - n_op + 1,
                       .first_hlc = *hlc - std::max<std::int64_t>(n_hlc - 1, 0)};
}

// A snapshot's xmax is one past the newest finished transaction id, and
// xmin equals it exactly when no transaction with an id is still running.
// Between two such snapshots with the same xmax no transaction that could
// have written has finished, so nothing committed in between. While some
// transaction runs there is no such number (a running one may commit
// without moving xmax), and the answer is none.
constexpr std::string_view kCommitVersion =
    "SELECT CASE WHEN txid_snapshot_xmin(s) = txid_snapshot_xmax(s) THEN txid_snapshot_xmax(s) END "
    "FROM txid_current_snapshot() s";

Result<std::optional<std::int64_t>> PgDb::commit_version() {
  // Inside a transaction the snapshot counts this very transaction as
  // running; the store asks only outside one.
  if (in_txn()) return std::optional<std::int64_t>{};
  KELNO_TRY(auto rows, query_hot(kCommitVersion, {}));
  if (rows.empty()) return std::optional<std::int64_t>{};
  return rows.front().integer(0);
}

Result<std::optional<CollectionStats>> PgDb::collection_stats() {
  if (collection_stats_cache_) return collection_stats_cache_;
  KELNO_TRY(auto rows, query_hot(kStats, {}));
  if (rows.empty()) return std::nullopt;
  collection_stats_cache_ = CollectionStats{.doc_count = rows.front().integer(0).value_or(0),
                                            .total_doc_len = rows.front().integer(1).value_or(0)};
  return collection_stats_cache_;
}

Result<std::optional<std::int64_t>> PgDb::intern_term(std::string_view term) {
  const SqlValue h = digest(term);
  KELNO_TRY(auto inserted, query_hot(kInternTerm, {pt(term), h}));
  if (!inserted.empty())
    if (auto id = inserted.front().integer(0)) return id;
  KELNO_TRY(auto found, query_hot(kTermByHash, {h}));
  if (!found.empty())
    if (auto id = found.front().integer(0)) return id;
  return std::unexpected(db_err("terms insert vanished"));
}

Result<std::vector<std::int64_t>> PgDb::intern_many(const InternSpec& spec, const Params& keys,
                                                     const std::function<void(std::size_t, Params&)>& row) {
  std::map<std::string, std::int64_t, std::less<>> ids;
  auto take = [&](const std::vector<Row>& rows) {
    for (const Row& r : rows) {
      if (r.size() < 2) continue;
      if (auto id = r.integer(0)) ids.emplace(key_text(r.values[1]), *id);
    }
  };
  // Rows go in the order given, in statements of a power of two rows, so
  // the server hands out ids in the order one insert per key would. The
  // statements go as one pipeline, each committing on its own as it would
  // sent alone.
  std::vector<HotStatement> inserts;
  for (std::size_t at = 0; at < keys.size();) {
    const std::size_t rows = std::min(std::bit_floor(keys.size() - at), kMaxInternRows);
    Params params;
    for (std::size_t i = at; i < at + rows; ++i) row(i, params);
    inserts.push_back({spec.insert[std::countr_zero(rows)], std::move(params)});
    at += rows;
  }
  KELNO_TRY(auto inserted, piped(inserts));
  for (std::size_t k = 0; k < inserted.size(); ++k) {
    // Two writers inserting overlapping new keys in different orders may
    // each wait on the other's row; the server cancels one statement, which
    // then took nothing and can run again. Inside a transaction the whole
    // transaction is lost instead, and the error is the caller's.
    for (int retry = 0; retry < 3 && !inserted[k] && !txn_ && is_deadlock(inserted[k].error()); ++retry)
      inserted[k] = query_hot(inserts[k].sql, inserts[k].params);
    // A statement that failed otherwise runs once more alone, with the
    // retry a lone statement gets (a prepared statement the server lost).
    if (!inserted[k] && !txn_) inserted[k] = query_hot(inserts[k].sql, inserts[k].params);
    if (!inserted[k]) return std::unexpected(explain_stale(std::move(inserted[k]).error()));
    take(*inserted[k]);
  }
  std::vector<const SqlValue*> present;
  for (const SqlValue& k : keys)
    if (!ids.contains(key_text(k))) present.push_back(&k);
  KELNO_TRY(auto found, query_hot_many(lookup_statements(spec.lookup, present)));
  for (const auto& rows : found) take(rows);
  std::vector<std::int64_t> out;
  out.reserve(keys.size());
  for (const SqlValue& k : keys) {
    auto it = ids.find(key_text(k));
    if (it == ids.end()) return std::unexpected(db_err(spec.vanished));
    out.push_back(it->second);
  }
  return out;
}

Result<std::optional<std::vector<std::int64_t>>> PgDb::intern_terms(std::span<const std::string> terms) {
  static const InternSpec spec{term_forms().insert, term_forms().lookup, "terms insert vanished"};
  Params hashes;
  hashes.reserve(terms.size());
  for (const std::string& t : terms) hashes.push_back(digest(t));
  const auto row = [&](std::size_t i, Params& p) {
    p.push_back(pt(terms[i]));
    p.push_back(hashes[i]);
  };
  static const CopyInternTable copied{"terms", "term,term_hash", {kTextOid, kByteaOid}, "term_hash", kByteaOid,
                                     "terms insert vanished", 0};
  KELNO_TRY(auto ids, intern_copied(copied, hashes, row));
  if (ids) return ids;
  return intern_many(spec, hashes, row);
}

Result<std::optional<std::vector<std::int64_t>>> PgDb::intern_tokens(std::span<const std::string> tokens) {
  static const InternSpec spec{token_forms().insert, token_forms().lookup, "fts_vocab insert vanished"};
  Params keys;
  keys.reserve(tokens.size());
  for (const std::string& t : tokens) keys.push_back(pt(t));
  const auto row = [&](std::size_t i, Params& p) { p.push_back(keys[i]); };
  static const CopyInternTable copied{"fts_vocab", "term", {kTextOid}, "term", kTextOid, "fts_vocab insert vanished",
                                      1};
  KELNO_TRY(auto ids, intern_copied(copied, keys, row));
  if (ids) return ids;
  return intern_many(spec, keys, row);
}

Result<InternedIds> PgDb::intern_terms_and_tokens(std::span<const std::string> terms,
                                                  std::span<const std::string> tokens) {
  // Beside a transaction there is one connection to spare, the kept one.
  if (terms.empty() || tokens.empty() || txn_ || apart_ || pool_->size() < 2)
    return Db::intern_terms_and_tokens(terms, tokens);
  // The helper shares this object: every statement it may send is
  // translated first, so that it only reads the translation cache; nothing
  // else it touches is written by the calling thread meanwhile.
  for (const InternForms* forms : {&term_forms(), &token_forms()}) {
    for (const auto* texts : {&forms->insert, &forms->lookup})
      for (const std::string& text : *texts) KELNO_TRY_VOID(translated(text, true));
  }
  Result<std::optional<std::vector<std::int64_t>>> token_ids = std::optional<std::vector<std::int64_t>>{};
  std::optional<std::thread> helper =
      try_start_thread(store::start_thread, [&] { token_ids = intern_tokens(tokens); });
  if (!helper) return Db::intern_terms_and_tokens(terms, tokens);
  auto term_ids = intern_terms(terms);
  helper->join();
  if (!term_ids) return std::unexpected(std::move(term_ids).error());
  if (!token_ids) return std::unexpected(std::move(token_ids).error());
  return InternedIds{std::move(*term_ids), std::move(*token_ids)};
}

Result<std::optional<std::int64_t>> PgDb::lookup_term(std::string_view term) {
  KELNO_TRY(auto found, query_hot(kTermByHash, {digest(term)}));
  if (found.empty()) return std::nullopt;
  return found.front().integer(0);
}

Result<std::vector<std::optional<std::int64_t>>> PgDb::lookup_terms(std::span<const std::string> terms) {
  Params hashes;
  hashes.reserve(terms.size());
  for (const std::string& t : terms) hashes.push_back(digest(t));
  std::vector<const SqlValue*> keys;
  keys.reserve(hashes.size());
  for (const SqlValue& h : hashes) keys.push_back(&h);
  KELNO_TRY(auto found, query_hot_many(lookup_statements(term_forms().lookup, keys)));
  std::map<std::string, std::int64_t, std::less<>> ids;
  for (const auto& rows : found) {
    for (const Row& r : rows) {
      if (r.size() < 2) continue;
      if (auto id = r.integer(0)) ids.emplace(key_text(r.values[1]), *id);
    }
  }
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(terms.size());
  for (const SqlValue& h : hashes) {
    auto it = ids.find(key_text(h));
    out.push_back(it == ids.end() ? std::nullopt : std::optional<std::int64_t>(it->second));
  }
  return out;
}

Result<std::optional<std::string>> PgDb::lookup_term_str(std::int64_t id) {
  KELNO_TRY(auto found, query_hot(kTermById, {id}));
  if (found.empty()) return std::nullopt;
  if (auto t = found.front().text(0)) return std::string(*t);
  return std::nullopt;
}

Result<std::uint64_t> PgDb::scrub_term(std::int64_t id, std::string_view replacement) {
  static const std::string sql = std::string(kScrub) + std::string(kScrubGuards);
  KELNO_TRY(auto n, execute(sql, {id, pt(replacement), pt("\x01" "erased:%"), digest(replacement)}));
  if (n > 0) KELNO_TRY_VOID(retire_ids());
  return n;
}

Result<std::optional<std::vector<std::int64_t>>> PgDb::scrub_unreferenced_terms(std::span<const std::int64_t> ids,
                                                                                std::string_view prefix) {
  std::vector<std::int64_t> scrubbed;
  if (ids.empty()) return scrubbed;
  std::string list;
  for (std::int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  std::string sql(kScrubMany);
  sql.replace(sql.find("{ids}"), 5, list);
  sql += kScrubGuards;
  sql += " RETURNING t.id";
  KELNO_TRY(auto rows, query(sql, {pt(prefix), pt(std::string(prefix) + "%")}));
  for (const Row& r : rows) {
    if (auto id = r.integer(0)) scrubbed.push_back(*id);
  }
  std::ranges::sort(scrubbed);
  if (!scrubbed.empty()) KELNO_TRY_VOID(retire_ids());
  return scrubbed;
}

Result<void> PgDb::check_retired(const std::vector<Row>& generation) {
  const std::int64_t now = generation.empty() ? 0 : generation.front().integer(0).value_or(0);
  if (caches_current_at(now)) return {};
  const NamedIds* named = named_ids_ ? named_ids_() : nullptr;
  if (named == nullptr || !named->collecting()) return std::unexpected(ids_retired());
  KELNO_TRY(bool live, names_only_live_ids(*named));
  if (!live) return std::unexpected(ids_retired());
  return {};
}

bool PgDb::caches_current_at(std::int64_t generation) {
  if (generation == retired_generation_) return true;
  retired_generation_ = generation;
  if (on_ids_retired_) on_ids_retired_();
  return false;
}

Result<std::int64_t> PgDb::retired_generation_now() {
  KELNO_TRY(auto rows, query_hot(kRetiredGeneration, {}));
  return rows.empty() ? 0 : rows.front().integer(0).value_or(0);
}

namespace {

std::vector<std::int64_t> distinct(std::vector<std::int64_t> ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  return ids;
}

// How many of `ids` (distinct) `count_sql` counts, its "{ids}" standing for
// a list of them, in statements of at most a few thousand ids.
template <class Run>
Result<std::size_t> counted(const std::vector<std::int64_t>& ids, std::string_view count_sql, Run&& run) {
  constexpr std::size_t kPerStatement = 4096;
  std::size_t total = 0;
  for (std::size_t at = 0; at < ids.size(); at += kPerStatement) {
    std::string list;
    for (std::size_t i = at; i < ids.size() && i < at + kPerStatement; ++i)
      list += (list.empty() ? "" : ",") + std::to_string(ids[i]);
    std::string sql(count_sql);
    sql.replace(sql.find("{ids}"), 5, list);
    KELNO_TRY(auto rows, run(sql));
    total += rows.empty() ? 0 : static_cast<std::size_t>(rows.front().integer(0).value_or(0));
  }
  return total;
}

}  // namespace

Result<bool> PgDb::names_only_live_ids(const NamedIds& named) {
  // A retired term is renamed, a retired word deleted; neither id is ever
  // handed out again, so an id that still reads as it was is live.
  const std::vector<std::int64_t> terms = distinct(named.terms());
  const std::vector<std::int64_t> tokens = distinct(named.tokens());
  auto run_terms = [&](const std::string& sql) { return query(sql, {pt("\x01" "erased:%")}); };
  auto run_tokens = [&](const std::string& sql) { return query(sql, {}); };
  KELNO_TRY(auto live_terms,
            counted(terms, "SELECT count(*) FROM terms WHERE id IN ({ids}) AND term NOT LIKE ?1", run_terms));
  if (live_terms != terms.size()) return false;
  KELNO_TRY(auto live_tokens, counted(tokens, "SELECT count(*) FROM fts_vocab WHERE id IN ({ids})", run_tokens));
  return live_tokens == tokens.size();
}

Result<void> PgDb::retire_ids() {
  KELNO_TRY(auto rows, query(kRetire, {}));
  // This handle's own caches lose what it retired as the erasure ends, and
  // the counter locks it holds kept every other erasure out since its
  // reservation checked the generation.
  if (!rows.empty()) retired_generation_ = rows.front().integer(0).value_or(retired_generation_);
  return {};
}

Result<std::optional<TermList>> PgDb::terms_with_prefix(std::string_view prefix) {
  std::string pattern;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  KELNO_TRY(auto rows, query_hot(kTermsLike, {pt(pattern)}));
  TermList out;
  for (const Row& r : rows) {
    auto id = r.integer(0);
    auto term = r.text(1);
    if (id && term) out.emplace_back(*id, std::string(*term));
  }
  return out;
}

}  // namespace kelno::store::pg
