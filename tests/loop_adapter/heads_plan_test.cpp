/*
 * Runs the substrate adapter against a real store and checks what it returns for forked heads,
 * telemetry, workflow plans and evalset pins. The adapter borrows the facade, so the rights bound
 * to the facade later decide what an existing adapter may read. Tests therefore set up their data
 * first and bind a restricted principal afterwards. Results often nest an optional in an expected,
 * which keeps "nothing there" apart from a failed call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/db.hpp"
#include "substrate_fixture.hpp"

namespace kelno::loop_adapter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::rights;
using testing_support::SubstrateTest;

// Adds a way to create forks, which ordinary writes in sequence do not leave behind: a newer value
// of the same subject and relation replaces the older head.
class HeadsTest : public SubstrateTest {
 protected:
  // A second head of one entity, the fork a replica's concurrent write
  // leaves: the older value's row is put back among the heads.
  void fork(const std::string& ns, const std::string& s, std::int64_t at) {
    // The time is also the key by which the insert below finds the older row, so each fork needs
    // times of its own. The callers keep them 1000 apart, and the newer value takes the next
    // millisecond.
    fact(ns, s, "likes", "tea", at);
    fact(ns, s, "likes", "coffee", at + 1);
    ASSERT_TRUE(facade_
                    ->with_store([&](store::Kelno& k) {
                      return k.db().execute(
                          "INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,created_at FROM "
                          "grains WHERE created_at = " + std::to_string(at), {});
                    })
                    .has_value());
  }
};

TEST_F(HeadsTest, ForksUnderRights) {
  BorrowedSubstrate sub(*facade_);
  EXPECT_THAT(*sub.heads(std::nullopt), IsEmpty());
  fork("team", "ann", 1000);
  fork("other", "bob", 2000);
  // This namespace is forked like the others but must not show up, even in a read without a
  // namespace filter.
  fork("kelno-loop", "loop", 3000);
  auto all = sub.heads(std::nullopt);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> keys;
  for (const auto& g : *all) keys.push_back(g.key);
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("ann/likes", "bob/likes"));
  EXPECT_EQ(all->front().heads.size(), 2u);

  // The existing adapter is used again after this call, so the new rights must take effect without
  // rebuilding it.
  facade_->bind(rights("t", {core::Grant{{core::Verb::Read}, {"team"}}}));
  keys.clear();
  auto mine = sub.heads(std::nullopt);
  ASSERT_TRUE(mine.has_value());
  for (const auto& g : *mine) keys.push_back(g.key);
  EXPECT_THAT(keys, ElementsAre("ann/likes"));
  // Asking for heads of an unreadable namespace succeeds with an empty list, unlike the telemetry
  // read, which refuses.
  EXPECT_THAT(*sub.heads("other"), IsEmpty());
}

TEST_F(HeadsTest, TelemetryAndCapabilities) {
  BorrowedSubstrate sub(*facade_);
  auto t = sub.telemetry(std::nullopt);
  ASSERT_TRUE(t.has_value());
  // The read itself succeeds; the inner optional is empty because this facade does not collect
  // telemetry.
  EXPECT_EQ(*t, std::nullopt);
  const auto caps = sub.capabilities();
  EXPECT_TRUE(caps.forks);
  EXPECT_FALSE(caps.telemetry);
  EXPECT_FALSE(caps.embeddings);
  EXPECT_TRUE(caps.has(loop::Capability::Forks));
}

TEST(TelemetryOnTest, RestrictedPrincipalSeesNoBudgetAndIsRefusedUnreadableNamespace) {
  testing_support::TempDir dir;
  auto facade = testing_support::open_facade(dir.path("t.db"), false, store::TelemetryMode::Aggregate);
  BorrowedSubstrate sub(*facade);
  EXPECT_TRUE(sub.capabilities().telemetry);
  auto view = sub.telemetry(std::nullopt);
  // Both layers are checked: the call succeeded and there is a view.
  ASSERT_TRUE(view.has_value() && view->has_value());
  facade->bind(rights("t", {core::Grant{{core::Verb::Read}, {"team"}}}));
  auto refused = sub.telemetry("secret");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "LOP-E001 substrate call failed: AUT-E001: authorization denied: principal t lacks read on namespace "
            "\"secret\"");
  auto mine = sub.telemetry("team");
  ASSERT_TRUE(mine.has_value() && mine->has_value());
  EXPECT_EQ((*mine)->budget_samples, 0u);
}

TEST(ValidatePlanTest, RefusalsInOrder) {
  testing_support::TempDir dir;
  auto facade = testing_support::open_facade(dir.path("p.db"));
  BorrowedSubstrate sub(*facade);
  const std::string p = "LOP-E001 substrate call failed: ";
  // Each body breaks one rule, and messages are matched by their start because the last one
  // continues with details of the run check. The value 4294967296 is 2 to the power 32, which
  // would wrap to 0 if it were cut to 32 bits instead of refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "a workflow body must be a JSON object"},
      {"{}", "a workflow needs a 'nodes' array"},
      {R"({"nodes":[1]})", "every workflow node must be a string"},
      {R"({"nodes":["a"],"edges":null})", "workflow 'edges' must be an array"},
      {R"({"nodes":["a","b"],"edges":[{"src":"a"}]})", "every workflow edge needs a 'src' and a 'dst'"},
      {R"({"nodes":["a","b"],"edges":[{}]})", "every workflow edge needs a 'src' and a 'dst'"},
      {R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b","cond":1}]})", "an edge 'cond' must be a string"},
      {R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b","max_cycles":-1}]})",
       "an edge 'max_cycles' must be a small integer"},
      {R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b","max_cycles":4294967296}]})",
       "an edge 'max_cycles' must be a small integer"},
      {R"({"nodes":["a"],"bindings":[]})", "workflow 'bindings' must be an object"},
      {R"({"nodes":["a"],"bindings":{"a":5}})", "a workflow binding must be a tool hash string"},
      {R"({"nodes":["a"],"retries":{"a":-2}})", "a workflow retry count must be a small integer"},
      {R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"zz"}]})", "proposed plan is not runnable: RUN-E"},
  };
  for (const auto& [body, message] : cases) {
    auto r = sub.validate_plan(core::Json::parse(body));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(p + message)) << body;
  }
  // A null max_cycles is accepted, although null edges are refused above. A binding is checked for
  // being a string, not for having the form of a hash.
  for (const char* ok : {R"({"nodes":["a","b"],"edges":[{"src":"a","dst":"b","max_cycles":null}]})",
                         R"({"nodes":["a"],"bindings":{"a":"not-a-hash"}})"}) {
    auto r = sub.validate_plan(core::Json::parse(ok));
    EXPECT_TRUE(r.has_value()) << ok << ": " << r.error().to_string();
  }
  auto list = sub.plan_replay(std::string(64, 'a'), core::Json::array());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().to_string(), p + "a candidate plan must be a JSON object");
  // A plan that never ran has nothing to rehearse against.
  auto none = sub.plan_replay(std::string(64, 'a'), core::Json::parse(R"({"nodes":["a"]})"));
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_EQ(*none, std::nullopt);
}

class ToolEvalsetTest : public SubstrateTest {
 protected:
  // Adds a definition grain for the tool; without a pin the evalset field is absent, not empty.
  void tool(const std::string& name, std::optional<std::string> pin) {
    core::Json f{{"tool_name", name}, {"kind", "definition"}, {"namespace", "team"}};
    if (pin) f["evalset_hash"] = *pin;
    auto h = facade_->cal_add("tool", f);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
  }
};

// A missing pin and one of blanks both count as unpinned and are passed over. Among the pinned
// definitions the one added first wins, so adding "e2" later does not change the answer.
TEST_F(ToolEvalsetTest, FirstPinnedDefinitionWins) {
  BorrowedSubstrate sub(*facade_);
  tool("lint", std::nullopt);
  tool("lint", "   ");
  EXPECT_EQ(*sub.tool_evalset("lint"), std::nullopt);
  tool("lint", "e1");
  tool("lint", "e2");
  EXPECT_EQ(*sub.tool_evalset("lint"), std::optional<std::string>("e1"));
  EXPECT_EQ(*sub.tool_evalset("other"), std::nullopt);
}

}  // namespace
}  // namespace kelno::loop_adapter
