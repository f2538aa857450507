/*
 * Runs Tarjan's depth-first search with two stacks: search holds the current path and each node's
 * next edge, while stack holds discovered nodes not yet assigned to a component. Every node and
 * edge is handled once, so the cost is linear in both.
 */
#include "run_core/tarjan_scc.hpp"

#include <cassert>
#include <cstdint>
#include <limits>

namespace kelno::run_core {

SccResult tarjan_scc(std::size_t node_count, std::span<const std::vector<std::size_t>> out_edges,
                     std::span<const std::size_t> edge_to) {
  constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> index(node_count, kUnset);
  std::vector<std::size_t> low(node_count, 0);
  std::vector<std::uint8_t> on_stack(node_count, 0);
  std::vector<std::uint8_t> on_path(node_count, 0);
  SccResult out{std::vector<std::size_t>(node_count, kUnset), std::vector<bool>(edge_to.size(), false)};

  struct Frame {
    std::size_t node;
    std::size_t next;  // position in the node's out_edges list
  };
  std::vector<Frame> search;
  std::vector<std::size_t> stack;
  std::size_t discovered = 0;
  std::size_t components = 0;

  auto discover = [&](std::size_t n) {
    index[n] = low[n] = discovered++;
    stack.push_back(n);
    on_stack[n] = on_path[n] = 1;
    search.push_back({n, 0});
  };

  for (std::size_t root = 0; root < node_count; ++root) {
    if (index[root] != kUnset) continue;
    discover(root);
    while (!search.empty()) {
      Frame& top = search.back();
      const std::size_t n = top.node;
      if (top.next < out_edges[n].size()) {
        const std::size_t e = out_edges[n][top.next++];
        const std::size_t to = edge_to[e];
        if (index[to] == kUnset) {
          discover(to);  // invalidates `top`
          continue;
        }
        if (on_stack[to] && index[to] < low[n]) low[n] = index[to];
        // A node can have left the path and still be on the component stack. An edge to it lowers
        // low but is not a back edge; an edge from a node to itself is one.
        if (on_path[to]) out.back_edge[e] = true;
        continue;
      }
      search.pop_back();
      on_path[n] = 0;
      if (!search.empty() && low[n] < low[search.back().node]) low[search.back().node] = low[n];
      // No node below n on the stack is reachable, so n closes its component. For edges 0->1, 1->0
      // and 1->2, node 2 closes as component 0, then 1 and 0 together as component 1.
      if (low[n] == index[n]) {
        while (true) {
          assert(!stack.empty());
          const std::size_t m = stack.back();
          stack.pop_back();
          on_stack[m] = 0;
          out.component[m] = components;
          if (m == n) break;
        }
        ++components;
      }
    }
  }
  return out;
}

}  // namespace kelno::run_core
