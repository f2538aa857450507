/*
 * Answers nearest-neighbour queries by resolving scope, subject and relation names to ids and then
 * ranking the stored vectors. nearest_scoped tries the in-memory matrix first and falls back to an
 * SQL statement; both paths report similarity as 1 minus the distance. The entry points that take
 * floats or plain text convert their input to the stored text form and pass it on to
 * nearest_scoped. The recall check asks the same queries twice, the second time with the exact
 * scan switched on, and measures how far the answers overlap.
 */
#include "store/vector/nearest.hpp"

#include <limits>
#include <unordered_set>

#include "store/kelno.hpp"
#include "store/sql_limit.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/vector/ranked_read.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/vector_sql.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

// The scope's current grains nearest to the vector, as one ranked read.
RankedQuery nearest_query(Kelno& store, std::span<const std::int64_t> ns_ids, std::optional<std::int64_t> s,
                          std::optional<std::int64_t> p, std::string_view vector_text) {
  RankedQuery q;
  q.seq = "g.seq";
  // These indexes follow the SELECT list below (hash 0, dist 1, seq 2). ranked_rows sorts by them,
  // so a change to the list must change them too.
  q.dist_column = 1;
  q.seq_column = 2;
  // Each parameter's number is the size of q.params just after its push, so a push and the text
  // naming it must stay together. With one namespace id and both filters, the namespace is ?1, the
  // vector ?2, s ?3 and p ?4. With several namespace ids none is bound, and the vector becomes ?1.
  const std::string where = scope_condition(q, ns_ids);
  q.params.emplace_back(std::string(vector_text));
  const std::string vector = "?" + std::to_string(q.params.size());
  // The head ends before ORDER BY and LIMIT so that ranked_sql can add either ordering, and the
  // filters below can still be appended.
  q.head = "SELECT g.hash, vector_distance_cos(e.vec, vector32(" + vector + ")) AS dist, g.seq FROM embeddings e "
           "JOIN grains g ON g.seq = e.seq WHERE " + where + " AND g.svt IS NULL" +
           declared_width_filter(store, "e.vec");
  if (s) {
    q.params.emplace_back(*s);
    q.head += " AND g.s = ?" + std::to_string(q.params.size());
  }
  if (p) {
    q.params.emplace_back(*p);
    q.head += " AND g.p = ?" + std::to_string(q.params.size());
  }
  return q;
}

namespace {

Result<void> check_query_vector(Kelno& store, std::span<const float> vector) {
  // Needed apart from the width check, which lets any width through when the store declares none.
  if (vector.empty()) return std::unexpected(KelnoError::validation("embedding vector must be non-empty"));
  return check_declared_width(store, vector.size());
}

// An empty s or p means that no such filter was asked for. An unknown name never gets this far,
// because resolve_scope then returns no Resolved at all.
struct Resolved {
  std::vector<std::int64_t> ns_ids;
  std::optional<std::int64_t> s;
  std::optional<std::int64_t> p;
};

// None when a name is unknown: the answer is empty without a statement.
Result<std::optional<Resolved>> resolve_scope(Kelno& store, std::string_view scope,
                                              const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation) {
  Resolved r;
  KELNO_TRY(r.ns_ids, store.ns_param_ids(scope));
  // Returning here keeps an empty id list from reaching scope_condition, which would write it as
  // an IN list with no members.
  if (r.ns_ids.empty()) return std::optional<Resolved>{};
  if (subject) {
    KELNO_TRY(r.s, store.term_lookup(*subject));
    if (!r.s) return std::optional<Resolved>{};
  }
  if (relation) {
    KELNO_TRY(r.p, store.term_lookup(*relation));
    if (!r.p) return std::optional<Resolved>{};
  }
  return std::optional<Resolved>(std::move(r));
}

Result<std::vector<VectorHit>> statement_scan(Kelno& store, const Resolved& r, std::string_view vector_text,
                                              std::uint64_t k) {
  std::vector<VectorHit> hits;
  KELNO_TRY(const auto rows, ranked_rows(store, nearest_query(store, r.ns_ids, r.s, r.p, vector_text), k));

  hits.reserve(rows.size());
  for (const Row& row : rows) {
    auto bytes = row.blob(0);
    // Rows without a usable 32-byte address are dropped after the LIMIT has been applied, so fewer
    // than k hits can come back.
    if (!bytes || bytes->size() != 32) continue;
    auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
    if (!hash) continue;
    // The distance may arrive as a real or as an integer: an integer 0 gives similarity 1. If
    // neither can be read, the default of 1.0 gives similarity 0.
    double distance = 1.0;
    if (auto r = row.real(1)) {
      distance = *r;
    } else if (auto n = row.integer(1)) {
      distance = static_cast<double>(*n);
    }
    hits.push_back({*hash, static_cast<float>(1.0 - distance)});
  }
  return hits;
}

}  // namespace

