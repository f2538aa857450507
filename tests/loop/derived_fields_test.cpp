// Field builders, text guards and plan paths of model drafts.
#include <gtest/gtest.h>

#include "loop/engine/discovery/derived_fields.hpp"
#include "loop/engine/discovery/plan_path.hpp"

namespace kelno::loop {
namespace {

using core::Json;

TargetRef target(std::string scheme, std::string rest) { return TargetRef{std::move(scheme), std::move(rest)}; }

// The last check on each side marks the limits: "alice" without a slash is used whole, "people/"
// leaves an empty subject and gives nothing, and a scheme other than entity gives nothing. With no
// evidence hashes the result has no namespace member.
TEST(DerivedFactFields, TakeTheSubjectAfterTheLastSlash) {
  const std::map<std::string, std::string> ns;
  const auto people = derived_fact_fields(target("entity", "people/alice"), "lesson", "x", {}, ns);
  ASSERT_TRUE(people);
  EXPECT_EQ(*people, (Json{{"subject", "alice"}, {"relation", "lesson"}, {"object", "x"}}));
  EXPECT_EQ((*derived_fact_fields(target("entity", "alice"), "r", "o", {}, ns))["subject"], "alice");
  EXPECT_FALSE(derived_fact_fields(target("entity", "people/"), "r", "o", {}, ns));
  EXPECT_FALSE(derived_fact_fields(target("grain", "abc"), "r", "o", {}, ns));
}

// With h1 to h3 the vote is two for b against one for a. Adding h4 makes it two each, and the
// smaller name a wins.
TEST(MajorityNamespace, CountsVotesAndBreaksTiesByName) {
  const std::map<std::string, std::string> ns = {{"h1", "b"}, {"h2", "a"}, {"h3", "b"}, {"h4", "a"}, {"h5", ""}};
  EXPECT_EQ(majority_namespace({"h1", "h2", "h3"}, ns), "b");
  EXPECT_EQ(majority_namespace({"h1", "h2", "h3", "h4"}, ns), "a");
  // An empty namespace (h5) and a hash missing from the map (zz) cast no vote, so there is no
  // majority.
  EXPECT_EQ(majority_namespace({"h5", "zz"}, ns), std::nullopt);
  const auto fields = derived_fact_fields(target("entity", "x"), "r", "o", {"h1", "h3"}, ns);
  EXPECT_EQ((*fields)["namespace"], "b");
}

// The two name guards treat length differently: a relation of 70 characters is cut to 64, while a
// skill name of 65 is refused. Both trim outer spaces and refuse inner ones.
TEST(TextGuards, RelationsNamesAndDefinitionBodies) {
  EXPECT_EQ(sanitize_relation(" prefers.tea:v_1-a "), "prefers.tea:v_1-a");
  EXPECT_EQ(sanitize_relation("has alias"), std::nullopt);
  EXPECT_EQ(sanitize_relation(std::string(70, 'r')), std::string(64, 'r'));
  EXPECT_EQ(sanitize_relation(""), std::nullopt);

  EXPECT_EQ(sanitize_skill_name("  deploy-app  "), "deploy-app");
  EXPECT_EQ(sanitize_skill_name("Deploy_App"), "Deploy_App");
  EXPECT_EQ(sanitize_skill_name(std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(sanitize_skill_name("deploy app"), std::nullopt);
  EXPECT_EQ(sanitize_skill_name("café"), std::nullopt);

  struct Body {
    std::string text;
    bool ok;
  };
  // Forbidden words match as whole words in any letter case, so "dropped", "drop_table" and
  // "forgetful" pass while "DROP" and "Forget" fail. A single brace of either kind is enough to
  // refuse a body.
  const std::vector<Body> bodies = {
      {"RECALL facts WHERE relation = \"dropped\"", true},
      {"RECALL facts WHERE drop_table = 1", true},
      {"RECALL facts LIMIT 5; DROP QUERY \"x\"", false},
      {"Forget it", false},
      {"redefine forgetful", true},
      {"RECALL facts WHERE x = {y}", false},
      {"a}b", false},
      {"purge", false},
      {"définir define", false},
  };
  for (const auto& b : bodies) EXPECT_EQ(safe_definition_body(b.text), b.ok) << b.text;
}

TEST(PlanPaths, OnlyRetriesAndEdgeConditionsAreEditable) {
  struct Case {
    std::string path;
    bool allowed;
  };
  // A retry path needs exactly one non-empty name after the dot. An edge index may carry a plus
  // sign but no minus or space, and it must fit its integer type: the 20-digit one exceeds 64 bits
  // and is refused instead of wrapping.
  const std::vector<Case> cases = {
      {"retries.fetch", true},   {"retries.", false},         {"retries.a.b", false},
      {"edges.0.cond", true},    {"edges.+2.max_cycles", true}, {"edges.-1.cond", false},
      {"edges.x.cond", false},   {"edges.0.src", false},       {"nodes.0", false},
      {"edges.+.cond", false},   {"edges. 1.cond", false},     {"retries", false},
      {"edges.99999999999999999999.cond", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_edit_allowed(c.path), c.allowed) << c.path;
}

TEST(PlanPaths, ValuesAreBoundedCountsOrCleanConditions) {
  struct Case {
    std::string path;
    Json value;
    bool ok;
  };
  // Retry counts are integers from 0 to 1000; 2.0 is refused because it is stored as a float. A
  // condition may have up to 200 characters and must be neither blank nor contain a tab. The last
  // row fails on its path, although 1 would be a valid count.
  const std::vector<Case> cases = {
      {"retries.x", 1000, true},
      {"retries.x", 1001, false},
      {"retries.x", 2.0, false},
      {"retries.x", -1, false},
      {"retries.x", "3", false},
      {"edges.0.max_cycles", 0, true},
      {"edges.0.cond", std::string(200, 'c'), true},
      {"edges.0.cond", std::string(201, 'c'), false},
      {"edges.0.cond", "  ", false},
      {"edges.0.cond", "a\tb", false},
      {"edges.0.cond", 5, false},
      {"nodes.0", 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_value_ok(c.path, c.value), c.ok) << c.path << " " << c.value.dump();
}

// Getting and setting only walk the JSON. "nodes.1" can be written here although plan_edit_allowed
// refuses node paths, so that check has to happen before plan_set.
TEST(PlanPaths, GetAndSetWalkTheBody) {
  Json body = {{"nodes", {"fetch", "tag"}}, {"edges", {{{"src", "fetch"}, {"dst", "tag"}}}}};
  EXPECT_TRUE(plan_get(body, "edges.0.cond").is_null());  // a missing key reads as null
  EXPECT_EQ(plan_get(body, "nodes.+1"), "tag");
  EXPECT_TRUE(plan_get(body, "nodes.2").is_null());

  // The body starts without a retries object, so this call creates it.
  EXPECT_TRUE(plan_set(body, "retries.fetch", 3));
  EXPECT_EQ(body["retries"], (Json{{"fetch", 3}}));
  // Adding a new key to an existing edge is allowed; index 5 below fails because that edge does
  // not exist.
  EXPECT_TRUE(plan_set(body, "edges.0.cond", "ok == true"));
  EXPECT_EQ(body["edges"][0]["cond"], "ok == true");
  EXPECT_FALSE(plan_set(body, "edges.5.cond", "x"));
  EXPECT_FALSE(plan_set(body, "nodes.2", "x"));  // never appends
  EXPECT_TRUE(plan_set(body, "nodes.1", "label"));
  EXPECT_FALSE(plan_set(body, "missing.a", 1));  // nothing but retries is created on the way
  EXPECT_FALSE(body.contains("missing"));
}

}  // namespace
}  // namespace kelno::loop
