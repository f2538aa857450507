// The record bodies of observation, goal, state, reasoning, consensus,
// consent and skill grains, read back through the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/grain/consensus.hpp"
#include "core/grain/consent.hpp"
#include "core/grain/goal.hpp"
#include "core/grain/observation.hpp"
#include "core/grain/reasoning.hpp"
#include "core/grain/skill.hpp"
#include "core/grain/state.hpp"
#include "core/record/grain_reader.hpp"
#include "core/record/grain_writer.hpp"

namespace kelno::core {
namespace {

using Keys = std::set<std::string>;

// Sends a grain through the writer and back through the reader, so the tests see what the record
// really holds. The grain is taken by value, which leaves the caller's object without the fixed
// time. The call to error() runs only when the check fails, as the streamed part is not evaluated
// otherwise.
template <class G>
DeserializedGrain decoded(G grain) {
  grain.common().created_at = 1'700'000'000'000;
  auto record = serialize_grain(grain);
  EXPECT_TRUE(record.has_value()) << record.error().to_string();
  auto g = deserialize_blob(record->bytes);
  EXPECT_TRUE(g.has_value());
  return *g;
}

// The body's keys other than the common fields every grain carries.
Keys own_keys(const DeserializedGrain& g) {
  Keys out;
  for (const auto& [k, v] : g.fields)
    if (k != "confidence" && k != "created_at") out.insert(k);
  return out;
}

// Gives both sides of a comparison the same creation time, so a difference in hash can come only
// from the content. The grain must be one that can be written.
template <class G>
Hash address(G grain) {
  grain.common().created_at = 1;
  return serialize_grain(grain)->hash;
}

// Required text is written even when empty, as with the observation's two names, and a null state
// context still produces its key. A goal also gets a "goal_state" of "active" without being given
// one.
TEST(GrainKinds, MinimalBodiesHoldOnlyTheirRequiredKeys) {
  EXPECT_EQ(own_keys(decoded(Observation("", ""))), (Keys{"type", "observer_id", "observer_type"}));
  const auto goal = decoded(Goal("ship it"));
  EXPECT_EQ(own_keys(goal), (Keys{"type", "description", "goal_state"}));
  EXPECT_EQ(goal.get_str("goal_state"), "active");
  EXPECT_EQ(own_keys(decoded(Reasoning{})), (Keys{"type"}));
  EXPECT_EQ(own_keys(decoded(Consensus{})), (Keys{"type"}));
  EXPECT_EQ(own_keys(decoded(Consent(""))), (Keys{"type", "subject_did"}));
  EXPECT_EQ(own_keys(decoded(Skill("n", "d"))), (Keys{"type", "name", "description"}));
  EXPECT_EQ(own_keys(decoded(State(nlohmann::json(nullptr)))), (Keys{"type", "context"}));
}

TEST(GrainKinds, AbsentAndEmptyStayApartWhereTheKindSaysSo) {
  // An empty list and a null are both values here, so they are written and give the goal a
  // different hash from one that never set them.
  Goal with_empty("g");
  with_empty.parent_goals = std::vector<std::string>{};
  with_empty.criteria_structured = nlohmann::json(nullptr);
  const auto g = decoded(with_empty);
  EXPECT_EQ(*g.find("parent_goals"), nlohmann::json::array());
  EXPECT_TRUE(g.find("criteria_structured")->is_null());
  EXPECT_NE(address(with_empty), address(Goal("g")));

  // A state's empty plan and history are written like absent ones.
  State empty_plan(nlohmann::json::object());
  empty_plan.plan = std::vector<std::string>{};
  empty_plan.history = std::vector<nlohmann::json>{};
  EXPECT_EQ(address(empty_plan), address(State(nlohmann::json::object())));

  // Empty optional strings are kept as well: reading back "" shows that the key was written.
  Consent c("");
  c.scope = "";
  EXPECT_EQ(decoded(c).get_str("scope"), "");
  Observation o("a", "b");
  o.subject = "";
  EXPECT_EQ(decoded(o).get_str("subject"), "");
}

TEST(GrainKinds, InMemoryObservationFieldsNeverReachTheRecord) {
  Observation plain("me", "agent");
  Observation busy = plain;
  // These three fields leave the hash unchanged, so they can differ between two observations that
  // share an address. The mode and scope set further down are written, in lower case.
  busy.frame_id = "f";
  busy.sync_group = "s";
  busy.compression_ratio = 0.5;
  EXPECT_EQ(address(plain), address(busy));
  busy.observation_mode = ObservationMode::Batch;
  busy.observation_scope = ObservationScope::Public;
  const auto g = decoded(busy);
  EXPECT_EQ(g.get_str("observation_mode"), "batch");
  EXPECT_EQ(g.get_str("observation_scope"), "public");
}

TEST(GrainKinds, StateContextTakesTheKeyAndTheCommonOneMovesAside) {
  // Both the state and its common fields have a context, and both would use the same key. The
  // state's own one keeps "context", and the common one is stored as "common_context" so that
  // neither overwrites the other.
  State s(nlohmann::json{{"b", 1}, {"a", 2}});
  s.common().context = nlohmann::json{{"note", "x"}};
  s.plan = std::vector<std::string>{"step one", "step two"};
  const auto g = decoded(s);
  EXPECT_EQ(*g.find("context"), (nlohmann::json{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(*g.find("common_context"), (nlohmann::json{{"note", "x"}}));
  EXPECT_EQ(*g.find("plan"), (nlohmann::json{"step one", "step two"}));
}

// The proficiency is taken from the common confidence: 1.0 by default for the held skill, 0.25 for
// the practised one. Either a holder or a practice count is enough to have it written, and the
// confidence is still written under its own key.
TEST(GrainKinds, SkillProficiencyIsWrittenOnlyForAHeldOrPractisedSkill) {
  Skill held("n", "d");
  held.holder_did = "did:x";
  EXPECT_EQ(decoded(held).get_f64("proficiency"), 1.0);
  Skill practised("n", "d");
  practised.practice_count = 7;
  practised.common().confidence = 0.25;
  const auto g = decoded(practised);
  EXPECT_EQ(g.get_f64("proficiency"), 0.25);
  EXPECT_EQ(g.get_f64("confidence"), 0.25);
  EXPECT_EQ(g.get_u64("practice_count"), 7u);
  EXPECT_EQ(decoded(Skill("n", "d")).find("proficiency"), nullptr);
}

TEST(GrainKinds, SkillStrategiesKeepFullKeysInSortedOrder) {
  Skill s("n", "d");
  s.strategies = {{"c1", "w1", std::nullopt}, {"c2", "w2", "why"}};
  const auto g = decoded(s);
  // The first strategy has no description, so its key is missing altogether rather than null.
  EXPECT_EQ(*g.find("strategies"), (nlohmann::json{{{"condition", "c1"}, {"workflow", "w1"}},
                                                   {{"condition", "c2"}, {"description", "why"}, {"workflow", "w2"}}}));
  // Copied before the tools are set, so the two skills differ only in tool order. The order is
  // part of the hash, so sorting the list on writing would break this.
  Skill reordered = s;
  s.allowed_tools = {"a", "b"};
  reordered.allowed_tools = {"b", "a"};
  EXPECT_NE(address(s), address(reordered));
  // The same word in two spellings: é as one code point, and as e followed by a combining accent.
  // Equal hashes mean the writer brings both to one form before hashing.
  Skill composed = s;
  Skill decomposed = s;
  composed.allowed_tools = {"caf\xC3\xA9"};
  decomposed.allowed_tools = {"cafe\xCC\x81"};
  EXPECT_EQ(address(composed), address(decomposed));
}

// Assigning the value succeeds and the failure appears only when the grain is written. NaN and
// infinity are tried in fields of two different grains and give the same error.
TEST(GrainKinds, NonFiniteFloatsFailTheWrite) {
  const std::string expected = "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized";
  Goal g("g");
  g.progress = std::nan("");
  auto goal = serialize_grain(g);
  ASSERT_FALSE(goal.has_value());
  EXPECT_EQ(goal.error().to_string(), expected);
  Consensus c;
  c.threshold = INFINITY;
  auto consensus = serialize_grain(c);
  ASSERT_FALSE(consensus.has_value());
  EXPECT_EQ(consensus.error().to_string(), expected);
}

// The positional form needs three elements even when the description is null, so ["c","w"] is too
// short. In the object form the description may be left out, and an unknown key such as "weight"
// is ignored.
TEST(SkillStrategyJson, ReaderTable) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"condition":"c","workflow":"w"})", "ok"},
      {R"({"condition":"c","workflow":"w","description":null,"weight":3})", "ok"},
      {R"(["c","w",null])", "ok"},
      {R"({"workflow":"w","description":"d"})", "missing field `condition`"},
      {R"({"condition":"c"})", "missing field `workflow`"},
      {R"(["c","w"])", "invalid length 2, expected struct SkillStrategy with 3 elements"},
      {R"(["c","w","d","e"])", "invalid length 4, expected fewer elements in array"},
      {R"("c")", "invalid type: string \"c\", expected struct SkillStrategy"},
      {R"({"condition":1,"workflow":"w"})", "invalid type: integer `1`, expected a string"},
      // A type problem is found before a missing key.
      {R"({"description":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = skill_strategy_from_json(nlohmann::json::parse(c.json));
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.json;
  }
  // The table only shows that the text was accepted; this checks that the positions land in the
  // right fields and that null becomes an absent description.
  auto three = skill_strategy_from_json(nlohmann::json::parse(R"(["c","w",null])"));
  EXPECT_EQ(*three, (SkillStrategy{"c", "w", std::nullopt}));
}

}  // namespace
}  // namespace kelno::core
