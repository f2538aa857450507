#pragma once
// LET bindings: each runs its sub-statement before the main statement and
// binds a list of texts (subjects, objects or hashes of the grains it
// returned) that a later WHERE IN may name. A binding sees the lists of the
// bindings before it, never its own or later ones.
#include <string>
#include <vector>

#include "cal/ast/query.hpp"
#include "cal/exec/facade.hpp"
#include "cal/exec/residual.hpp"

namespace kelno::cal {

class CalExecutor;

inline constexpr std::size_t kMaxLetBindings = 5;
inline constexpr std::size_t kMaxLetGrains = 1000;

// Binding name -> bound texts, for the query's binding values.
CalResult<BindingValues> evaluate_let_bindings(const CalExecutor& executor, const CalStoreFacade& facade,
                                               const CalQuery& query, std::vector<std::string>& warnings);

}  // namespace kelno::cal
