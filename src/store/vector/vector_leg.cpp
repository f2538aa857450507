#include "store/vector/vector_leg.hpp"

#include <limits>
#include <string>

#include "store/kelno.hpp"
#include "store/sql_limit.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/vector_sql.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

std::vector<std::int64_t> sql_leg(Kelno& store, std::span<const std::int64_t> ns_ids, const std::string& text,
                                  std::size_t depth, bool include_superseded) {
  Result<std::vector<Row>> rows;
  if (ns_ids.size() == 1) {
    const std::string_view sql = include_superseded
                                     ? "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
                                       "             WHERE g.ns = ?1\n"
                                       "             ORDER BY vector_distance_cos(e.vec, vector32(?2)), e.seq LIMIT ?3"
                                     : "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
                                       "             WHERE g.ns = ?1 AND g.svt IS NULL\n"
                                       "             ORDER BY vector_distance_cos(e.vec, vector32(?2)), e.seq LIMIT ?3";
    rows = store.db().query(sql, {ns_ids.front(), text, sql_limit(depth)});
  } else {
    const std::string sql = "SELECT e.seq FROM embeddings e JOIN grains g ON g.seq = e.seq\n"
                            "             WHERE g.ns IN (" + seq_csv(ns_ids) + ")" +
                            (include_superseded ? "" : " AND g.svt IS NULL") +
                            "\n             ORDER BY vector_distance_cos(e.vec, vector32(?1)), e.seq LIMIT ?2";
    rows = store.db().query(sql, {text, sql_limit(depth)});
  }
  std::vector<std::int64_t> out;
  if (!rows) return out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    if (auto v = r.integer(0)) out.push_back(*v);
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> vector_leg_seqs(Kelno& store, std::span<const std::int64_t> ns_ids,
                                          std::span<const float> query, std::size_t depth, bool include_superseded,
                                          const LegBeside* beside) {
  bool wanted = true;
  const std::function<void()> side = [&] { wanted = (*beside)(); };
  auto run_side = [&] {
    if (beside != nullptr) side();
    return wanted;
  };
  if (ns_ids.empty()) {
    run_side();
    return {};
  }
  // The statement reads the vector back from its text: the matrix scans
  // exactly what the statement would.
  const std::string text = vec_to_json(query);
  if (VectorMatrix* matrix = synced_vector_matrix(store)) {
    auto parsed = parse_vector_text(text);
    if (parsed && parsed->size() == matrix->dim()) {
      const MatrixFilter filter{ns_ids, std::nullopt, std::nullopt, include_superseded};
      const auto hits =
          matrix->nearest(*parsed, filter, depth, vector_scan_pool(store, *matrix), beside != nullptr ? &side : nullptr);
      std::vector<std::int64_t> out;
      if (!wanted) return out;
      for (const MatrixHit& hit : hits) out.push_back(matrix->seq(hit.row));
      return out;
    }
  }
  if (!run_side()) return {};
  return sql_leg(store, ns_ids, text, depth, include_superseded);
}

std::vector<std::int64_t> vector_leg_statement(Kelno& store, std::span<const std::int64_t> ns_ids,
                                               std::span<const float> query, std::size_t depth,
                                               bool include_superseded) {
  if (ns_ids.empty()) return {};
  return sql_leg(store, ns_ids, vec_to_json(query), depth, include_superseded);
}

}  // namespace kelno::store
