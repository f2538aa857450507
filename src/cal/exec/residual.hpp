#pragma once
// WHERE planning for RECALL-like statements: the share of a WHERE tree that
// is written into the recall parameters (pushdown) and the share checked on
// every grain after the recall (residual), with the validation of residual
// leaves before any store work.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/condition.hpp"
#include "cal/ast/grain_type_name.hpp"
#include "cal/exec/config.hpp"
#include "cal/exec/store_types.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {

using BindingValues = std::map<std::string, std::vector<std::string>>;

// Writes the pushdown share of `condition` into `params`. The configured
// namespace and user id win over WHERE equalities on those fields.
CalResult<void> apply_where_clause(const Condition& condition, RecallParams& params,
                                   std::vector<std::string>& warnings, const BindingValues& bindings,
                                   const CalExecutorConfig& config);

// The residual condition, or none when pushdown serves the whole tree.
CalResult<std::optional<Condition>> plan_residual_where(const Condition& condition,
                                                        GrainTypePlural grain_type,
                                                        std::vector<std::string>& warnings);

CalResult<void> validate_residual_leaf(const Condition& leaf, GrainTypePlural grain_type,
                                       const std::optional<std::string>& context,
                                       std::vector<std::string>& warnings);
CalResult<void> validate_residual_subtree(const Condition& condition, GrainTypePlural grain_type,
                                          const std::optional<std::string>& context,
                                          std::vector<std::string>& warnings);

// The distinct field names of a tree, in first-seen order.
void collect_filter_names(const Condition& condition, std::vector<std::string>& names);

// The per-grain checks for the pushed-down constraints that the facade's
// recall does not apply itself (see RecallPushdown), as one conjunction, or
// none when nothing is left unapplied.
std::optional<Condition> unapplied_pushdown(const RecallParams& params, const RecallPushdown& applied);

// The content/summary CONTAINS leaves of the top-level AND chain that did
// not become the free-text query (another text had set it first); they are
// checked per grain instead of being lost.
std::optional<Condition> unapplied_text_contains(const Condition& where, const RecallParams& params);

// `a AND b` where either may be absent.
std::optional<Condition> and_conditions(std::optional<Condition> a, std::optional<Condition> b);

}  // namespace kelno::cal
