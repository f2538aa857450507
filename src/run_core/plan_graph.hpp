#pragma once
// The validated, position-indexed form of a Workflow grain: what the step
// machine runs. A node is named by its position in `nodes`, an edge by its
// position in `edges`; both follow the Workflow's own lists, so one grain
// always gives the same indices.
//
// Invariants of every built graph:
// - `nodes` is not empty; ids are distinct, 1..256 bytes, not blank, free of
//   control characters;
// - every edge end is a node index; every per-node table has one entry per
//   node and `back_edge` one per edge;
// - every node is reachable from node 0, whatever the conditions;
// - every component holding a cycle has an edge inside it declaring
//   max_cycles;
// - every condition parsed; every bindings/retries key names a node.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grain/workflow.hpp"
#include "run_core/cond/cond.hpp"
#include "run_core/run_error.hpp"

namespace kelno::run_core {

struct PlanEdge {
  std::optional<std::string> cond_text;  // as written, not trimmed
  std::optional<cond::Cond> cond;        // present exactly when cond_text is
  std::optional<std::uint32_t> max_cycles;
  std::size_t from = 0;
  std::size_t to = 0;
};

struct PlanGraph {
  std::vector<std::string> nodes;
  std::vector<PlanEdge> edges;
  std::vector<std::vector<std::size_t>> out_edges;  // ascending edge index
  std::vector<std::vector<std::size_t>> in_edges;   // ascending edge index
  std::vector<std::size_t> scc;
  std::vector<bool> back_edge;
  std::vector<std::uint32_t> retries;
  std::vector<std::optional<std::string>> bindings;

  // Checks run in a fixed order and the first failure is the one reported:
  // node ids, edges with their conditions (edge by edge), bindings and
  // retries keys, reachability, then bounded cycles.
  static RunResult<PlanGraph> build(const core::Workflow& workflow);

  // Nodes without outgoing edges, ascending.
  std::vector<std::size_t> terminals() const;

  // The position of the node named `id`: looked up in the index `build`
  // makes (effects name their node, once per effect), searched in order in
  // a graph put together by hand without one.
  std::optional<std::size_t> node_index(std::string_view id) const;

  std::map<std::string, std::size_t, std::less<>> index;  // node id -> position, by `build`
};

}  // namespace kelno::run_core
