/*
 * Checks how a model's JSON reply becomes an LlmDraft and how the proposal held inside it becomes
 * a typed DraftProposal. These are two separate steps with different strictness: read_draft
 * returns an error with a message, while parsed_proposal gives nullopt for a faulty proposal. The
 * helper draft() runs the first step from text, and draft_proposal() skips it by filling the draft
 * by hand, so that a proposal case cannot fail for reasons of the outer record.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "llm/protocol/draft.hpp"

namespace kelno::llm::protocol {
namespace {

using P = DraftProposal;

// A parse or read failure is recorded with EXPECT and a default value is returned, so the caller's
// own checks still run. Comparing the result with LlmDraft{} therefore proves nothing alone; the
// EXPECTs here are what fail the test.
LlmDraft draft(std::string_view json) {
  auto value = core::parse_buffered(json);
  EXPECT_TRUE(value.has_value()) << json;
  auto d = read_draft(value ? *value : core::BufferedJson{});
  EXPECT_TRUE(d.has_value()) << json << ": " << (d ? "" : d.error().to_string());
  return d ? *d : LlmDraft{};
}

std::optional<P> draft_proposal(std::string_view proposal_json, std::string_view lesson = "") {
  LlmDraft d;
  d.lesson = lesson;
  // KeepLast lets a repeated key through with its last value, which is why relation "a" then "b"
  // reads as "b" in the table below.
  auto p = core::parse_json(proposal_json, core::DuplicateKeys::KeepLast);
  EXPECT_TRUE(p.has_value()) << proposal_json;
  // JSON null is left as an unset proposal, the state in which the top-level lesson can be used
  // instead.
  if (p && !p->is_null()) d.proposal = *p;
  return d.parsed_proposal();
}

TEST(DraftProposal, ReadsEachKindFromObjectOrArray) {
  // In the array form the kind comes first and the fields follow in order, and fields left off the
  // end take their defaults. Keys that do not belong to the kind are ignored whatever their type,
  // as with "body":5 on a lesson. An edit without "from" reads it as JSON null, and 4294967295 is
  // the largest max_cycles a 32-bit unsigned value can hold.
  const std::pair<std::string_view, P> cases[] = {
      {R"({"kind":"fact","relation":"alias","object":"Bob"})", P{P::Fact{"alias", "Bob"}}},
      {R"({"object":"Bob","relation":"alias","kind":"fact"})", P{P::Fact{"alias", "Bob"}}},
      {R"(["fact","alias","Bob"])", P{P::Fact{"alias", "Bob"}}},
      {R"({"kind":"fact"})", P{P::Fact{}}},
      {R"({"kind":"fact","relation":"a","relation":"b"})", P{P::Fact{"b", ""}}},
      {R"({"kind":"lesson","lesson":"Do x","target":"entity:a/b","body":5})", P{P::Lesson{"Do x"}}},
      {R"({"kind":"query_revision","body":"RECALL facts"})", P{P::QueryRevision{"RECALL facts"}}},
      {R"({"kind":"code_revision","source":"x = 1"})", P{P::CodeRevision{"x = 1"}}},
      {R"(["skill"])", P{P::Skill{}}},
      {R"({"kind":"skill","description":"d","when_to_use":"w","steps":["a","b"]})",
       P{P::Skill{"d", "w", {"a", "b"}}}},
      {R"({"kind":"consolidation","lesson":"one","supersedes":["h1","h2"]})", P{P::Consolidation{"one", {"h1", "h2"}}}},
      {R"({"kind":"plan_revision","edits":[{"path":"retries.fetch","to":3}]})",
       P{P::PlanRevision{{PlanEdit{"retries.fetch", nullptr, 3}}}}},
      {R"({"kind":"plan_revision","edits":[["edges.0.cond",{"a":1},[true]]]})",
       P{P::PlanRevision{{PlanEdit{"edges.0.cond", core::Json{{"a", 1}}, core::Json::array({true})}}}}},
      {R"({"kind":"plan","description":"d","nodes":[{"id":"a","tool":"t","step":"s"},["b","u"]],)"
       R"("edges":[{"src":"a","dst":"b","cond":null,"max_cycles":4294967295},["b","a","x == 1",2]]})",
       P{P::Plan{"d",
                 "",
                 {{"a", "t", "s"}, {"b", "u", ""}},
                 {{"a", "b", std::nullopt, 4294967295u}, {"b", "a", "x == 1", 2u}}}}},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(draft_proposal(json), want) << json;
}

TEST(DraftProposal, AnyFaultGivesNone) {
  // Kinds match by exact case, and a wrongly typed field spoils the whole proposal. max_cycles
  // must be written as an integer: 3.0 and 3e0 are refused although their value is whole, and
  // 4294967296 is one past the 32-bit range.
  const std::string_view cases[] = {
      R"({"kind":"Fact","relation":"r"})",
      R"({"kind":"FACT"})",
      R"({"relation":"r","object":"o"})",
      R"({"kind":7})",
      R"({"kind":"fact","relation":5})",
      R"({"kind":"fact","relation":null})",
      R"({"kind":"skill","steps":"one step"})",
      R"({"kind":"skill","steps":[1]})",
      R"({"kind":"plan","edges":[{"max_cycles":-1}]})",
      R"({"kind":"plan","edges":[{"max_cycles":2.5}]})",
      R"({"kind":"plan","edges":[{"max_cycles":3.0}]})",
      R"({"kind":"plan","edges":[{"max_cycles":3e0}]})",
      R"({"kind":"plan","edges":[{"max_cycles":4294967296}]})",
      R"({"kind":"plan","nodes":["a"]})",
      R"(["fact","a","b","c"])",
      R"([])",
      R"([5,"a"])",
      R"("fact")",
      R"(5)",
      R"(true)",
  };
  // The lesson is filled on purpose: if a broken proposal fell back to it, the result would be a
  // Lesson instead of nullopt.
  for (auto json : cases) EXPECT_EQ(draft_proposal(json, "fallback lesson"), std::nullopt) << json;
}

TEST(DraftProposal, TheTopLevelLessonStandsInOnlyWithoutAProposal) {
  EXPECT_EQ(draft_proposal("null", "  Record the vendor  "), (P{P::Lesson{"  Record the vendor  "}}));
  // U+3000 is the ideographic space, so the blank check has to cover more than ASCII whitespace.
  // The case above shows that a lesson that isn't blank keeps its outer spaces.
  EXPECT_EQ(draft_proposal("null", " \t\u3000"), std::nullopt);
  EXPECT_EQ(draft_proposal("null", ""), std::nullopt);
  EXPECT_EQ(draft_proposal(R"("a lesson as a string")", "filled"), std::nullopt);
  EXPECT_EQ(draft_proposal(R"({"kind":"fact"})", "filled"), (P{P::Fact{}}));
}

TEST(DraftProposal, ReadingLeavesTheDraftAsItIs) {
  const LlmDraft d = draft(R"({"proposal":{"kind":"lesson","lesson":"x"}})");
  const LlmDraft before = d;
  EXPECT_EQ(d.parsed_proposal(), d.parsed_proposal());
  EXPECT_EQ(d, before);
  EXPECT_EQ(d.parsed_proposal()->kind(), "lesson");
}

TEST(LlmDraftReader, DefaultsAndTheArrayForm) {
  EXPECT_EQ(draft("{}"), LlmDraft{});
  EXPECT_EQ(draft(R"({"proposal":null})").proposal, std::nullopt);
  EXPECT_EQ(draft(R"({"confidence":1})").confidence, 1.0);
  // The positions are summary, target, guidance, evidence, confidence, lesson, proposal. Seven
  // elements are the full form; shorter arrays leave the rest at default, and an eighth element is
  // an error.
  const LlmDraft a = draft(R"(["s","t","g",["e1"],0.5,"l",{"kind":"lesson"}])");
  EXPECT_EQ(a.summary, "s");
  EXPECT_EQ(a.target, "t");
  EXPECT_EQ(a.guidance, "g");
  EXPECT_EQ(a.evidence, std::vector<std::string>{"e1"});
  EXPECT_EQ(a.confidence, 0.5);
  EXPECT_EQ(a.lesson, "l");
  EXPECT_EQ(a.proposal, (core::Json{{"kind", "lesson"}}));
  EXPECT_EQ(draft(R"(["only a summary"])").summary, "only a summary");
}

TEST(LlmDraftReader, RefusesRepeatsAndWrongTypes) {
  // Null is accepted for the proposal but not for these fields. Unlike in a proposal, a repeated
  // key is an error here, which parse_buffered still lets read_draft see.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"summary":"a","summary":"b"})", "duplicate field `summary`"},
      {R"({"confidence":null})", "invalid type: null, expected f64"},
      {R"({"evidence":null})", "invalid type: null, expected a sequence"},
      {R"({"summary":null})", "invalid type: null, expected a string"},
      {R"(["s","t","g",[],0,"l",null,1])", "invalid length 8, expected fewer elements in array"},
  };
  for (const auto& [json, message] : cases) {
    auto value = core::parse_buffered(json);
    ASSERT_TRUE(value.has_value());
    auto d = read_draft(*value);
    ASSERT_FALSE(d.has_value()) << json;
    EXPECT_EQ(d.error().message(), message) << json;
  }
}

}  // namespace
}  // namespace kelno::llm::protocol
