#pragma once
// Reads over what governed runs left behind: a run's own grains (matched by
// the exact text of their `run_id`), what was derived from them, which grain
// ran which node of a Workflow (execution-record links), and which runs
// produced or refined a grain. Read only; every namespace is exact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::uint64_t kMaxRunTrace = 1024;
inline constexpr std::uint64_t kMaxStepActions = 1024;
inline constexpr std::uint64_t kMaxRunsTouchingDepth = 8;
// The relation of an execution record: this prefix, then the node id.
inline constexpr std::string_view kStepActionPrefix = "mg:step_action:";

// The run's newest grains, at most min(limit, 1024), through egress for ns.
core::Result<std::vector<core::DeserializedGrain>> run_trace(Kelno& store, std::string_view ns,
                                                             std::string_view run_id, std::uint64_t limit);

// Grains derived from the run's trace (of the same limit) that are not part
// of it, in discovery order, at most limit.
core::Result<std::vector<core::DeserializedGrain>> run_yield(Kelno& store, std::string_view ns,
                                                             std::string_view run_id, std::uint64_t limit);

// (node id, address of the grain that ran it), newest first, at most
// min(limit, 1024); one node, or every node when none is given.
core::Result<std::vector<std::pair<std::string, core::Hash>>> step_actions(Kelno& store, std::string_view ns,
                                                                           const core::Hash& workflow,
                                                                           const std::optional<std::string>& node,
                                                                           std::uint64_t limit);

// Run ids that produced or refined the grain: a breadth-first walk over
// provenance both ways within ns, up to min(depth, 8) hops, then the runs
// that executed it when it is a tool definition. Each id once, in the order
// first met.
core::Result<std::vector<std::string>> runs_touching(Kelno& store, std::string_view ns, const core::Hash& hash,
                                                     std::uint64_t depth);

// Run ids of the execution records of a tool definition, newest first.
core::Result<std::vector<std::string>> runs_executing(Kelno& store, std::string_view ns, const core::Hash& hash);

}  // namespace kelno::store
