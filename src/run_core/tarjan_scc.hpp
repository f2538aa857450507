#pragma once
// Strongly connected components of a plan, iteratively (an explicit search
// stack, so a long chain does not exhaust the call stack). Components are
// numbered in the order they complete, so a component is numbered before
// every component that can reach it.
#include <cstddef>
#include <span>
#include <vector>

namespace kelno::run_core {

struct SccResult {
  std::vector<std::size_t> component;  // per node
  std::vector<bool> back_edge;         // per edge: met while its destination was on the search path
};

// `out_edges[n]` lists the edges leaving node n in ascending index;
// `edge_to[e]` is edge e's destination.
SccResult tarjan_scc(std::size_t node_count, std::span<const std::vector<std::size_t>> out_edges,
                     std::span<const std::size_t> edge_to);

}  // namespace kelno::run_core
