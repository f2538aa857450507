// COALESCE runs its branches in order and returns the first payload that
// holds something; later branches never run.
#include "cal/exec/derived_query.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec/read_statements.hpp"

namespace kelno::cal {
namespace {

// Tells whether a branch ends the search. Only these four payload kinds can count as empty; any
// other kind, a DESCRIBE answer for example, is a result whatever it holds.
bool has_results(const CalResultPayload& payload) {
  return std::visit(overloaded{
                        [](const payload::Grains& g) { return !g.grains.empty(); },
                        [](const payload::Exists& e) { return e.exists; },
                        [](const payload::Count& c) { return c.count > 0; },
                        [](const payload::History& h) { return !h.versions.empty(); },
                        [](const auto&) { return true; },
                    },
                    payload);
}

payload::Grains empty_grains() {
  payload::Grains out;
  out.total_available = 0;
  return out;
}

}  // namespace

CalResult<CalResultPayload> execute_coalesce(const CalExecutor& executor, const CoalesceStmt& stmt,
                                             const CalStoreFacade& facade, const CalQuery& query,
                                             std::vector<std::string>& warnings) {
  // The form without branches is a single RECALL built from the statement's own type and WHERE,
  // cut to its first grain.
  if (stmt.branches.empty()) {
    RecallStmt recall;
    recall.grain_type = stmt.grain_type;
    recall.where_clause = stmt.where_clause;
    recall.span = stmt.span;
    KELNO_TRY(CalResultPayload payload, executor.execute_recall(recall, facade, query, warnings));
    auto* grains = std::get_if<payload::Grains>(&payload);
    if (!grains) return payload;
    if (grains->grains.size() > 1) grains->grains.resize(1);
    // Set after the cut, so the total is 0 or 1 and not the number the recall found.
    grains->total_available = grains->grains.size();
    return payload;
  }
  const std::size_t n = stmt.branches.size();
  for (std::size_t i = 0; i < n; ++i) {
    const CalQuery sub = derived_query(query, *stmt.branches[i].query);
    // Goes back through the dispatcher, so the branch's own scope is checked too. A failing branch
    // ends the COALESCE; only an empty one leads on to the next.
    KELNO_TRY(CalResultPayload payload, executor.execute_statement(sub.statement, facade, sub, warnings));
    if (!has_results(payload)) continue;
    // With 3 branches and an ELSE, a hit on the first (i = 0) skips 3 - 1 + 1 = 3.
    const std::size_t skipped = n - (i + 1) + (stmt.else_branch ? 1 : 0);
    warnings.push_back("COALESCE: branch " + std::to_string(i + 1) + " returned results; short-circuited " +
                       std::to_string(skipped) + " remaining branch(es)");
    return payload;
  }
  if (stmt.else_branch) {
    // ELSE is the last resort: its payload is returned even when empty.
    const CalQuery sub = derived_query(query, **stmt.else_branch);
    return executor.execute_statement(sub.statement, facade, sub, warnings);
  }
  return empty_grains();
}

}  // namespace kelno::cal
