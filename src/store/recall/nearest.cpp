/*
 * Ranks stored embeddings by cosine distance to a query vector inside one SQL statement and turns
 * each distance into a similarity. nearest_semantic only makes the vector from text and hands it
 * to nearest_scoped, which resolves names to ids, assembles the statement and reads the rows.
 * Placeholder numbers are worked out while the statement grows, so the text and the parameters
 * must be extended in step.
 */
#include "store/recall/nearest.hpp"

#include <algorithm>
#include <limits>

#include "store/kelno.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

core::Result<std::vector<NearestHit>> nearest_scoped(Kelno& store, std::string_view scope,
                                                     const std::optional<std::string>& subject,
                                                     const std::optional<std::string>& relation,
                                                     const std::string& vector_text, std::uint64_t k) {
  std::vector<NearestHit> hits;
  KELNO_TRY(auto ids, store.ns_param_ids(scope));
  if (ids.empty()) return hits;
  std::optional<std::int64_t> s;
  std::optional<std::int64_t> p;
  if (subject) {
    KELNO_TRY(s, store.term_lookup(*subject));
    // A subject without a term id matches no grain. Leaving the filter out instead would answer
    // with other subjects' neighbours; the relation below is treated alike.
    if (!s) return hits;
  }
  if (relation) {
    KELNO_TRY(p, store.term_lookup(*relation));
    if (!p) return hits;
  }
  // A single namespace is bound as ?1 and moves the vector to ?2. Several are written into the
  // text as integers, which leaves ?1 to the vector.
  const bool one = ids.size() == 1;
  Params params;
  std::string sql = "SELECT g.hash, vector_distance_cos(e.vec, vector32(?" + std::string(one ? "2" : "1") +
                    ")) AS dist FROM embeddings e JOIN grains g ON g.seq = e.seq WHERE g.ns " +
                    (one ? std::string("= ?1") : "IN (" + seq_csv(ids) + ")") + " AND g.svt IS NULL";
  if (one) params.emplace_back(ids.front());
  params.emplace_back(vector_text);
  // Gives the number of the parameter about to be added, so it must be called before the matching
  // emplace_back. With one namespace, a subject and a relation, these become ?3 and ?4 and the
  // limit ?5; with several namespaces and no filter the limit is ?2.
  auto next = [&] { return "?" + std::to_string(params.size() + 1); };
  if (s) {
    sql += " AND g.s = " + next();
    params.emplace_back(*s);
  }
  if (p) {
    sql += " AND g.p = " + next();
    params.emplace_back(*p);
  }
  sql += " ORDER BY dist LIMIT " + next();
  params.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(k, std::numeric_limits<std::int64_t>::max())));
  KELNO_TRY(auto rows, store.db().query(sql, std::move(params)));
  for (const Row& row : rows) {
    auto bytes = row.blob(0);
    // A row without a usable 32-byte hash is passed over after the LIMIT has been applied, so
    // fewer than k hits can come back.
    if (!bytes || bytes->size() != 32) continue;
    auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
    if (!hash) continue;
    // A distance that reads neither as a real nor as an integer stays 1.0, which gives a
    // similarity of 0.
    double distance = 1.0;
    if (auto real = row.real(1)) distance = *real;
    else if (auto integer = row.integer(1)) distance = static_cast<double>(*integer);
    hits.emplace_back(*hash, static_cast<float>(1.0 - distance));
  }
  return hits;
}

core::Result<std::vector<NearestHit>> nearest_semantic(Kelno& store, std::string_view scope,
                                                       const std::optional<std::string>& subject,
                                                       const std::optional<std::string>& relation,
                                                       std::string_view text, std::uint64_t k) {
  EmbedBackend* embedder = store.embedder().get();
  if (embedder == nullptr) {
    return std::unexpected(core::KelnoError::validation(
        "semantic nearest-neighbour search requires an installed embedder; none is installed"));
  }
  KELNO_TRY(auto vector, embedder->embed_as(text, false));
  return nearest_scoped(store, scope, subject, relation, vec_to_json(vector), k);
}

}  // namespace kelno::store
