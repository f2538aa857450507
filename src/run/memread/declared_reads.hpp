#pragma once
// The memory reads a plan declares in its `reads` field, one per node,
// validated strictly and normalised at manifest resolution: defaults filled
// in, instants in epoch milliseconds, relation lists split. The normalised
// declaration alone says exactly what the read will do.
//
//   op         further keys
//   entity_at  subject|subject_from, relation, at|at_from, axis
//   related    start|start_from, relations, direction, depth, limit
//   recall     subject|subject_from, relation, k, at|at_from, axis
//   query      name, params, params_from
// and for every op: ns (the run's namespace or a dotted descendant), into.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cal/ast/value.hpp"
#include "core/json/json_value.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/run_error.hpp"

namespace kelno::run::memread {

using Reads = std::map<std::string, core::Json>;  // node id -> normalised declaration
using Refusal = std::string;

// An absent or null `reads` declares nothing.
run_core::RunResult<Reads> parse_reads(const core::Json* reads, const run_core::PlanGraph& plan,
                                       std::string_view run_ns);

std::expected<std::string, Refusal> required_str(const core::Json& decl, std::string_view key);
std::expected<std::string, Refusal> pointer(const core::Json& decl, std::string_view key);
std::expected<std::uint64_t, Refusal> bounded(const core::Json& decl, std::string_view key, std::uint64_t fallback,
                                              std::uint64_t max);
// A string, finite number, boolean, or a list of those.
bool is_param_literal(const core::Json& value);
std::optional<cal::Value> param_value(const core::Json& value);
// An instant: an integer of epoch milliseconds or an ISO-8601 text.
std::expected<std::int64_t, Refusal> at_ms(const core::Json& value);
// `key` or `key_from`, exactly one, copied into `out`.
std::expected<void, Refusal> operand(const core::Json& decl, std::string_view key, core::Json& out);
// `at` or `at_from` with its axis; false when neither was given.
std::expected<bool, Refusal> instant(const core::Json& decl, core::Json& out);
// `ns` is the run's namespace or one of its dotted descendants.
bool in_run_scope(std::string_view run_ns, std::string_view ns);

}  // namespace kelno::run::memread
