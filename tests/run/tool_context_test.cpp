/*
 * Stores tools and plans in a test memory, pins them in manifests, and checks what is derived from
 * those pins for a run: argument schemas and their validator, the context for a decider, and the
 * environment of the step machine. The decider context is an input of step_env_for, which uses it
 * when the manifest has a decider. Hashes in the pins lead back to the stored grains, so a tool or
 * plan has to be stored before its hash is pinned.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "run/drive_fixture.hpp"
#include "run/shadow/tool_context.hpp"
#include "run/step_context.hpp"

namespace kelno::run::shadow {
namespace {

using core::Json;
using manifest::PinnedTool;
using testing::Memory;

// Fills the first four members by position and leaves the other seven empty. The order of the
// members in PinnedTool therefore matters here.
PinnedTool pinned_tool(std::string node, std::string hash, std::string name, std::string executor) {
  return PinnedTool{std::move(node), std::move(hash), std::move(name), std::move(executor), {}, {}, {}, {}, {}, {}, {}};
}

class ToolContext : public ::testing::Test {
 protected:
  // Stores a tool whose schema requires "q". The schema is the same for all tools made here, so a
  // difference in the results comes from the strict flag, the description or the pin.
  core::Hash tool(std::string name, std::optional<bool> strict, std::optional<std::string> description = {}) {
    return memory_.tool(std::move(name), [&](core::Tool& t) {
      t.strict = strict;
      t.input_schema = Json{{"type", "object"}, {"required", Json::array({"q"})}};
      t.tool_description = description;
    });
  }
  // Takes the pins and the plan hash as they are, which lets the tests pass text that is no hash
  // at all.
  manifest::RunManifest with_decider(std::vector<PinnedTool> pinned, std::string plan_hash) {
    manifest::RunManifest m;
    m.plan_hash = std::move(plan_hash);
    m.pinned = std::move(pinned);
    m.decider = manifest::DeciderPin{"test", true};
    return m;
  }

  Memory memory_;
};

TEST_F(ToolContext, SchemasOfStrictHostAndDecisionToolsByToolName) {
  const core::Hash strict = tool("search", true);
  const core::Hash loose = tool("fetch", std::nullopt);
  const core::Hash decide = tool("route", true);
  // Two of the five pins yield a schema: search, a strict host tool, and route, a strict decision
  // tool. The tool fetch does not set strict, n4 is answered by a client although it points at the
  // strict grain, and n5 is abstract and has an empty hash.
  const std::vector<PinnedTool> pins{pinned_tool("n1", strict.to_hex(), "search", "host"),
                                     pinned_tool("n2", loose.to_hex(), "fetch", "host"),
                                     pinned_tool("n3", decide.to_hex(), "route", "decide"),
                                     pinned_tool("n4", strict.to_hex(), "asked", "client"), pinned_tool("n5", "", "n5", "abstract")};
  auto schemas = arg_schemas_for(*memory_.facade, pins);
  ASSERT_TRUE(schemas) << schemas.error().to_string();
  EXPECT_EQ(schemas->size(), 2u);
  EXPECT_TRUE(schemas->contains("search") && schemas->contains("route"));

  // The validator the step machine gets checks the named tool's schema only.
  const auto validate = make_validate_args(*schemas);
  // The missing "q" is reported by the schema keyword that failed. An empty object passes for
  // fetch because no schema was collected for it.
  EXPECT_EQ(validate("search", Json::object()), "schema violation: required");
  EXPECT_EQ(validate("search", Json{{"q", "x"}}), std::nullopt);
  EXPECT_EQ(validate("fetch", Json::object()), std::nullopt);

  // Text that is no hash and a well-formed hash that names no stored tool end in the same kind of
  // error, so a pin that cannot be read is not skipped.
  auto bad = arg_schemas_for(*memory_.facade, {pinned_tool("n", "not-hex", "x", "host")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("RUN-E020: store failure: ")) << bad.error().to_string();
  auto missing = arg_schemas_for(*memory_.facade, {pinned_tool("n", std::string(64, '0'), "x", "decide")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("RUN-E020: store failure: ")) << missing.error().to_string();
}

TEST_F(ToolContext, DecideContextGoalFromThePlanAndFirstLinesOfHostTools) {
  struct Case {
    Json members;
    std::optional<std::string> goal;
  };
  // The goal is trimmed and joined to the name. A goal of blanks counts as absent and gives way to
  // the description, and either part can stand alone. A name that is a number is not used, so the
  // last row has no goal.
  const std::vector<Case> cases{
      {Json{{"name", "Triage"}, {"goal", "  route tickets  "}}, "Triage — route tickets"},
      {Json{{"name", "Triage"}, {"goal", " "}, {"description", "classify mail"}}, "Triage — classify mail"},
      {Json{{"name", "Triage"}}, "Triage"},
      {Json{{"goal", "route tickets"}}, "route tickets"},
      {Json{{"name", 7}}, std::nullopt},
  };
  // The line ends before the "\r\n", so no carriage return is left in the description.
  const core::Hash search = tool("search", false, "Find documents.\r\nSecond line");
  // The first line is empty, so the tool is listed with an empty description and is not left out.
  const core::Hash blank = tool("blank", false, "\nonly the second line");
  // A decision tool's description must not show up among the host tools' descriptions.
  const core::Hash route = tool("route", true, "never read");
  const std::vector<PinnedTool> pins{pinned_tool("a", search.to_hex(), "search", "host"), pinned_tool("b", blank.to_hex(), "blank", "host"),
                                     pinned_tool("c", route.to_hex(), "route", "decide")};
  for (const Case& c : cases) {
    core::Workflow wf({"a", "b", "c"});
    // The members are set on the workflow before it is stored, so the goal has to be read back
    // from the stored plan.
    for (const auto& [k, v] : c.members.items()) wf.common().extra_fields[k] = v;
    const core::Hash plan = memory_.plan(wf);
    auto context = decide_context_for(*memory_.facade, with_decider(pins, plan.to_hex()));
    ASSERT_TRUE(context) << context.error().to_string();
    EXPECT_EQ(context->goal, c.goal) << c.members.dump();
    EXPECT_EQ(context->tool_descriptions,
              (std::map<std::string, std::string>{{"blank", ""}, {"search", "Find documents."}}));
  }

  // A plan that is not stored (a draft) has no goal; its tools still count.
  auto draft = decide_context_for(*memory_.facade, with_decider(pins, std::string(64, '9')));
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->goal);
  EXPECT_EQ(draft->tool_descriptions.size(), 2u);

  // Without a decider nothing is read, not even a pin that cannot be read.
  manifest::RunManifest no_decider = with_decider({pinned_tool("a", "not-hex", "x", "host")}, "zz");
  no_decider.decider.reset();
  auto empty = decide_context_for(*memory_.facade, no_decider);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DecideContext{});
  // The same unreadable pin fails once a decider is set, which shows that the empty context above
  // came from the missing decider.
  auto refused = decide_context_for(*memory_.facade, with_decider({pinned_tool("a", "not-hex", "x", "host")}, "zz"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("RUN-E020: ")) << refused.error().to_string();
}

TEST_F(ToolContext, StepEnvironmentDefaultsAndDecisionContext) {
  const core::Workflow wf({"a"});
  const auto plan = run_core::PlanGraph::build(wf);
  ASSERT_TRUE(plan);
  manifest::RunManifest m;
  m.pinned = {pinned_tool("a", "", "a", "abstract")};
  m.budgets.max_tokens = 500;
  m.ask_ttl_sec = 60;
  m.reducers = {{"n", "sum"}};
  // The context is filled in although the first manifest has no decider, to show that step_env_for
  // then leaves it out.
  const DecideContext context{"Triage", {{"search", "Find"}}};
  const auto plain = step_env_for(*plan, m, {}, context);
  // The first three values are defaults, as the manifest sets none of them. The budget of 500
  // tokens goes to max_tokens and does not touch llm_max_tokens, which stays 1024.
  EXPECT_EQ(plain.max_supersteps, 1024u);
  EXPECT_EQ(plain.llm_max_tokens, 1024u);
  EXPECT_EQ(plain.max_effects_per_attempt, 16u);
  EXPECT_EQ(plain.max_tokens, 500u);
  EXPECT_EQ(plain.ask_ttl_sec, 60u);
  EXPECT_EQ(plain.executors.size(), 1u);
  EXPECT_FALSE(plain.decider_calibrated || plain.plan_text);
  EXPECT_TRUE(plain.tool_descriptions.empty());
  // The reducers are the manifest's, kept by the environment itself.
  const Json one = 1;
  // The reducer of "n" adds, so 1 and 2 give 3. The key "other" has no reducer, and the new value
  // 2 replaces the old 1.
  EXPECT_EQ(plain.reduce("n", &one, Json(2)), 3);
  EXPECT_EQ(plain.reduce("other", &one, Json(2)), 2);

  m.budgets.max_supersteps = 7;
  m.llm_max_tokens = 64;
  m.max_effects_per_attempt = 3;
  // The pin says false, so the check below tells whether the value is taken from the pin rather
  // than set to true whenever a decider exists.
  m.decider = manifest::DeciderPin{"d", false};
  const auto pinned = step_env_for(*plan, m, {}, context);
  EXPECT_EQ(pinned.max_supersteps, 7u);
  EXPECT_EQ(pinned.llm_max_tokens, 64u);
  EXPECT_EQ(pinned.max_effects_per_attempt, 3u);
  EXPECT_EQ(pinned.decider_calibrated, false);
  EXPECT_EQ(pinned.plan_text, "Triage");
  EXPECT_EQ(pinned.tool_descriptions.at("search"), "Find");
}

}  // namespace
}  // namespace kelno::run::shadow
