/*
 * Pins how model replies are read: parse_ground, parse_verify, parse_enrich and parse_discover
 * turn reply text into lists, and read_probe_reply takes out a model name. The list parsers report
 * no errors. A reply that breaks a rule anywhere gives an empty list, so a caller cannot tell it
 * from a reply with no results. Only the probe reader returns an error, with its line and column.
 * Records may be written as objects or as arrays of their fields in order, and missing fields take
 * defaults.
 */
#include <gtest/gtest.h>

#include "llm/protocol/reply.hpp"

namespace kelno::llm::protocol {
namespace {

// The rules behind the cases: no text may surround the JSON, not even a code fence; a known member
// may not repeat; ids must be non-negative integers, so 2.0 and 2e0 fail; null does not stand for
// a default; and an array record may not be longer than its fields. One bad element discards the
// good ones next to it, as with id 1 beside the string id "2".
TEST(LoopReply, UnreadableRepliesAreEmptyLists) {
  // Each of these is a reply nothing can be taken from.
  const std::string_view cases[] = {
      "",
      " \n\t\u3000",
      R"({"results":[]})",
      "{}",
      "[]",
      "```json\n{\"results\":[{\"id\":1,\"supported\":true}]}\n```",
      "Sure! {\"results\":[{\"id\":1}]}",
      R"({"results":[{"id":1}]}{"results":[{"id":2}]})",
      R"({"results":[{"id":1}]} done)",
      R"({"results":[{"id":1}],"results":[{"id":2}]})",
      R"({"results":null})",
      R"({"results":{"id":1}})",
      R"({"results":[{"id":1,"supported":true},{"id":"2"}]})",
      R"({"results":[{"id":-1}]})",
      R"({"results":[{"id":2.0}]})",
      R"({"results":[{"id":2e0}]})",
      R"({"results":[{"supported":"true"}]})",
      R"({"results":[{"reason":null}]})",
      R"({"results":[{"id":1,"id":1}]})",
      R"({"results":[[1,true,"r","extra"]]})",
      R"([[{"id":1}],"extra"])",
      R"("results")",
  };
  for (auto reply : cases) EXPECT_TRUE(parse_ground(reply).empty()) << reply;
}

TEST(LoopReply, GroundResultsReadInReplyOrderWithDefaults) {
  // Five elements give five results. Unknown members are skipped, so {"extra":null} becomes id 0,
  // false and an empty reason. The short array [2,true] leaves the reason empty, and the second id
  // 4 is kept, not merged with the first.
  const auto got = parse_ground(
      "\n {\"note\":{\"x\":[1,null]},\"results\":[{\"id\":4,\"supported\":true,\"reason\":\"seen in e1\"},"
      "{\"extra\":null},[2,true],[9,false,\"no\"],{\"id\":4}]} \r\n");
  const std::vector<GroundResult> want{
      {4, true, "seen in e1"}, {0, false, ""}, {2, true, ""}, {9, false, "no"}, {4, false, ""}};
  EXPECT_EQ(got, want);
}

TEST(LoopReply, VerifyResultsTakeConfidenceAsItComes) {
  EXPECT_EQ(parse_verify(R"({"results":[{"id":2}]})"), (std::vector<VerifyResult>{{2, false, 0.0, ""}}));
  // Confidence is not clamped to 1, so 1.7 passes through and any range check is up to the caller.
  // The integer 1 reads as 1.0.
  EXPECT_EQ(parse_verify(R"({"results":[{"id":1,"keep":true,"confidence":1.7,"reason":"r"},{"confidence":1}]})"),
            (std::vector<VerifyResult>{{1, true, 1.7, "r"}, {0, false, 1.0, ""}}));
  EXPECT_TRUE(parse_verify(R"({"results":[{"confidence":"high"}]})").empty());
}

TEST(LoopReply, EnrichNotesSkipOtherMembersAndReadTheArrayForm) {
  EXPECT_EQ(parse_enrich(R"({"notes":[{"target":"tool:x","guidance":"g"}],"other":[true,{"a":null}]})"),
            (std::vector<EnrichNote>{{"tool:x", "g"}}));
  // The outer array stands for the whole reply record and its single element for the notes list.
  // In the next case the note is an array too, and its missing guidance is empty.
  EXPECT_EQ(parse_enrich(R"([[{"target":"t","guidance":"g"}]])"), (std::vector<EnrichNote>{{"t", "g"}}));
  EXPECT_EQ(parse_enrich(R"([[["t"]]])"), (std::vector<EnrichNote>{{"t", ""}}));
  EXPECT_TRUE(parse_enrich(R"({"notes":[]})").empty());
}

TEST(LoopReply, DiscoverReadsDraftsAndOneBadDraftSpoilsTheReply) {
  // The first draft fills most fields and has an unknown member that is ignored. The second is {}
  // and must equal a default LlmDraft, so an empty draft is kept, not dropped.
  const auto drafts = parse_discover(
      R"({"recommendations":[{"summary":"s","target":"entity:ns/a","guidance":"g","evidence":["e1","ab"],)"
      R"("confidence":1,"proposal":{"kind":"fact","relation":"r","object":"o"},"unknown":1},{}]})");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].summary, "s");
  EXPECT_EQ(drafts[0].target, "entity:ns/a");
  EXPECT_EQ(drafts[0].guidance, "g");
  EXPECT_EQ(drafts[0].evidence, (std::vector<std::string>{"e1", "ab"}));
  EXPECT_EQ(drafts[0].confidence, 1.0);
  EXPECT_EQ(drafts[0].parsed_proposal(), (DraftProposal{DraftProposal::Fact{"r", "o"}}));
  EXPECT_EQ(drafts[1], LlmDraft{});

