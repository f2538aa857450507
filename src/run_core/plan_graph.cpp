/*
 * Turns a workflow into a graph addressed by node and edge positions, stopping at the first failed
 * check. `build` resolves names to positions, parses conditions and derives the adjacency lists,
 * which then serve both the reachability walk and the component analysis that demands a cycle
 * limit. The id index is local during the checks and moves into the graph at the end, where
 * `node_index` searches it. Each stage uses positions made by the one before, so the steps depend
 * on their order.
 */
#include "run_core/plan_graph.hpp"

#include <algorithm>
#include <map>

#include "core/json/debug_quote.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "run_core/tarjan_scc.hpp"

namespace kelno::run_core {
namespace {

constexpr std::size_t kMaxIdBytes = 256;

// Tests decoded code points, not bytes: the second byte of a two-byte letter such as U+00C0 (C3
// 80) is 0x80, which a byte test would take for a control character.
bool has_control_char(std::string_view id) {
  std::size_t pos = 0;
  while (pos < id.size()) {
    const char32_t cp = core::decode_utf8(id, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// The limit counts bytes, so 128 two-byte letters already fill it.
bool valid_node_id(std::string_view id) {
  return !core::is_blank(id) && id.size() <= kMaxIdBytes && !has_control_char(id);
}

std::vector<std::string> ids_of(const std::vector<std::string>& nodes, const std::vector<std::size_t>& which) {
  std::vector<std::string> out;
  out.reserve(which.size());
  for (std::size_t n : which) out.push_back(nodes[n]);
  return out;
}

}  // namespace

RunResult<PlanGraph> PlanGraph::build(const core::Workflow& wf) {
  if (wf.nodes.empty()) return std::unexpected(RunError::invalid_workflow("workflow has no nodes"));

  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < wf.nodes.size(); ++i) {
    const std::string& id = wf.nodes[i];
    if (!valid_node_id(id))
      return std::unexpected(RunError::invalid_workflow("node id " + core::quote_debug(id) +
                                                        " is empty, oversized, or has control chars"));
    if (!index.emplace(id, i).second)
      return std::unexpected(RunError::invalid_workflow("duplicate node id '" + id + "'"));
  }

  PlanGraph g;
  g.edges.reserve(wf.edges.size());
  for (const core::WorkflowEdge& e : wf.edges) {
    auto src = index.find(e.src);
    auto dst = index.find(e.dst);
    if (src == index.end() || dst == index.end())
      return std::unexpected(
          RunError::invalid_workflow("edge " + e.src + " -> " + e.dst + " references an unknown node"));
    // The parsed condition starts absent and is set only after a successful parse, which keeps it
    // in step with the text.
    PlanEdge edge{e.cond, std::nullopt, e.max_cycles, src->second, dst->second};
    if (e.cond) {
      auto parsed = cond::parse(*e.cond);
      if (!parsed) return std::unexpected(RunError::invalid_condition(e.src + " -> " + e.dst, parsed.error()));
      edge.cond = std::move(*parsed);
    }
    g.edges.push_back(std::move(edge));
  }
  for (const auto& [node, target] : wf.bindings)
    if (!index.contains(node))
      return std::unexpected(RunError::invalid_workflow("bindings names unknown node '" + node + "'"));
  for (const auto& [node, count] : wf.retries)
    if (!index.contains(node))
      return std::unexpected(RunError::invalid_workflow("retries names unknown node '" + node + "'"));

  const std::size_t n = wf.nodes.size();
  g.out_edges.resize(n);
  g.in_edges.resize(n);
  std::vector<std::size_t> edge_to(g.edges.size());
  // Visiting edges in rising order is what keeps both adjacency lists ascending. A self-edge
  // enters both lists of its node, and parallel edges stay separate.
  for (std::size_t e = 0; e < g.edges.size(); ++e) {
    g.out_edges[g.edges[e].from].push_back(e);
    g.in_edges[g.edges[e].to].push_back(e);
    edge_to[e] = g.edges[e].to;
  }

  // Node 0 exists because an empty workflow was refused above. Marking a node when it is pushed,
  // not when popped, keeps it from being pushed twice and ends the walk on cycles.
  std::vector<bool> reached(n, false);
  std::vector<std::size_t> stack{0};
  reached[0] = true;
  while (!stack.empty()) {
    const std::size_t at = stack.back();
    stack.pop_back();
    for (std::size_t e : g.out_edges[at]) {
      const std::size_t to = g.edges[e].to;
      if (!reached[to]) {
        reached[to] = true;
        stack.push_back(to);
      }
    }
  }
  std::vector<std::size_t> unreached;
  for (std::size_t i = 0; i < n; ++i)
    if (!reached[i]) unreached.push_back(i);
  if (!unreached.empty()) return std::unexpected(RunError::unreachable(ids_of(wf.nodes, unreached)));

  SccResult scc = tarjan_scc(n, g.out_edges, edge_to);
  // Components hold ascending node lists; a component is cyclic when it has
  // two or more nodes or a self-edge, and bounded when an edge inside it
  // declares max_cycles.
  std::size_t count = 0;
  for (std::size_t c : scc.component) count = std::max(count, c + 1);
  std::vector<std::vector<std::size_t>> groups(count);
  for (std::size_t i = 0; i < n; ++i) groups[scc.component[i]].push_back(i);
  std::vector<bool> cyclic(count, false);
  std::vector<bool> bounded(count, false);
  for (std::size_t c = 0; c < count; ++c) cyclic[c] = groups[c].size() > 1;
  // An edge between two components lies on no cycle, so its limit does not count. With a -> b, b
  // -> a and b -> c, a max_cycles on b -> c leaves {a, b} unbounded and the graph is refused; on b
  // -> a it passes.
  for (const PlanEdge& e : g.edges) {
    const std::size_t c = scc.component[e.from];
    if (c != scc.component[e.to]) continue;
    if (e.from == e.to) cyclic[c] = true;
    if (e.max_cycles) bounded[c] = true;
  }
  for (std::size_t c = 0; c < count; ++c)
    if (cyclic[c] && !bounded[c]) return std::unexpected(RunError::unbounded_cycle(ids_of(wf.nodes, groups[c])));

  g.nodes = wf.nodes;
  g.index = std::move(index);
  g.scc = std::move(scc.component);
  g.back_edge = std::move(scc.back_edge);
  g.retries.resize(n, 0);
  g.bindings.resize(n);
  // A node that the workflow's maps do not name keeps zero retries and no binding.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto r = wf.retries.find(wf.nodes[i]); r != wf.retries.end()) g.retries[i] = r->second;
    if (auto b = wf.bindings.find(wf.nodes[i]); b != wf.bindings.end()) g.bindings[i] = b->second;
  }
  return g;
}

std::optional<std::size_t> PlanGraph::node_index(std::string_view id) const {
  // Distinct ids give a built graph one index entry per node, so equal sizes mean the index can be
  // used.
  if (index.size() == nodes.size()) {
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t n = 0; n < nodes.size(); ++n)
    if (nodes[n] == id) return n;
  return std::nullopt;
}

// A node whose only outgoing edge leads to itself is not a terminal.
std::vector<std::size_t> PlanGraph::terminals() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < out_edges.size(); ++i)
    if (out_edges[i].empty()) out.push_back(i);
  return out;
}

}  // namespace kelno::run_core
