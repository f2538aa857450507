/*
 * Pins the exact bytes sent to a model: the request JSON from write_request and the instruction
 * texts that go into it. Requests are compared as whole strings, so key order, omitted lists and
 * escaping are all part of the contract. Instruction texts are compared by length and SHA-256, and
 * the assembled discover text also by the fragments its options add. An intended change of wording
 * therefore needs a new size and digest here.
 */
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "llm/protocol/instructions.hpp"
#include "llm/protocol/request.hpp"

namespace kelno::llm::protocol {
namespace {

// Lower-case hex, to match the digests written in the tables below.
std::string sha(std::string_view text) { return core::lower_hex(core::sha256(text)); }

TEST(LoopRequest, ProbeIsTheFixedText) {
  // Compared as text, not as parsed JSON, so even added white space would fail.
  EXPECT_EQ(kProbeRequest, R"({"loop":1,"op":"probe"})");
  EXPECT_EQ(kProbeRequest.size(), 23u);
}

TEST(LoopRequest, DiscoverKeepsItsKeyOrderAndLeavesEmptyListsOut) {
  // The op is not set: a default LlmRequest is a discover request. Lists that are empty leave no
  // key behind, not an empty array.
  LlmRequest r;
  r.instructions = "I";
  r.findings = {{"loop.a/1", "s", "tool:x", "high"}};
  EXPECT_EQ(write_request(r),
            R"({"loop":1,"op":"discover","instructions":"I",)"
            R"("findings":[{"analyzer":"loop.a/1","summary":"s","target":"tool:x","severity":"high"}]})");

  // The dash goes out as raw UTF-8, while the quotes and the newline are escaped.
  r.evidence = {{"e1", "ab12", "fact", "alice — likes \"tea\"\n"}};
  r.rejected = {"r1"};
  r.approved = {"a1", "a2"};
  EXPECT_EQ(write_request(r),
            R"({"loop":1,"op":"discover","instructions":"I",)"
            R"("findings":[{"analyzer":"loop.a/1","summary":"s","target":"tool:x","severity":"high"}],)"
            R"("evidence":[{"id":"e1","hash":"ab12","grain_type":"fact","text":"alice — likes \"tea\"\n"}],)"
            R"("rejected":["r1"],"approved":["a1","a2"]})");

  LlmRequest bare;
  bare.instructions = "I";
  EXPECT_EQ(write_request(bare),
            R"({"loop":1,"op":"discover","instructions":"I"})");
}

TEST(LoopRequest, EnrichCarriesFindingsOnly) {
  // Evidence, rejected and approved are filled on purpose: an enrich request must drop them even
  // when they are not empty.
  LlmRequest r{LlmOp::Enrich, "I", {{"a", "s", "t", "low"}}, {{"e1", "h", "fact", "x"}}, {"r"}, {"a"}};
  EXPECT_EQ(write_request(r),
            R"({"loop":1,"op":"enrich","instructions":"I",)"
            R"("findings":[{"analyzer":"a","summary":"s","target":"t","severity":"low"}]})");
}

TEST(LoopRequest, GroundAndVerifyAlwaysWriteTheirLists) {
  // Unlike discover, an empty list is written as []. That holds for the outer list and for the
  // evidence inside each claim or finding.
  EXPECT_EQ(write_request(GroundRequest{"G", {}}),
            R"({"loop":1,"op":"ground","instructions":"G","claims":[]})");
  EXPECT_EQ(write_request(GroundRequest{"G", {{0, "c", {}}}}),
            R"({"loop":1,"op":"ground","instructions":"G","claims":[{"id":0,"claim":"c","evidence":[]}]})");
  EXPECT_EQ(write_request(GroundRequest{"G", {{7, "c", {{"e2", "h", "event", "t"}}}}}),
            R"({"loop":1,"op":"ground","instructions":"G","claims":[{"id":7,"claim":"c",)"
            R"("evidence":[{"id":"e2","hash":"h","grain_type":"event","text":"t"}]}]})");

  EXPECT_EQ(write_request(VerifyRequest{"V", {}}),
            R"({"loop":1,"op":"verify","instructions":"V","findings":[]})");
  EXPECT_EQ(write_request(VerifyRequest{"V", {{3, "s", "t", {}}}}),
            R"({"loop":1,"op":"verify","instructions":"V","findings":[{"id":3,"summary":"s","target":"t","evidence":[]}]})");
}

