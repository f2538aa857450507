/*
 * Completes ranked SQL statements from a prepared head and runs them. ranked_rows asks the
 * approximate index first where one serves reads, and asks again with the exact ordering if too
 * few rows return.
 */
#include "store/vector/ranked_read.hpp"

#include <algorithm>

#include "store/kelno.hpp"
#include "store/sql_limit.hpp"

namespace kelno::store {
namespace {

double distance_of(const Row& row, std::size_t i) {
  if (auto r = row.real(i)) return *r;
  if (auto n = row.integer(i)) return static_cast<double>(*n);
  return 1.0;
}

}  // namespace

// A single id is bound as a parameter while several are written into the text, so params grows by
// one or not at all. Callers must number later parameters from its size.
std::string scope_condition(RankedQuery& query, std::span<const std::int64_t> ns_ids) {
  if (ns_ids.size() != 1) return "g.ns IN (" + seq_csv(ns_ids) + ")";
  query.params.emplace_back(ns_ids.front());
  return "g.ns = ?" + std::to_string(query.params.size());
}

std::string ranked_sql(const RankedQuery& query, bool approximate) {
  // The limit takes the number after the query's own parameters, so ranked_rows must push it last:
  // after four parameters it is ?5.
  const std::string limit = " LIMIT ?" + std::to_string(query.params.size() + 1);
  if (approximate) return query.head + " ORDER BY dist" + limit;
  return query.head + " ORDER BY dist, " + query.seq + limit;
}

Result<std::vector<Row>> ranked_rows(Kelno& store, const RankedQuery& query, std::uint64_t k) {
  Db& db = store.db();
  auto ask = [&](bool approximate) {
    // Copied because ask may run twice and each run hands its list over to the database call.
    Params params = query.params;
    params.emplace_back(sql_limit(k));
    return db.query(ranked_sql(query, approximate), std::move(params));
  };
  KELNO_TRY(const bool indexed, db.ann_serves_reads());
  if (indexed) {
    KELNO_TRY(auto rows, ask(true));
    // A short answer may mean that the index missed matching rows or that fewer than k exist; the
    // exact read below settles it.
    if (rows.size() >= k) {
      // The index's order among equal distances is its own.
      std::ranges::stable_sort(rows, [&](const Row& a, const Row& b) {
        const double da = distance_of(a, query.dist_column);
        const double dbv = distance_of(b, query.dist_column);
        if (da != dbv) return da < dbv;
        return a.integer(query.seq_column).value_or(0) < b.integer(query.seq_column).value_or(0);
      });
      return rows;
    }
  }
  return ask(false);
}

}  // namespace kelno::store
