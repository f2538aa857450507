// Evidence rendering, citations, claims and line cleaning.
#include <gtest/gtest.h>

#include "leg_substrate.hpp"
#include "loop/engine/discovery/evidence.hpp"
#include "loop/engine/discovery/instructions.hpp"

namespace kelno::loop {
namespace {

using core::Json;
using testing::addr;
using testing::grain;

// Each call starts with an empty bundle. at(0) throws if nothing was added, so the case with
// nothing to show proves that such a grain still becomes an item, with empty text.
std::string rendered(const Json& fields, EvidenceAttribution attribution = EvidenceAttribution::Named,
                     std::string type = "observation") {
  EvidenceBundle bundle;
  push_evidence(bundle, grain(addr("1"), std::move(type), "ns", 1, fields), attribution);
  return bundle.items.at(0).text;
}

TEST(PushEvidence, RendersEachGrainShape) {
  struct Case {
    const char* name;
    Json fields;
    EvidenceAttribution attribution;
    std::string want;
  };
  // All cases use the same grain type, so the shape is chosen by the fields alone. A tool input
  // that is an object is printed as JSON and a text input as it stands. Only a true boolean marks
  // an error, so "yes" reads as ok. Anonymous attribution drops the observer and leaves the bare
  // text.
  const std::vector<Case> cases = {
      {"triple", {{"subject", "alice"}, {"relation", "likes"}, {"object", "tea"}}, EvidenceAttribution::Named,
       "alice likes tea"},
      {"triple with empty relation", {{"subject", "a"}, {"relation", ""}, {"object", "b"}}, EvidenceAttribution::Named,
       "a  b"},
      {"failed tool call",
       {{"tool_name", "search"}, {"is_error", true}, {"input", {{"q", "x"}}}, {"content", "timeout"}},
       EvidenceAttribution::Named,
       "tool search input={\"q\":\"x\"} error: timeout"},
      {"tool call without status or input", {{"name", "search"}, {"result", "3 hits"}}, EvidenceAttribution::Named,
       "tool search ok: 3 hits"},
      {"tool call with a text input and a non-boolean status",
       {{"tool_name", "t"}, {"is_error", "yes"}, {"input", "q"}},
       EvidenceAttribution::Named,
       "tool t input=q ok: "},
      {"person's observation",
       {{"observer_id", "ana"}, {"observer_type", "human"}, {"subject", "billing"}, {"text", "refunds take 5 days"}},
       EvidenceAttribution::Named,
       "ana (a person) said of billing: refunds take 5 days"},
      {"agent's observation", {{"observer_id", "bot"}, {"content", "x"}}, EvidenceAttribution::Named, "bot observed: x"},
      {"anonymous attribution",
       {{"observer_id", "ana"}, {"observer_type", "human"}, {"text", "refunds take 5 days"}},
       EvidenceAttribution::Anonymous,
       "refunds take 5 days"},
      {"empty content skipped for body", {{"content", ""}, {"body", "b"}}, EvidenceAttribution::Named, "b"},
      {"nothing to show", {{"n", 3}}, EvidenceAttribution::Named, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rendered(c.fields, c.attribution), c.want) << c.name;
}

TEST(PushEvidence, CutsLongTextsByCharacters) {
  std::string text;
  // Each é takes two bytes in UTF-8, so the cut at 400 characters leaves 800 bytes. A cut by bytes
  // would give a different count.
  for (int i = 0; i < 500; ++i) text += "é";
  const std::string got = rendered({{"text", text}});
  EXPECT_EQ(char_count(got), 400u);
  EXPECT_EQ(got.size(), 800u);
}

TEST(PushEvidence, NumbersItemsOnceAndStopsAt64) {
  EvidenceBundle bundle;
  // Grains 0 to 63 fill the bundle and the last six are refused. A refused grain must not enter
  // seen either, or a citation could resolve to evidence that was never shown.
  for (int i = 0; i < 70; ++i)
    push_evidence(bundle, grain(addr(std::to_string(i)), "fact", "ns" + std::to_string(i % 2), 1, {{"text", "t"}}),
                  EvidenceAttribution::Named);
  // This address is already in the bundle, and the refusal leaves the size at 64.
  EXPECT_FALSE(push_evidence(bundle, grain(addr("0"), "fact", "ns", 1, {}), EvidenceAttribution::Named));
  ASSERT_EQ(bundle.size(), 64u);
  EXPECT_EQ(bundle.seen.size(), 64u);
  EXPECT_FALSE(bundle.seen.contains(addr("64")));
  // Ids count from 1, so the first item is "e1".
  for (std::size_t i = 0; i < bundle.size(); ++i) EXPECT_EQ(bundle.items[i].id, "e" + std::to_string(i + 1));
  EXPECT_EQ(bundle.evidence_namespaces.at(addr("1")), "ns1");
  EXPECT_EQ(bundle.items[0].grain_type, "fact");
}

TEST(ResolveCitation, AcceptsHashesIdsAndUniquePrefixes) {
  EvidenceBundle bundle;
  // The first two hashes share their first 12 characters, which makes that prefix ambiguous. The
  // third differs from the start, so 12 characters are enough to name it.
  const std::string a = "abcdef012345" + std::string(52, '1');
  const std::string b = "abcdef012345" + std::string(52, '2');
  const std::string c = "0123456789ab" + std::string(52, '3');
  for (const auto& h : {a, b, c}) push_evidence(bundle, grain(h, "fact", "ns", 1, {}), EvidenceAttribution::Named);
  const auto ids = bundle.id_map();
  struct Case {
    std::string citation;
    std::optional<std::string> want;
  };
  // Spaces around an id are ignored, and "e3" is the third grain pushed. A prefix needs at least
  // 12 hex characters and exactly one match; anything else resolves to nothing.
  const std::vector<Case> cases = {
      {"  e3 ", c},
      {a, a},
      {"0123456789AB", c},            // 12 characters, any case
      {"0123456789a", std::nullopt},  // 11 characters
      {"abcdef012345", std::nullopt},  // shared by two hashes
      {"e9", std::nullopt},
      {"0123456789ag", std::nullopt},  // not hex
  };
  for (const auto& k : cases) EXPECT_EQ(resolve_citation(k.citation, bundle.seen, ids), k.want) << k.citation;
}

TEST(ClaimText, CutsTheSummaryAndAddsTheChange) {
  // The summary is cut from 250 to 200 characters, and without a change nothing follows it. A
  // change is joined on with one space.
  const std::string summary(250, 's');
  EXPECT_EQ(claim_text(summary, std::nullopt), std::string(200, 's'));
  EXPECT_EQ(claim_text("short", "Proposed lesson to record: \"x\""), "short Proposed lesson to record: \"x\"");
}

TEST(SanitizeLine, MapsControlsTrimsAndCuts) {
  // Controls become spaces, then the ends are trimmed, then the text is cut: "a b c" cut to 3
  // characters gives "a b". Cutting first would spend the limit on the leading spaces.
  EXPECT_EQ(sanitize_line("  a\tb\u0085c  ", 3), "a b");
  EXPECT_EQ(sanitize_line("\n\x01 x \x7f", 10), "x");
  // The limit counts characters, so two é survive whole although they take four bytes.
  EXPECT_EQ(sanitize_line("ééé", 2), "éé");
  EXPECT_EQ(sanitize_line("   ", 5), "");
  EXPECT_EQ(sanitize_line("ab  cd", 3), "ab ");  // the cut is not trimmed again
}

TEST(DiscoverInstructions, FollowThePolicyAndTheBriefs) {
  Policy policy;
  // With both switched off, the optional points must not appear in the text, and the later checks
  // turn them on one at a time.
  policy.skills.enabled = false;
  policy.plans.enabled = false;
  const std::string base = discover_instructions_for(policy, {});
  EXPECT_TRUE(base.starts_with("You review an agent's memory for quality."));
  EXPECT_EQ(base.find("(6)"), std::string::npos);

  policy.skills.enabled = true;
  // The minimum is written into the instructions, so the model is told the policy's own lower
  // bound of 3.
  policy.skills.min_steps = 3;
  const std::string with_skills = discover_instructions_for(policy, {});
  EXPECT_NE(with_skills.find("Give 3 to 20 ordered steps"), std::string::npos);
  // Plans are still off, so enabling skills must not bring in this point.
  EXPECT_EQ(with_skills.find("(7)"), std::string::npos);

  std::vector<llm::protocol::FindingBrief> briefs = {{"loop.lesson_pile", "s", "t", "low"}};
  EXPECT_EQ(discover_instructions_for(policy, briefs).find("(8)"), std::string::npos);
  // Only the finding with the "/1" suffix brings in point (8); the bare name above did not.
  briefs.push_back({"loop.lesson_pile/1", "s", "t", "low"});
  EXPECT_NE(discover_instructions_for(policy, briefs).find("(8)"), std::string::npos);

  policy.discover_objective = DiscoverObjective::Learner;
  EXPECT_NE(discover_instructions_for(policy, {}).find("you are the learning stage"), std::string::npos);
}

}  // namespace
}  // namespace kelno::loop