TEST(LoopRequest, ControlCharactersAreEscapedAndNonAsciiIsNot) {
  // The slash stays unescaped and so does U+2028, which JSON permits in a string. It also ends the
  // \x01 escape in the C++ literal, which would go on through any hex digits after it.
  auto text = write_request(GroundRequest{"tab\there\x01/é\u2028", {}});
  EXPECT_EQ(text, "{\"loop\":1,\"op\":\"ground\",\"instructions\":\"tab\\there\\u0001/é\u2028\",\"claims\":[]}");
}

TEST(LoopInstructions, TheFixedTextsAreKeptByteForByte) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t size;
    std::string_view digest;
  };
  const Case cases[] = {
      {"ground", ground_instructions(), 614, "4798a4aff22a4b4832ca3336ec78a4649c402d9e21a07e1bcced6af0a7d6ecc9"},
      {"verify", verify_instructions(), 1100, "6afe5e9ef9281afdc2641caa71f2a0e4a137c4094a9ef4798e9a49c02ca86e83"},
      {"enrich", enrich_instructions(), 191, "dc14a7471fc4fae80be768cf0e7121281e785ecef9c21602bd861fc22c9ed7da"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is checked beside the digest because a wrong length says more about what changed
    // than two differing hashes.
    EXPECT_EQ(c.text.size(), c.size);
    EXPECT_EQ(sha(c.text), c.digest);
    // Each text is a single line and spells out the JSON shape it wants back.
    EXPECT_EQ(c.text.find('\n'), std::string_view::npos);
    EXPECT_NE(c.text.find("Return JSON: {"), std::string_view::npos);
  }
}

TEST(LoopInstructions, DiscoverIsAssembledFromItsPieces) {
  // With default options this is the base text for the review queue, which the last case below
  // extends.
  const std::string review = discover_instructions({});
  EXPECT_EQ(review.size(), 3934u);
  EXPECT_EQ(sha(review), "27167c67d89d1cca80efc4658a810a876a8d6b18da0b888d0954b7567e4e405a");
  const std::string learner = discover_instructions({DiscoverObjective::Learner, std::nullopt, std::nullopt, false});
  EXPECT_EQ(learner.size(), 4427u);
  EXPECT_EQ(sha(learner), "e264e7e91ea3409cb85e977e1846913e71e38aeaa9ddd6ba72cfb69a537b0821");

  // The values 3 and 2 differ so that a swap would show: 3 must appear in the skill steps and 2 in
  // the run steps.
  const std::string full = discover_instructions({DiscoverObjective::Learner, 3, 2, true});
  EXPECT_EQ(full.size(), 7231u);
  EXPECT_EQ(sha(full), "722d610a8f7653ae1f740705bd00fea3c472a2bc5db260875a8c2d0043c14f1c");
  // Options only append to the learner text; they do not alter it.
  EXPECT_TRUE(full.starts_with(learner));
  EXPECT_NE(full.find(". (6) {\"kind\":\"skill\""), std::string::npos);
  EXPECT_NE(full.find("Give 3 to 20 ordered steps"), std::string::npos);
  EXPECT_NE(full.find("run: 2 to 20 steps"), std::string::npos);
  // A leftover {} would mean that a number was not filled into its slot.
  EXPECT_EQ(full.find("{}"), std::string::npos);

  // Only the consolidation paragraph, after the base text.
  const std::string pile = discover_instructions({DiscoverObjective::ReviewQueue, std::nullopt, std::nullopt, true});
  EXPECT_TRUE(pile.starts_with(review));
  EXPECT_TRUE(pile.substr(review.size()).starts_with(" (8) {\"kind\":\"consolidation\""));
}

// The slash belongs to the prefix. So "loop.lesson_pile/" matches with nothing after it, while
// "loop.lesson_pile" and "loop.lesson_piles/1" do not. Case matters as well.
TEST(LoopInstructions, LessonPileAnalyzersAreRecognisedByPrefix) {
  const std::pair<std::string_view, bool> cases[] = {
      {"loop.lesson_pile/1", true}, {"loop.lesson_pile/", true},  {"loop.lesson_pile", false},
      {"loop.lesson_piles/1", false}, {"Loop.lesson_pile/1", false}, {"", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_lesson_pile_analyzer(id), expected) << id;
}

}  // namespace
}  // namespace kelno::llm::protocol
