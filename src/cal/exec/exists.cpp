// EXISTS reads as little as it can: one grain when the facade applies the
// whole condition, the scan window when a residual must be checked per
// grain, and no scan at all for a hash equality.
#include "cal/exec/executor.hpp"
#include "cal/exec/hits.hpp"
#include "cal/exec/read_statements.hpp"
#include "cal/exec/where_eval.hpp"

namespace kelno::cal {

// Matches only when the whole condition is this one comparison; a hash test joined to another by
// AND gives null and takes the scanning road. The pointer refers into the condition and lives no
// longer than it.
const std::string* hash_equality(const Condition& c) {
  const auto* cmp = std::get_if<ComparisonCond>(&c.node);
  if (!cmp || cmp->field != "hash" || cmp->comparator != Comparator::Eq) return nullptr;
  const auto* h = std::get_if<HashValue>(&cmp->value.node);
  return h ? &h->value : nullptr;
}

// Call this after the WHERE clause has filled params: the configured namespace and user overwrite
// what the query asked for, and the namespace list is cleared so that the single name stands
// alone. Filters the facade cannot apply are worked out from the final params and joined to the
// residual.
std::optional<Condition> confine_recall(const CalExecutor& executor, const CalStoreFacade& facade,
                                        RecallParams& params, std::optional<Condition> residual) {
  const auto& config = executor.config();
  if (config.namespace_name) {
    params.namespace_name = config.namespace_name;
    params.namespaces.reset();
  }
  if (config.user_id) params.user_id = config.user_id;
  return and_conditions(std::move(residual), unapplied_pushdown(params, facade.recall_pushdown()));
}

CalResult<CalResultPayload> execute_exists(const CalExecutor& executor, const ExistsStmt& stmt,
                                           const CalStoreFacade& facade, const CalQuery& query,
                                           std::vector<std::string>& warnings) {
  RecallParams params;
  if (stmt.grain_type != GrainTypePlural::All) {
    // The cast relies on both enums giving a kind the same number; All has no single counterpart,
    // so the type stays unset for it.
    params.grain_type = static_cast<core::GrainType>(static_cast<std::uint8_t>(stmt.grain_type));
  }
  if (stmt.about) params.query = stmt.about->text;
  std::optional<Condition> residual;
  std::uint64_t limit = 1;
  if (stmt.where_clause) {
    const Condition& where = stmt.where_clause->condition;
    KELNO_TRY_VOID(executor.apply_where_clause(where, params, warnings, query.let_values));
    if (const std::string* text = hash_equality(where)) {
      auto hash = core::Hash::from_hex(*text);
      // Malformed hex is refused before the store is asked.
      if (!hash) return std::unexpected(CalError(CalErrorKind::InvalidHash, {*text}, stmt.span));
      auto found = facade.exists(*hash);
      if (!found) return std::unexpected(map_store_err(found.error(), stmt.span));
      // Echoes the hash as the query wrote it, found or not; the scanning road reports the
      // matching grain's own hash, or an empty string.
      return payload::Exists{*found, *text};
    }
    KELNO_TRY(residual, plan_residual_where(where, stmt.grain_type, warnings));
  }
  residual = confine_recall(executor, facade, params, std::move(residual));
  // With a residual, one grain is not enough: the first candidate may fail the check while the
  // second passes.
  if (residual) limit = executor.scan_window(facade);
  params.limit = limit;
  auto hits = facade.recall(params);
  if (!hits) return std::unexpected(map_store_err(hits.error(), stmt.span));
  if (!residual) {
    if (hits->empty()) return payload::Exists{false, ""};
    return payload::Exists{true, hits->front().grain.hash.to_hex()};
  }
  for (const auto& g : hits_to_grain_results(*hits)) {
    // A grain counts only if its truth compares equal to true, and the first such grain ends the
    // search.
    if (grain_condition_truth(g, *residual) == true) return payload::Exists{true, g.hash};
  }
  return payload::Exists{false, ""};
}

}  // namespace kelno::cal