Result<std::vector<VectorHit>> nearest_scoped(Kelno& store, std::string_view scope,
                                              const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation,
                                              std::string_view vector_text, std::uint64_t k) {
  KELNO_TRY(const auto resolved, resolve_scope(store, scope, subject, relation));
  if (!resolved) return std::vector<VectorHit>{};
  const auto& ns_ids = resolved->ns_ids;
  const auto& s = resolved->s;
  const auto& p = resolved->p;
  std::vector<VectorHit> hits;
  if (VectorMatrix* matrix = synced_vector_matrix(store)) {
    auto query = parse_vector_text(vector_text);
    // A query that does not parse, or whose width differs from the matrix's, falls through to the
    // statement, so the database decides how to answer it.
    if (query && query->size() == matrix->dim()) {
      const MatrixFilter filter{ns_ids, s, p, false};
      const auto found = matrix->nearest(*query, filter, static_cast<std::size_t>(k), vector_scan_pool(store, *matrix));
      hits.reserve(found.size());
      for (const MatrixHit& hit : found) {
        // A hit without a distance counts as distance 1.0, hence similarity 0, as in
        // statement_scan. The matrix's order is kept.
        hits.push_back({core::Hash(matrix->hash(hit.row)), static_cast<float>(1.0 - hit.distance.value_or(1.0))});
      }
      return hits;
    }
  }

  return statement_scan(store, *resolved, vector_text, k);
}

Result<std::vector<VectorHit>> nearest_scoped_statement(Kelno& store, std::string_view scope,
                                                        const std::optional<std::string>& subject,
                                                        const std::optional<std::string>& relation,
                                                        std::string_view vector_text, std::uint64_t k) {
  KELNO_TRY(const auto resolved, resolve_scope(store, scope, subject, relation));
  if (!resolved) return std::vector<VectorHit>{};
  return statement_scan(store, *resolved, vector_text, k);
}

Result<std::vector<VectorHit>> nearest_vector(Kelno& store, std::string_view scope,
                                              const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation,
                                              std::span<const float> vector, std::uint64_t k) {
  // nearest_scoped does not compare the query with the declared width, so it has to happen before
  // the vector becomes text.
  KELNO_TRY_VOID(check_query_vector(store, vector));
  return nearest_scoped(store, scope, subject, relation, vec_to_json(vector), k);
}

Result<std::vector<VectorHit>> nearest_semantic(Kelno& store, std::string_view scope,
                                                const std::optional<std::string>& subject,
                                                const std::optional<std::string>& relation,
                                                std::string_view text, std::uint64_t k) {
  // With no embedder the text cannot become a vector, so the caller gets an error and not an empty
  // answer that would look like "no matches".
  if (!store.embedder()) {
    return std::unexpected(KelnoError::validation(
        "semantic nearest-neighbour search requires an installed embedder; none is installed"));
  }
  KELNO_TRY(const Vector vector, store.embedder()->embed_as(text, false));
  return nearest_scoped(store, scope, subject, relation, vec_to_json(vector), k);
}

// Recall is the share of exact hits that the first pass also returned, summed over the queries.
// Two queries with five exact hits each make a total of 10; if nine of them were found, recall is
// 0.9.
Result<VectorRecallReport> vector_recall_check(Kelno& store, std::string_view scope,
                                               std::span<const Vector> queries, std::uint64_t k) {
  if (k == 0) return std::unexpected(KelnoError::validation("recall@k needs k >= 1"));
  if (queries.empty()) return std::unexpected(KelnoError::validation("recall@k needs at least one query vector"));
  for (const Vector& q : queries) KELNO_TRY_VOID(check_query_vector(store, q));
  Db& db = store.db();
  VectorRecallReport report;
  report.k = k;
  KELNO_TRY(report.ef_search, db.ann_ef_search());
  KELNO_TRY(report.index, db.ann_index_name());
  // Without an approximate index there is nothing to compare, so recall is 1 by definition. No
  // query runs, and report.queries stays 0.
  if (!report.index) {
    report.recall = 1.0F;
    return report;
  }
  report.queries = queries.size();

  // This pass must finish before the exact scan is switched on, or both passes would be asked the
  // same way.
  std::vector<std::vector<VectorHit>> approximate;
  for (const Vector& q : queries) {
    KELNO_TRY(auto hits, nearest_vector(store, scope, std::nullopt, std::nullopt, q, k));
    approximate.push_back(std::move(hits));
  }
  KELNO_TRY_VOID(db.set_exact_vector_scan(true));
  Result<std::vector<std::vector<VectorHit>>> exact = std::vector<std::vector<VectorHit>>{};
  for (const Vector& q : queries) {
    auto hits = nearest_vector(store, scope, std::nullopt, std::nullopt, q, k);
    // The error is stored, not returned at once, because leaving here would keep the exact scan
    // switched on for later reads. It is returned after the switch has been reset.
    if (!hits) {
      exact = std::unexpected(hits.error());
      break;
    }
    exact->push_back(std::move(*hits));
  }
  KELNO_TRY_VOID(db.set_exact_vector_scan(false));
  if (!exact) return std::unexpected(exact.error());

  std::uint64_t total = 0;
  std::uint64_t found = 0;
  for (std::size_t i = 0; i < std::min(approximate.size(), exact->size()); ++i) {
    std::unordered_set<core::Hash> truth;
    for (const VectorHit& h : (*exact)[i]) truth.insert(h.hash);
    // Counts the hits that exist, not k per query: a scope with three grains adds 3 even when k is
    // 10, so small scopes do not lower the result.
    total += (*exact)[i].size();
    for (const VectorHit& h : approximate[i]) found += truth.count(h.hash);
  }
  // If the exact scan found nothing, recall stays unset, which also avoids dividing by zero.
  if (total > 0) report.recall = static_cast<float>(found) / static_cast<float>(total);
  return report;
}

}  // namespace kelno::store
