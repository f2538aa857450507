// The PostgreSQL backend keeps the write counters, the term dictionary and
// the full-text statistics on the server, since other processes share the
// schema. Writers serialise on the three `counters` rows, locked in the
// fixed order hlc, op, seq from their reservation to the end of their
// transaction.
#include "core/crypto/sha256.hpp"
#include "store/pg/pg_db.hpp"

namespace kelno::store::pg {

namespace {

constexpr std::string_view kReserve =
    "WITH locked(k) AS (SELECT name FROM counters WHERE name IN ('seq','op','hlc') ORDER BY name FOR UPDATE) "
    "UPDATE counters SET v = CASE name WHEN 'seq' THEN v + ?1 WHEN 'op' THEN v + ?2 ELSE GREATEST(v + ?3, ?4 + ?3 - "
    "1, ?5) END FROM locked WHERE name = locked.k RETURNING name, v";
constexpr std::string_view kStats = "SELECT COUNT(*), COALESCE(SUM(len),0)::bigint FROM fts_doc";
constexpr std::string_view kInternTerm =
    "INSERT INTO terms(term, term_hash) VALUES (?1, ?2) ON CONFLICT (term_hash) DO NOTHING RETURNING id";
constexpr std::string_view kTermByHash = "SELECT id FROM terms WHERE term_hash = ?1";
constexpr std::string_view kTermById = "SELECT term FROM terms WHERE id = ?1";
constexpr std::string_view kTermsLike = "SELECT id, term FROM terms WHERE term LIKE ?1 ESCAPE '\\'";
constexpr std::string_view kScrub =
    "UPDATE terms SET term = ?2, term_hash = ?4 WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM triples WHERE s=?1 OR "
    "p=?1 OR o=?1) AND NOT EXISTS (SELECT 1 FROM thread_idx WHERE session=?1) AND NOT EXISTS (SELECT 1 FROM run_idx "
    "WHERE run=?1) AND NOT EXISTS (SELECT 1 FROM grains WHERE ns=?1) AND term NOT LIKE ?3";

SqlValue digest(std::string_view text) {
  core::Sha256 h;
  h.update(text);
  const auto d = h.finish();
  return Bytes(d.begin(), d.end());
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
  KELNO_TRY(auto rows, query_hot(kReserve, {n_seq, n_op, n_hlc, clock_floor, clock_min}));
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

Result<std::optional<std::int64_t>> PgDb::lookup_term(std::string_view term) {
  KELNO_TRY(auto found, query_hot(kTermByHash, {digest(term)}));
  if (found.empty()) return std::nullopt;
  return found.front().integer(0);
}

Result<std::optional<std::string>> PgDb::lookup_term_str(std::int64_t id) {
  KELNO_TRY(auto found, query_hot(kTermById, {id}));
  if (found.empty()) return std::nullopt;
  if (auto t = found.front().text(0)) return std::string(*t);
  return std::nullopt;
}

Result<std::uint64_t> PgDb::scrub_term(std::int64_t id, std::string_view replacement) {
  return execute(kScrub, {id, pt(replacement), pt("\x01" "erased:%"), digest(replacement)});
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
