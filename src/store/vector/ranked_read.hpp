#pragma once
// One ranked vector read over a scope of namespaces, the statement both the
// nearest-neighbour reads and the hybrid recall's vector leg send. Where an
// approximate index covers the vectors it is asked to serve the read in
// plain distance order (a tie-breaker in ORDER BY would keep the planner off
// the index); the index yields candidates from every namespace, so a read
// that comes back short of k rows was cut by other namespaces' vectors, not
// by the scope, and is asked again of the exact scan. Either way the rows
// come back nearest first, ties by seq: what a scope holds alone decides
// their number and their order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

struct RankedQuery {
  // "SELECT <columns>, <distance> AS dist FROM ... WHERE ...": everything
  // before the ORDER BY. `seq` names the tie-breaking column.
  std::string head;
  std::string seq;
  Params params;
  // Positions of the distance and the seq in each row.
  std::size_t dist_column = 0;
  std::size_t seq_column = 0;
};

// The scope's namespace condition on the grains row `g`, its parameter (a
// single namespace) appended to `query`'s.
std::string scope_condition(RankedQuery& query, std::span<const std::int64_t> ns_ids);

// The statement the read sends: exact (ties by seq) or the index's form.
std::string ranked_sql(const RankedQuery& query, bool approximate);

// The rows, at most `k`, nearest first.
core::Result<std::vector<Row>> ranked_rows(Kelno& store, const RankedQuery& query, std::uint64_t k);

}  // namespace kelno::store