  // In the first two replies the draft "a" is fine on its own, yet its bad neighbour empties the
  // list. The last one has eight elements where a draft has seven fields.
  const std::string_view spoiled[] = {
      R"({"recommendations":[{"summary":"a"},{"summary":"b","summary":"c"}]})",
      R"({"recommendations":[{"summary":"a"},{"confidence":null}]})",
      R"({"recommendations":[{"evidence":null}]})",
      R"({"recommendations":[{"evidence":[1]}]})",
      R"({"recommendations":[["s","t","g",[],0.5,"l",null,"extra"]]})",
  };
  for (auto reply : spoiled) EXPECT_TRUE(parse_discover(reply).empty()) << reply;

  // The drafts alone, without the wrapping object, read the same; so do
  // bare lists of ground and verify results.
  const auto bare = parse_discover(R"([{"summary":"s","target":"entity:ns/a"},["s2","t2"]])");
  ASSERT_EQ(bare.size(), 2u);
  EXPECT_EQ(bare[0].target, "entity:ns/a");
  EXPECT_EQ(bare[1].summary, "s2");
  EXPECT_EQ(parse_ground(R"([{"id":3,"supported":true}])"), (std::vector<GroundResult>{{3, true, ""}}));
  EXPECT_EQ(parse_verify(R"([{"id":1,"keep":true}])"), (std::vector<VerifyResult>{{1, true, 0.0, ""}}));

  // A member repeated inside a proposal is no reply error: the last one counts.
  const auto repeated =
      parse_discover(R"({"recommendations":[{"proposal":{"kind":"fact","relation":"a","relation":"b"}}]})");
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].parsed_proposal(), (DraftProposal{DraftProposal::Fact{"b", ""}}));

  // A proposal that does not read is not a reply error: it reads as none.
  const auto odd = parse_discover(R"({"recommendations":[["s","t","g",[],0.5,"l",{"kind":"FACT"}]]})");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].lesson, "l");
  EXPECT_EQ(odd[0].parsed_proposal(), std::nullopt);
}

// A whole reply may be an array whose one element is the list, or the bare
// list; `[[]]` fits both and holds no drafts either way.
TEST(LoopReply, ArrayRepliesReadAsTheWrappedListOrTheBareList) {
  struct Case {
    std::string_view reply;
    std::vector<std::string> summaries;
  };
  // Both readings start with an array, so the elements decide. In [["a","t"]] the wrapped reading
  // would need the strings "a" and "t" to be drafts, which they are not, so the inner array is
  // read as one draft.
  const Case cases[] = {
      {R"([[{"summary":"a"},{"summary":"b"}]])", {"a", "b"}},  // the list wrapped in the record's array form
      {R"([[["a","t"]]])", {"a"}},                              // wrapped, one draft in its array form
      {R"([["a","t"]])", {"a"}},                                // bare, one draft in its array form
      {R"([{"summary":"a"},["b"]])", {"a", "b"}},               // bare
      {"[[]]", {}},
      {"[]", {}},
      {R"([[{"summary":"a"}],[{"summary":"b"}]])", {}},  // neither: two lists, and a list is no draft
      {R"([[{"summary":"a"}],"extra"])", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& d : parse_discover(c.reply)) got.push_back(d.summary);
    EXPECT_EQ(got, c.summaries) << c.reply;
  }
  // Ground and verify replies follow the same rule: three brackets are a wrapped list with one
  // array record, two brackets around plain values are a bare list.
  EXPECT_EQ(parse_ground(R"([[{"id":3,"supported":true}]])"), (std::vector<GroundResult>{{3, true, ""}}));
  EXPECT_EQ(parse_verify(R"([[[1,true,0.5]]])"), (std::vector<VerifyResult>{{1, true, 0.5, ""}}));
  EXPECT_EQ(parse_ground(R"([[1,true]])"), (std::vector<GroundResult>{{1, true, ""}}));
}

TEST(ProbeReply, ReadsTheModelNameOrTheReadersError) {
  // A reply without a model gives an empty name, not an error, so callers must check for emptiness
  // themselves. Space inside the name is kept.
  EXPECT_EQ(read_probe_reply(R"({"model":"m1"})"), "m1");
  EXPECT_EQ(read_probe_reply("\n\n {\"other\":[1,{}],\"model\":\" m 2 \"}\n\n"), " m 2 ");
  EXPECT_EQ(read_probe_reply("{}"), "");
  EXPECT_EQ(read_probe_reply(R"(["m3"])"), "m3");
  EXPECT_EQ(read_probe_reply("[]"), "");

  // The messages are compared whole, positions included. In the third reply the object fills
  // columns 1 to 14 and a space follows, so the first trailing character is at column 16. Columns
  // restart after a newline and empty input reports column 0.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"hello", "expected value at line 1 column 1"},
      {R"("m1")", "invalid type: string \"m1\", expected struct ProbeResponse at line 1 column 4"},
      {R"({"model":"m1"} and more)", "trailing characters at line 1 column 16"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 21"},
      {R"({"model":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& [reply, message] : refused) {
    auto r = read_probe_reply(reply);
    ASSERT_FALSE(r.has_value()) << reply;
    EXPECT_EQ(r.error().to_string(), message) << reply;
  }
}

}  // namespace
}  // namespace kelno::llm::protocol
