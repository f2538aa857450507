/*
 * Checks the parts of a poll that need no child process: the two readers of a connector's answer,
 * address normalising, config merging, request building and the fallback executor. The tests of
 * read_poll_response settle what an answer may look like; the text reader is then held to it, with
 * the same result for accepted text and the same message plus a position for refused text. A
 * record key given twice is tested on the text reader alone, since a parsed object keeps one value
 * per key. The tests share the json() helper but no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "trigger/connector/no_connector_fallback.hpp"
#include "trigger/connector/poll.hpp"
#include "trigger/connector/poll_response.hpp"
#include "trigger/connector/prepare_connector.hpp"

namespace kelno::trigger::connector {
namespace {

// EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do not
// compile in a function that returns one. After a failed parse the test goes on with a null value.
core::Json json(std::string_view text) {
  auto value = core::parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : core::Json();
}

TEST(PollResponseReader, ReadsObjectsArraysAndDefaults) {
  auto empty = read_poll_response(json("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, PollResponse{});

  // Keys the record does not know are skipped, at the top and inside an item, and a null cursor
  // counts as absent. The missing payload becomes null and the missing blobs an empty list.
  auto one = read_poll_response(json(R"({"items":[{"id":"a","extra":1}],"cursor":null,"other":true})"));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->items[0], (PollItem{"a", nullptr, {}}));
  EXPECT_FALSE(one->cursor);
  EXPECT_FALSE(one->more);

  // Records may also be written as arrays, with their fields in a fixed order: items, cursor, more
  // for the response; id, payload, blobs for an item; b64, mime, filename for a blob. Trailing
  // fields may be left out, as filename is here.
  auto positional =
      read_poll_response(json(R"([[["x",{"n":1},[["QUJD","text/plain"]]]],"c9",true])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->cursor, "c9");
  EXPECT_TRUE(positional->more);
  ASSERT_EQ(positional->items.size(), 1u);
  EXPECT_EQ(positional->items[0].payload, json(R"({"n":1})"));
  EXPECT_EQ(positional->items[0].blobs, (std::vector<PollBlob>{{"QUJD", "text/plain", std::nullopt}}));

  auto blob = read_poll_blob(json(R"({"b64":"","mime":null,"filename":"f.txt"})"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, (PollBlob{"", std::nullopt, "f.txt"}));
}

TEST(PollResponseReader, RefusesWrongTypesAndSurplus) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An id may be missing, as in the last case, which gets as far as the blob, but it may not be
  // null, unlike the cursor. An array may be shorter than its record but not longer: four elements
  // are refused for a record of three.
  const Case cases[] = {
      {R"({"items":[{"id":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"items":[{"id":null}]})", "invalid type: null, expected a string"},
      {R"({"more":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"cursor":3})", "invalid type: integer `3`, expected a string"},
      {R"({"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"items":[7]})", "invalid type: integer `7`, expected struct PollItem"},
      {R"("text")", "invalid type: string \"text\", expected struct PollResponse"},
      {R"([[],null,false,1])", "invalid length 4, expected struct PollResponse with 3 elements"},
      {R"({"items":[{"blobs":[{"b64":1}]}]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto read = read_poll_response(json(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
}

TEST(PollResponseTextReader, AgreesWithTheValueReaderAndAddsThePosition) {
  const char* accepted[] = {
      "{}",
      R"( {"items":[{"id":"a","extra":1}],"cursor":null,"other":true} )",
      R"([[["x",{"n":1},[["QUJD","text/plain"]]]],"c9",true])",
      R"({"items":[{"blobs":[{"b64":"","mime":null,"filename":"f.txt"}]}],"more":false})",
      R"([[],null])",
  };
  for (const char* text : accepted) {
    // The value reader's result is the reference, so a change to one reader alone makes this
    // comparison fail.
    auto from_text = read_poll_response_text(text);
    ASSERT_TRUE(from_text) << text << ": " << from_text.error();
    EXPECT_EQ(*from_text, *read_poll_response(json(text))) << text;
  }
  const char* refused[] = {
      R"({"items":[{"id":5}]})", R"({"more":"yes"})",   R"({"cursor":3})", R"({"items":{}})",
      R"({"items":[7]})",        R"("text")",           R"([[],null,false,1])",
      R"({"items":[{"blobs":[{"b64":1}]}]})",
  };
  for (const char* text : refused) {
    auto from_text = read_poll_response_text(text);
    ASSERT_FALSE(from_text) << text;
    // Only the start of the position is compared here; exact columns are pinned in the test of
    // repeated keys.
    EXPECT_TRUE(from_text.error().starts_with(read_poll_response(json(text)).error() + " at line 1 column "))
        << text << ": " << from_text.error();
  }
}

TEST(PollResponseTextReader, RefusesARecordKeyGivenTwice) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Reading stops at the first fault in the text. In the first case the second "more" comes before
  // the second "cursor" and is the one reported, at column 33, the colon after the repeated key.
  // In the fourth the wrong type of the first value, ending at column 11, is met before the key
  // repeats.
  const Case cases[] = {
      {R"({"cursor":"a","more":true,"more":false,"cursor":"b"})", "duplicate field `more` at line 1 column 33"},
      {R"({"items":[{"id":"a","id":"b"}]})", "duplicate field `id` at line 1 column 25"},
      {R"({"items":[{"blobs":[{"b64":"","b64":""}]}]})", "duplicate field `b64` at line 1 column 36"},
      {R"({"more":"x","more":true})", "invalid type: string \"x\", expected a boolean at line 1 column 11"},
      {R"({"cursor":"c"} {})", "trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto read = read_poll_response_text(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.message) << c.text;
  }
  // Keys the record does not name may repeat, and so may a payload's own.
  auto kept = read_poll_response_text(R"({"x":1,"x":2,"items":[{"payload":{"n":1,"n":2}}],"cursor":"c"})");
  ASSERT_TRUE(kept) << kept.error();
  // For a key repeated inside a payload the last value wins: n is 1, then 2, and 2 is kept.
  EXPECT_EQ(kept->items.at(0).payload, json(R"({"n":2})"));
}

TEST(NormalizeAddress, TrimsStripsLowerCasePrefixAndFoldsAscii) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The order of steps shows in the results. Blanks are trimmed before the prefix is stripped, so
  // the blank after the prefix in the fifth case stays. The prefix is matched before letters are
  // folded, so an upper-case one is not stripped, only turned to lower case.
  const Case cases[] = {
      {"  CAS://SHA256:ABC  ", "cas://sha256:abc"},
      {"cas://sha256:ABC", "abc"},
      {"cas://sha256:", ""},
      {"   ", ""},
      {"\tcas://sha256: Ab", " ab"},
      {"DEADbeef", "deadbeef"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_address(c.in), c.out) << c.in;
}

TEST(ConnectorConfig, MergesDefinitionAndTriggerConfig) {
  // Two objects merge key by key and the trigger's value wins, so b becomes 3 while a stays. A
  // trigger config that is not an object replaces the Definition's whole config, and if one side
  // is absent the other is used as it is.
  EXPECT_EQ(merge_config(json(R"({"a":1,"b":2})"), json(R"({"b":3})")), json(R"({"a":1,"b":3})"));
  EXPECT_EQ(merge_config(json(R"({"a":1})"), json("[1]")), json("[1]"));
  EXPECT_EQ(merge_config(std::nullopt, json(R"({"t":1})")), json(R"({"t":1})"));
  EXPECT_EQ(merge_config(json(R"({"d":1})"), std::nullopt), json(R"({"d":1})"));
  EXPECT_EQ(merge_config(std::nullopt, std::nullopt), std::nullopt);
}

TEST(PollRequest, CarriesOnlyWhatTheTriggerAndStateHold) {
  core::Trigger bare(core::TriggerKind::Polling, "sha256:00");
  store::TriggerState fresh;
  const std::string address(64, 'a');
  // The connector name is sent even when empty, while an absent cursor, scope or config leaves its
  // key out altogether.
  EXPECT_EQ(poll_request(address, bare, fresh, 100, std::nullopt),
            json(R"({"connector":"","max_items":100,"trigger":")" + address + R"("})"));

  core::Trigger full(core::TriggerKind::Polling, "sha256:00");
  full.connector = "gh";
  full.scope = "repo:x";
  store::TriggerState seen;
  seen.cursor = "c1";
  seen.fence = 7;
  EXPECT_EQ(poll_request(address, full, seen, 5, json(R"({"k":true})")),
            json(R"({"config":{"k":true},"connector":"gh","cursor":"c1","max_items":5,"scope":"repo:x","trigger":")" +
                 address + R"("})"));
  // The fence of 7 is missing from the request above and appears only here, after the address, so
  // polls of one trigger at different fences get different keys.
  EXPECT_EQ(poll_idempotency_key(address, seen), address + ":7");
}

TEST(NoConnectorFallback, RefusesCommandsAndCode) {
  NoConnectorFallback fallback;
  // The fallback answers with a failure that names the connector, so a grain that cannot run is
  // reported and no host command is run in its place.
  auto plain = fallback.execute("x", "h", nullptr, "k");
  ASSERT_FALSE(plain.ok());
  const auto& failed = std::get<run::executor::ExecResult::Failed>(plain.value);
  EXPECT_EQ(failed.detail, "connector \"x\" is declared as a grain, so it has no host command to fall back to");
  EXPECT_EQ(failed.cause, run_core::FailCause::ExecutorError);
  // A refusal of code names the executor's URI rather than the connector, and it comes as a failed
  // result like the one above, not as an exception.
  auto code = fallback.execute_code("x", "h", run::executor::PreparedCode{.executor_uri = "cas://sha256:ab"}, nullptr,
                                    "k");
  ASSERT_FALSE(code.ok());
  EXPECT_EQ(std::get<run::executor::ExecResult::Failed>(code.value).detail,
            "this host does not run code-carrying tools, so cas://sha256:ab was not executed");
  // Both questions are answered no, in line with execute_code refusing to run.
  EXPECT_FALSE(fallback.code_allowed("h", "u"));
  EXPECT_FALSE(fallback.runtime_supported("wasm32-kelno"));
}

}  // namespace
}  // namespace kelno::trigger::connector
