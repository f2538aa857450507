/*
 * Checks how PlanGraph::build turns a workflow into index-based tables, which workflows it refuses
 * and in what order, and how tarjan_scc numbers components and marks back edges. The small edge
 * and workflow helpers assemble inputs, and build_error folds both results of a build into one
 * string so that refusals can be compared by their full text. The first node listed is the entry
 * from which the others must be reachable. Several workflows break more than one rule on purpose,
 * which pins the order of the checks as well as their messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_core/plan_graph.hpp"
#include "run_core/tarjan_scc.hpp"

namespace kelno::run_core {
namespace {

using core::Workflow;
using core::WorkflowEdge;

WorkflowEdge edge(std::string src, std::string dst, std::optional<std::string> cond = std::nullopt,
                  std::optional<std::uint32_t> max_cycles = std::nullopt) {
  return {std::move(src), std::move(dst), std::move(cond), max_cycles};
}

Workflow workflow(std::vector<std::string> nodes, std::vector<WorkflowEdge> edges) {
  Workflow wf(std::move(nodes));
  wf.edges = std::move(edges);
  return wf;
}

// Returns "built" on success, so one string comparison covers both accepted and refused workflows,
// and a wrongly accepted one fails its comparison too.
std::string build_error(const Workflow& wf) {
  auto g = PlanGraph::build(wf);
  return g ? "built" : g.error().to_string();
}

TEST(PlanGraph, BuildsIndexedTablesInWorkflowOrder) {
  Workflow wf = workflow({"fetch", "check", "write", "done"},
                         {edge("fetch", "check"), edge("check", "write", "ok == true"), edge("check", "done", "!ok"),
                          edge("write", "done")});
  wf = std::move(wf).bind("fetch", "tool:fetch").retry("write", 3);
  auto g = PlanGraph::build(wf);
  ASSERT_TRUE(g) << g.error().to_string();
  // The inner lists hold positions in edges, not node numbers. Node 1 (check) is the source of
  // edges 1 and 2, and node 3 (done) is the target of edges 2 and 3. An empty outgoing list is
  // what makes done the only terminal.
  EXPECT_EQ(g->out_edges, (std::vector<std::vector<std::size_t>>{{0}, {1, 2}, {3}, {}}));
  EXPECT_EQ(g->in_edges, (std::vector<std::vector<std::size_t>>{{}, {0}, {1}, {2, 3}}));
  EXPECT_EQ(g->terminals(), std::vector<std::size_t>{3});
  EXPECT_EQ(g->retries, (std::vector<std::uint32_t>{0, 0, 3, 0}));
  EXPECT_EQ(g->bindings[0], "tool:fetch");
  EXPECT_FALSE(g->bindings[1]);
  EXPECT_EQ(g->edges[1].cond_text, "ok == true");
  EXPECT_TRUE(g->edges[1].cond);
  EXPECT_FALSE(g->edges[0].cond);
  // Components complete sinks first.
  EXPECT_EQ(g->scc, (std::vector<std::size_t>{3, 2, 1, 0}));
}

// Nodes are found by name through the index a built graph holds, and by
// search in a graph put together without one; both refuse unknown names.
TEST(PlanGraph, FindsNodesByNameWithOrWithoutItsIndex) {
  // The names are chosen as prefixes of one another: n1 begins n10, and the lookups for "n" and
  // "n100" fall just short of or beyond real names, so a prefix match would be caught.
  core::Workflow wf({"start", "n1", "n10", "n2"});
  wf.edges = {{"start", "n1", std::nullopt, std::nullopt},
              {"start", "n10", std::nullopt, std::nullopt},
              {"start", "n2", std::nullopt, std::nullopt}};
  auto built = PlanGraph::build(wf);
  ASSERT_TRUE(built);
  // Only the node list is copied, which leaves this graph without the name index and sends its
  // lookups through the search.
  PlanGraph by_hand;
  by_hand.nodes = built->nodes;
  for (const PlanGraph* plan : {&*built, &by_hand}) {
    for (std::size_t n = 0; n < wf.nodes.size(); ++n) EXPECT_EQ(plan->node_index(wf.nodes[n]), n);
    EXPECT_EQ(plan->node_index("n"), std::nullopt);
    EXPECT_EQ(plan->node_index("n100"), std::nullopt);
    EXPECT_EQ(plan->node_index(""), std::nullopt);
  }
}

TEST(PlanGraph, SingleNodeIsItsOwnTerminal) {
  auto g = PlanGraph::build(workflow({"only"}, {}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->terminals(), std::vector<std::size_t>{0});
  EXPECT_EQ(g->scc, std::vector<std::size_t>{0});
}

TEST(PlanGraph, RefusesBadNodeIds) {
  struct Case {
    std::vector<std::string> nodes;
    std::string error;
  };
  const std::string suffix = " is empty, oversized, or has control chars";
  // Control characters include U+0085, given here as two UTF-8 bytes and shown escaped in the
  // message. The literal is split after \x85 because the b that follows is a hex digit. The
  // 257-character id is one over the limit that the next test accepts at 256 bytes.
  const Case cases[] = {
      {{}, "RUN-E019: invalid workflow: workflow has no nodes"},
      {{"   "}, "RUN-E019: invalid workflow: node id \"   \"" + suffix},
      {{"a\tb"}, "RUN-E019: invalid workflow: node id \"a\\tb\"" + suffix},
      {{"a\xC2\x85" "b"}, "RUN-E019: invalid workflow: node id \"a\\u{85}b\"" + suffix},
      {{std::string(257, 'x')}, "RUN-E019: invalid workflow: node id \"" + std::string(257, 'x') + "\"" + suffix},
      {{"a", "b", "a"}, "RUN-E019: invalid workflow: duplicate node id 'a'"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_error(workflow(c.nodes, {})), c.error);
}

TEST(PlanGraph, AcceptsIdsAtTheLimitAndKeepsThemUntrimmed) {
  // 128 two-byte characters: 256 bytes.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(build_error(workflow({wide}, {})), "built");
  // U+00A0 is a no-break space, not a control character, so it may stand inside an id.
  EXPECT_EQ(build_error(workflow({"a\xC2\xA0" "b"}, {})), "built");
  // " a" and "a" are two nodes; the edge reaches "a" only.
  EXPECT_EQ(build_error(workflow({"a", " a"}, {edge("a", "a", std::nullopt, 1)})),
            "RUN-E003: node(s) unreachable from the entry: [ a]");
}

TEST(PlanGraph, RefusalsComeInTheirOrder) {
  struct Case {
    Workflow wf;
    std::string error;
  };
  Workflow bad_binding = workflow({"a"}, {});
  bad_binding = std::move(bad_binding).bind("ghost", "t");
  Workflow bad_retry = workflow({"a"}, {});
  bad_retry = std::move(bad_retry).retry("ghost", 1);
  // The first workflow also holds an unbounded cycle b <-> c, so conditions on edges are examined
  // before cycles as well. Keep such double faults when editing a case, since they are what proves
  // the order.
  Case cases[] = {
      // A blank condition on edge 3 is reported before the unknown node on edge 5.
      {workflow({"a", "b", "c"}, {edge("a", "b"), edge("b", "c"), edge("a", "c", "   "), edge("c", "b"),
                                  edge("c", "zz")}),
       "RUN-E005: condition on edge a -> c is invalid: empty condition"},
      {workflow({"a", "b"}, {edge("a", "zz")}), "RUN-E019: invalid workflow: edge a -> zz references an unknown node"},
      {std::move(bad_binding), "RUN-E019: invalid workflow: bindings names unknown node 'ghost'"},
      {std::move(bad_retry), "RUN-E019: invalid workflow: retries names unknown node 'ghost'"},
      // Unreachable before unbounded: the cycle b <-> c has no max_cycles.
      {workflow({"a", "b", "c"}, {edge("b", "c"), edge("c", "b")}),
       "RUN-E003: node(s) unreachable from the entry: [b, c]"},
      {workflow({"a", "b", "c"}, {edge("a", "b"), edge("b", "c"), edge("c", "b")}),
       "RUN-E002: unbounded cycle through [b, c] — every cycle must carry at least one edge with max_cycles"},
      {workflow({"a"}, {edge("a", "a")}),
       "RUN-E002: unbounded cycle through [a] — every cycle must carry at least one edge with max_cycles"},
      // max_cycles on the edge leaving the loop does not bound it.
      {workflow({"a", "b", "c"}, {edge("a", "b"), edge("b", "a"), edge("b", "c", std::nullopt, 5)}),
       "RUN-E002: unbounded cycle through [a, b] — every cycle must carry at least one edge with max_cycles"},
  };
  for (const Case& c : cases) EXPECT_EQ(build_error(c.wf), c.error);
}

TEST(PlanGraph, BoundedCyclesAndConditionalReachBuild) {
  // A max_cycles of 0 still counts as a bound, because what matters is that the value is present.
  EXPECT_EQ(build_error(workflow({"a"}, {edge("a", "a", std::nullopt, 0)})), "built");
  // One bounded edge is enough for the whole cycle. The search starts at a, so b -> a closes the
  // loop and is the back edge, though the bound sits on a -> b. Each node has an outgoing edge, so
  // there are no terminals, and that is not refused.
  auto g = PlanGraph::build(workflow({"a", "b"}, {edge("a", "b", std::nullopt, 2), edge("b", "a", "again")}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->scc[0], g->scc[1]);
  EXPECT_EQ(g->back_edge, (std::vector<bool>{false, true}));
  EXPECT_TRUE(g->terminals().empty());
}

TEST(TarjanScc, LongChainDoesNotRecurse) {
  // A recursive search would go 100000 calls deep here and could exhaust the stack.
  constexpr std::size_t n = 100000;
  std::vector<std::vector<std::size_t>> out(n);
  std::vector<std::size_t> to;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    out[i].push_back(to.size());
    to.push_back(i + 1);
  }
  // Close the chain into one big cycle.
  out[n - 1].push_back(to.size());
  to.push_back(0);
  SccResult r = tarjan_scc(n, out, to);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(r.component[i], 0u);
  EXPECT_TRUE(r.back_edge.back());
  EXPECT_FALSE(r.back_edge.front());

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back("n" + std::to_string(i));
  Workflow wf(ids);
  // Without the closing edge each node is its own component. Numbering starts at the sink, so the
  // last node gets 0 and the first gets n - 1.
  for (std::size_t i = 0; i + 1 < n; ++i) wf.edges.push_back(edge(ids[i], ids[i + 1]));
  auto g = PlanGraph::build(wf);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->scc.front(), n - 1);
  EXPECT_EQ(g->scc.back(), 0u);
}

}  // namespace
}  // namespace kelno::run_core
