// UNION, INTERSECT and EXCEPT combine the operands' grain lists by address;
// a grain keeps the members of the operand that first supplied it.
#include <unordered_set>

#include "cal/exec/derived_query.hpp"
#include "cal/exec/executor.hpp"
#include "cal/exec/read_statements.hpp"

namespace kelno::cal {
namespace {

// Copies the hash texts, so the set stays valid while combine moves or erases the grains it came
// from.
std::unordered_set<std::string> addresses(const std::vector<CalGrainResult>& grains) {
  std::unordered_set<std::string> out;
  for (const auto& g : grains) out.insert(g.hash);
  return out;
}

// Folds one more operand into result in place. Surviving grains keep their order and UNION appends
// newcomers at the end: [a, b] with [b, c] gives [a, b, c], where b is the one already held.
void combine(std::vector<CalGrainResult>& result, std::vector<CalGrainResult> later, SetOperator op) {
  switch (op) {
    case SetOperator::Union: {
      const auto seen = addresses(result);
      for (auto& g : later) {
        if (!seen.contains(g.hash)) result.push_back(std::move(g));
      }
      return;
    }
    case SetOperator::Intersect: {
      const auto other = addresses(later);
      std::erase_if(result, [&](const CalGrainResult& g) { return !other.contains(g.hash); });
      return;
    }
    case SetOperator::Except: {
      const auto other = addresses(later);
      std::erase_if(result, [&](const CalGrainResult& g) { return other.contains(g.hash); });
      return;
    }
  }
}

}  // namespace

// Works left to right, so A EXCEPT B EXCEPT C removes B's addresses first, then C's from what
// remains.
CalResult<CalResultPayload> execute_set_op(const CalExecutor& executor, const SetOpStmt& stmt,
                                           const CalStoreFacade& facade, const CalQuery& query,
                                           std::vector<std::string>& warnings) {
  std::vector<CalGrainResult> result;
  for (std::size_t i = 0; i < stmt.operands.size(); ++i) {
    const CalQuery sub = derived_query(query, stmt.operands[i]);
    KELNO_TRY(CalResultPayload payload, executor.execute_statement(sub.statement, facade, sub, warnings));
    std::vector<CalGrainResult> grains = extract_grains(std::move(payload));
    // The first operand seeds the result directly; intersecting it with the still empty list would
    // lose every grain.
    if (i == 0) result = std::move(grains);
    else combine(result, std::move(grains), stmt.op);
  }
  payload::Grains out;
  // Has to be read before the move below, which takes the grains out of result.
  out.total_available = result.size();
  out.grains = std::move(result);
  return out;
}

}  // namespace kelno::cal
