/*
 * Runs the LET sub-statements in written order and collects texts from the grains they return. The
 * scope grows by one binding per round and is handed to the next sub-statement, so order decides
 * which names are visible. The first failing sub-statement ends the evaluation and its error is
 * returned in place of a partial scope.
 */
#include "cal/exec/let_scope.hpp"

#include "cal/exec/executor.hpp"

namespace kelno::cal {
namespace {

// Grains whose subject or object is absent or not a string are skipped, so the list can be shorter
// than the grains. Duplicates are kept.
void project(const std::vector<CalGrainResult>& grains, Extractor extractor, std::vector<std::string>& out) {
  for (const auto& g : grains) {
    if (extractor == Extractor::Hashes) {
      out.push_back(g.hash);
      continue;
    }
    if (!g.fields.is_object()) continue;
    auto it = g.fields.find(extractor == Extractor::Subjects ? "subject" : "object");
    if (it != g.fields.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
}

}  // namespace

CalResult<BindingValues> evaluate_let_bindings(const CalExecutor& executor, const CalStoreFacade& facade,
                                               const CalQuery& query, std::vector<std::string>& warnings) {
  const auto& bindings = query.let_bindings;
  // Exceeding the limit implies a non-empty list, which makes front() valid for the span.
  if (bindings.size() > kMaxLetBindings) {
    return std::unexpected(CalError(CalErrorKind::TooManyLetBindings,
                                    {std::to_string(bindings.size()), std::to_string(kMaxLetBindings)},
                                    bindings.front().span));
  }
  BindingValues scope;
  for (const auto& binding : bindings) {
    if (scope.contains(binding.name)) {
      return std::unexpected(CalError(CalErrorKind::DuplicateParameter, {binding.name}, binding.span));
    }
    // Nothing but the scope and version accompanies the statement, so the outer query's pipeline
    // and WITH options do not affect it.
    CalQuery sub{*binding.statement, {}, {}, std::nullopt, {}, {}, scope, {}, query.version};
    KELNO_TRY(CalResultPayload payload, executor.execute_statement(sub.statement, facade, sub, warnings));
    std::vector<CalGrainResult> grains = extract_grains(std::move(payload));
    // The cap counts grains before projection: of 1200 grains the first 1000 are projected, even
    // if some yield no text.
    if (grains.size() > kMaxLetGrains) {
      warnings.push_back("LET $" + binding.name + " produced " + std::to_string(grains.size()) +
                         " grains (capped to " + std::to_string(kMaxLetGrains) + ")");
      grains.resize(kMaxLetGrains);
    }
    std::vector<std::string> values;
    project(grains, binding.extractor, values);
    scope.emplace(binding.name, std::move(values));
  }
  return scope;
}

}  // namespace kelno::cal
