/*
 * Checks two reads that start from a stored grain's hash: the calls tied to a workflow's nodes,
 * and the runs whose calls used a tool definition. Each test stores the target first, because
 * later calls link to it by its hex hash, through a relation or through `spec_hash`. Creation
 * times rise by one per call, so newest-first order never rests on a tie.
 */
#include "store/edges/run_reads.hpp"

#include <gtest/gtest.h>

#include "core/grain/tool.hpp"
#include "core/grain/workflow.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

// A failed add is recorded but does not stop the test: ASSERT macros cannot be used in a function
// that returns a value.
core::Hash must(const Result<core::Hash>& h) {
  EXPECT_TRUE(h.has_value()) << h.error().to_string();
  return h.value_or(core::Hash(core::Hash::Bytes{}));
}

TEST(RunReads, StepActionsNewestFirstByNode) {
  TempMemory m;
  core::Workflow wf({"n1", "n2"});
  wf.common().created_at = 1;
  const core::Hash w = must(add(m.store(), wf));
  std::vector<std::pair<std::string, core::Hash>> expected;
  int t = 10;
  for (const char* node : {"n1", "n2", "n1", "n1"}) {
    core::Tool call("search");
    call.common().created_at = t++;
    call.common().related_to.push_back({w.to_hex(), std::string("mg:step_action:") + node, std::nullopt});
    // Inserting at the front turns write order into newest first: n1 (13), n1 (12), n2 (11), n1
    // (10).
    expected.insert(expected.begin(), {node, must(add(m.store(), call))});
  }
  core::Tool bare("search");
  bare.common().created_at = t++;
  // The prefix with no node after it. At time 14 this call would lead the list, so the equality
  // below proves it is left out.
  bare.common().related_to.push_back({w.to_hex(), "mg:step_action:", std::nullopt});
  must(add(m.store(), bare));

  auto all = step_actions(m.store(), "shared", w, std::nullopt, 100);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  EXPECT_EQ(*all, expected);
  auto n1 = step_actions(m.store(), "shared", w, std::string("n1"), 100);
  ASSERT_EQ(n1->size(), 3u);
  EXPECT_EQ((*n1)[0], expected[0]);
  EXPECT_TRUE(step_actions(m.store(), "shared", w, std::string("zz"), 100)->empty());
  EXPECT_EQ(step_actions(m.store(), "shared", w, std::nullopt, 2)->size(), 2u);
  EXPECT_TRUE(step_actions(m.store(), "nowhere", w, std::nullopt, 100)->empty());
}

TEST(RunReads, RunsExecutingADefinitionNewestFirstOnce) {
  TempMemory m;
  core::Tool def("search");
  def.kind = core::ToolKind::Definition;
  def.common().created_at = 1;
  const core::Hash d = must(add(m.store(), def));
  // r1 runs at 10 and 12, r2 at 11, r3 at 13: r1 is listed once, placed by its latest call, ahead
  // of r2.
  int t = 10;
  for (const char* run : {"r1", "r2", "r1", "r3"}) {
    core::Tool call("search");
    call.spec_hash = d.to_hex();
    call.common().created_at = t++;
    call.common().extra_fields.emplace("run_id", run);
    must(add(m.store(), call));
  }
  auto runs = runs_executing(m.store(), "shared", d);
  ASSERT_TRUE(runs.has_value()) << runs.error().to_string();
  EXPECT_EQ(*runs, (std::vector<std::string>{"r3", "r1", "r2"}));
  // No call names this fact, so the read succeeds with an empty list.
  const core::Hash f = must(add(m.store(), testing::fact("a", "b", "c")));
  EXPECT_TRUE(runs_executing(m.store(), "shared", f)->empty());
  // A definition's own runs come after those of the provenance walk.
  EXPECT_EQ(*runs_touching(m.store(), "shared", d, 4), (std::vector<std::string>{"r3", "r1", "r2"}));
}

}  // namespace
}  // namespace kelno::store
