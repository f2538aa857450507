/*
 * Checks the path from a model's reply text to accepted facts: parse_extract turns one reply into
 * facts, and extract_pipeline asks an extractor model, applies a confidence floor and then lets an
 * optional grounder model confirm the remaining claims. ScriptedLlm plays both models, so a test
 * can set the replies and afterwards inspect what was sent, or that nothing was sent.
 */
#include "llm/extract/extract.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "core/json/json_reader.hpp"

namespace kelno::llm::extract {
namespace {

// Answers each request with the next scripted reply and keeps the requests.
class ScriptedLlm final : public LlmBackend {
 public:
  explicit ScriptedLlm(std::deque<std::string> replies) : replies_(std::move(replies)) {}
  std::string model() const override { return "scripted"; }
  // The request is kept before the script is checked, so a call that finds no reply still shows up
  // in requests. The interface makes this method const, hence the mutable members.
  std::expected<std::string, LoopError> complete(std::string_view request) const override {
    requests.emplace_back(request);
    if (replies_.empty()) return std::unexpected(LoopError::llm("no reply scripted"));
    std::string r = replies_.front();
    replies_.pop_front();
    return r;
  }
  mutable std::vector<std::string> requests;

 private:
  mutable std::deque<std::string> replies_;
};

std::string triple(const ExtractedFact& f) { return f.subject + "|" + f.relation + "|" + f.object; }

TEST(Extract, InstructionTextsHaveTheirSizes) {
  // The byte counts pin the instruction texts: an edit that changes a text's length has to change
  // its number here too.
  EXPECT_EQ(extraction_instruction().size(), 985u);
  EXPECT_EQ(entailment_instruction().size(), 480u);
  // A blank third argument has to give the same request as an absent one.
  EXPECT_EQ(extract_request("c", "  "), extract_request("c", std::nullopt));
}

TEST(Extract, ParseExtractTable) {
  // A reply that can't be read gives an empty list, not an error. The record may be positional, so
  // in [[{...}]] the outer array is the record and the inner one its facts, while [{...}] puts an
  // object where the facts list belongs. A fact without an object is skipped alone and its
  // neighbours stay.
  struct Case {
    std::string reply;
    std::vector<std::string> facts;
  } cases[] = {
      {"```json\n{\"facts\":[{\"subject\":\" Ada \",\"relation\":\"works_at\",\"object\":\"Acme\"}]}\n```",
       {"Ada|works_at|Acme"}},
      {"```{\"facts\":[{\"subject\":\"a\",\"relation\":\"b\",\"object\":\"c\"}]}```", {}},
      {R"([{"subject":"a","relation":"b","object":"c"}])", {}},  // a bare list is not the record
      {R"([[{"subject":"a","relation":"b","object":"c"}]])", {"a|b|c"}},
      {R"({"facts":[["a","b","c",0.5],["d","e"]]})", {"a|b|c"}},  // positional, missing object skipped
      {R"({"facts":[["a","b","c",0.5,1]]})", {}},
      {R"({"facts":[{"subject":"a","relation":"b","object":"c","confidence":"0.9"}]})", {}},
      {R"({"facts":[{"subject":"a","relation":"b"},{"subject":"x","relation":"y","object":"z"}]})", {"x|y|z"}},
      {R"({"facts":[],"facts":[]})", {}},
      {R"({"facts":[]} trailing)", {}},
      {R"({"other":1})", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : parse_extract(c.reply)) got.push_back(triple(f));
    EXPECT_EQ(got, c.facts) << c.reply;
  }
}

TEST(Extract, ConfidenceDefaultsClampsAndTheCap) {
  // Absent and null confidence both become 0.8, and values outside 0 to 1 are clamped: 1.7 gives
  // 1.0 and -0.2 gives 0.0.
  auto f = parse_extract(R"({"facts":[{"subject":"a","relation":"b","object":"c"},)"
                         R"({"subject":"a","relation":"b","object":"d","confidence":1.7},)"
                         R"({"subject":"a","relation":"b","object":"e","confidence":-0.2},)"
                         R"({"subject":"a","relation":"b","object":"f","confidence":null}]})");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].confidence, 0.8);
  EXPECT_EQ(f[1].confidence, 1.0);
  EXPECT_EQ(f[2].confidence, 0.0);
  EXPECT_EQ(f[3].confidence, 0.8);
  // The first fact has a blank subject and is dropped before the cap counts. Of s0 to s69 the
  // first 64 stay, so the last is s63; had the blank one used a place, it would be s62.
  std::string many = R"({"facts":[{"subject":" ","relation":"r","object":"o"})";
  for (int i = 0; i < 70; ++i) many += R"(,{"subject":"s)" + std::to_string(i) + R"(","relation":"r","object":"o"})";
  many += "]}";
  const auto capped = parse_extract(many);
  ASSERT_EQ(capped.size(), 64u);
  EXPECT_EQ(capped.back().subject, "s63");
}

TEST(Extract, PipelineFloorAndGrounding) {
  // The floor of 0.5 is inclusive: object "1" at 0.5 passes and "2" at 0.49 is dropped. "3" and
  // "4" carry no confidence and pass with the default 0.8. The proposed count of 4 is taken before
  // the floor.
  ScriptedLlm extractor({R"({"facts":[{"subject":"a","relation":"r","object":"1","confidence":0.5},)"
                      R"({"subject":"a","relation":"r","object":"2","confidence":0.49},)"
                      R"({"subject":"a","relation":"r","object":"3"},{"subject":"a","relation":"r","object":"4"}]})"});
  // The ids index the claims left after the floor, so 0, 1 and 2 mean objects "1", "3" and "4". Id
  // 7 matches no claim and is ignored, the second verdict for id 1 does not undo the first, and
  // "4" is dropped because no verdict names it.
  ScriptedLlm grounder({R"({"results":[{"id":0,"supported":true},{"id":7,"supported":true},)"
                     R"({"id":1,"supported":true},{"id":1,"supported":false}]})"});
  auto out = extract_pipeline(extractor, &grounder, "abc", 0.5, "source text", std::nullopt);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->proposed, 4u);
  EXPECT_TRUE(out->grounded);
  ASSERT_EQ(out->facts.size(), 2u);
  EXPECT_EQ(out->facts[0].object, "1");
  EXPECT_EQ(out->facts[1].object, "3");
  ASSERT_EQ(grounder.requests.size(), 1u);
  const auto sent = *core::parse_json(grounder.requests[0]);
  EXPECT_EQ(sent["claims"].size(), 3u);
  EXPECT_EQ(sent["claims"][2]["claim"], "a r 4");
  EXPECT_EQ(sent["claims"][0]["evidence"][0]["hash"], "abc");
  EXPECT_TRUE(grounder.requests[0].starts_with(R"({"loop":1,"op":"ground","instructions":"You check entailment)"));

  // With blank source text neither model is asked. Both scripts are empty, so a stray call would
  // also come back as an error.
  ScriptedLlm blank({});
  ScriptedLlm unused({});
  auto none = extract_pipeline(blank, &unused, "h", 0.0, " \n ", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->grounded);
  EXPECT_TRUE(blank.requests.empty() && unused.requests.empty());

  // A null grounder is allowed, and the extractor's error reaches the caller with its text
  // unchanged.
  ScriptedLlm failing({});
  EXPECT_EQ(extract_pipeline(failing, nullptr, "h", 0.0, "x", std::nullopt).error().to_string(),
            "LOP-E050 LLM backend error: no reply scripted");
}

}  // namespace
}  // namespace kelno::llm::extract
