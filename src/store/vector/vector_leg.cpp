/*
 * Answers a nearest-vector query over a namespace set with grain seqs, from the in-memory matrix
 * where it can and from an SQL statement otherwise. The query vector is turned into text first,
 * and both routes read that same text back. Work handed in through `beside` runs before the
 * statement or alongside the matrix scan, and its answer decides whether the leg's result is still
 * wanted.
 */
#include "store/vector/vector_leg.hpp"

#include <limits>
#include <string>

#include "store/kelno.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/vector/ranked_read.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/vector_sql.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

std::vector<std::int64_t> sql_leg(Kelno& store, std::span<const std::int64_t> ns_ids, const std::string& text,
                                  std::size_t depth, bool include_superseded) {
  // A failed read leaves `rows` empty and the leg with it, so the caller cannot tell an error from
  // no match.
  auto rows = ranked_rows(store, vector_leg_query(store, ns_ids, text, include_superseded), depth);
  std::vector<std::int64_t> out;
  if (!rows) return out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    if (auto v = r.integer(0)) out.push_back(*v);
  }
  return out;
}

}  // namespace

RankedQuery vector_leg_query(Kelno& store, std::span<const std::int64_t> ns_ids, const std::string& text,
                             bool include_superseded) {
  RankedQuery q;
  q.seq = "e.seq";
  q.dist_column = 1;
  q.seq_column = 0;
  const std::string where = scope_condition(q, ns_ids);
  q.params.emplace_back(text);
  // The placeholder number is the parameter count just after the text was bound: with two
  // parameters already there, the text is ?3. Binding anything between these two statements would
  // point it at the wrong value.
  q.head = "SELECT e.seq, vector_distance_cos(e.vec, vector32(?" + std::to_string(q.params.size()) +
           ")) AS dist FROM embeddings e JOIN grains g ON g.seq = e.seq WHERE " + where +
           (include_superseded ? "" : " AND g.svt IS NULL") + declared_width_filter(store, "e.vec");
  return q;
}

std::vector<std::int64_t> vector_leg_seqs(Kelno& store, std::span<const std::int64_t> ns_ids,
                                          std::span<const float> query, std::size_t depth, bool include_superseded,
                                          const LegBeside* beside) {
  bool wanted = true;
  // Dereferences `beside` when called, so both callers test it for null first.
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
    // A query of another width falls through to the statement; the side work has not run yet at
    // that point, so it still runs once.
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
