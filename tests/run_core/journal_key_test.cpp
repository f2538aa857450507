/*
 * Fixes the byte layout that JournalKey::tool_call_id hashes, the order in which keys sort, and
 * the JSON forms of JournalKey and Ask. Expected ids are built from hand-written bytes through
 * hex_sha, so a change of layout shows up as a different digest. The JSON checks go through
 * reread, which reads a text and writes it again, and read_error, which yields the refusal
 * message; both messages and rewritten texts are compared exactly.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "run_core/ask.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/run_json.hpp"

namespace kelno::run_core {
namespace {

using testing::read_error;
using testing::reread;

std::string hex_sha(std::string_view bytes) {
  const auto d = core::sha256(bytes);
  return core::lower_hex(std::span<const std::uint8_t>(d));
}

TEST(JournalKey, ToolCallIdHashesTheWorkedBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes: as a plain C string the text would end at the first one,
  // after 26 bytes. Attempt and sequence are four raw bytes each, so the size is
  // 12+1+5+1+0+1+5+1+4+1+4+1+4 = 40, which the assertion below confirms before the digest is
  // compared.
  const std::string tool_bytes = "kelno-run:v1\x1Frun-1\x1F\x1F" "fetch\x1F\x00\x00\x00\x01\x1F\x00\x00\x00\x00\x1Ftool"s;
  ASSERT_EQ(tool_bytes.size(), 40u);
  EXPECT_EQ((JournalKey{"run-1", "", "fetch", 1, 0, EffectKind::Tool}.tool_call_id()), hex_sha(tool_bytes));

  const std::string llm_bytes = "kelno-run:v1\x1Frun-1\x1F\x1Fplan\x1F\x00\x00\x00\x01\x1F\x00\x00\x00\x02\x1Fllm"s;
  ASSERT_EQ(llm_bytes.size(), 38u);
  EXPECT_EQ((JournalKey{"run-1", "", "plan", 1, 2, EffectKind::Llm}.tool_call_id()), hex_sha(llm_bytes));

  // Attempt 256 is written 00 00 01 00, so the integers are big-endian; an attempt of 1 alone
  // would not show how a carry into the next byte is placed.
  const std::string big_attempt = "kelno-run:v1\x1Fr\x1F/0001\x1Fn\x1F\x00\x00\x01\x00\x1F\x00\x00\x00\x00\x1Ftool"s;
  EXPECT_EQ((JournalKey{"r", "/0001", "n", 256, 0, EffectKind::Tool}.tool_call_id()), hex_sha(big_attempt));

  // 0x1F inside a field is hashed as is, and the kind alone changes the id.
  const JournalKey with_sep{"a\x1F" "b", "", "n", 1, 0, EffectKind::Tool};
  EXPECT_EQ(with_sep.tool_call_id(),
            hex_sha("kelno-run:v1\x1F" "a\x1F" "b\x1F\x1Fn\x1F\x00\x00\x00\x01\x1F\x00\x00\x00\x00\x1Ftool"s));
  JournalKey llm = with_sep;
  llm.kind = EffectKind::Llm;
  EXPECT_NE(llm.tool_call_id(), with_sep.tool_call_id());
  EXPECT_EQ(with_sep.tool_call_id().size(), 64u);
}

TEST(JournalKey, OrdersFieldByField) {
  const JournalKey base{"r", "", "n", 1, 0, EffectKind::Tool};
  auto with = [&](auto change) {
    JournalKey k = base;
    change(k);
    return k;
  };
  EXPECT_LT(with([](JournalKey& k) { k.node = "a"; }), with([](JournalKey& k) { k.node = "ab"; }));
  EXPECT_LT(with([](JournalKey& k) { k.node = "ab"; }), with([](JournalKey& k) { k.node = "b"; }));
  EXPECT_LT(with([](JournalKey& k) { k.run_id = "a"; }), with([](JournalKey& k) { k.run_id = "ab"; }));
  // Bytes compare as unsigned: 0x7F sorts before 0xC3, which a signed char comparison would turn
  // round.
  EXPECT_LT(with([](JournalKey& k) { k.task_path = "\x7F"; }), with([](JournalKey& k) { k.task_path = "\xC3\xA9"; }));
  // Attempts compare as numbers; as text, "10" would come before "2".
  EXPECT_LT(with([](JournalKey& k) { k.attempt = 2; }), with([](JournalKey& k) { k.attempt = 10; }));
  EXPECT_LT(base, with([](JournalKey& k) { k.kind = EffectKind::Llm; }));
  // Node outranks kind: "a" sorts before "n" even though Llm on its own sorts after Tool.
  EXPECT_LT(with([](JournalKey& k) { k.node = "a"; k.kind = EffectKind::Llm; }), base);
}

TEST(JournalKey, JsonFormAndRefusals) {
  const char* written =
      R"({"attempt":1,"effect_seq":0,"kind":"Tool","node":"fetch","run_id":"run-1","task_path":""})";
  EXPECT_EQ(reread(written, read_journal_key, journal_key_to_json), written);
  // An unknown member is skipped on reading and so is gone from the rewritten text.
  EXPECT_EQ(reread(R"({"x":1,"attempt":1,"effect_seq":0,"kind":"Tool","node":"fetch","run_id":"run-1","task_path":""})",
                   read_journal_key, journal_key_to_json),
            written);
  struct Case {
    const char* text;
    const char* error;
  };
  // The integer cases sit just outside u32 at both ends: 4294967296 is one past the largest value
  // and -1 one below the smallest. Variant names are case-sensitive, and a repeated member is
  // refused rather than letting the last one win.
  const Case cases[] = {
      {R"({"attempt":1,"effect_seq":0,"kind":"Tool","node":"f","run_id":"r"})", "missing field `task_path`"},
      {R"({"attempt":1,"effect_seq":0,"kind":"tool","node":"f","run_id":"r","task_path":""})",
       "unknown variant `tool`, expected `Tool` or `Llm`"},
      {R"({"attempt":1,"attempt":2,"effect_seq":0,"kind":"Tool","node":"f","run_id":"r","task_path":""})",
       "duplicate field `attempt`"},
      {R"({"attempt":4294967296,"effect_seq":0,"kind":"Tool","node":"f","run_id":"r","task_path":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"attempt":-1,"effect_seq":0,"kind":"Tool","node":"f","run_id":"r","task_path":""})",
       "invalid value: integer `-1`, expected u32"},
      {R"("key")", "invalid type: string \"key\", expected struct JournalKey"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text, read_journal_key), c.error) << c.text;
}

TEST(Ask, JsonFormKeepsExpiryKeyAndReadsItAsOptional) {
  Ask ask{"id1", "confirm", "approve_payment", core::Json{{"amount", 5}}, std::nullopt, false};
  const std::string text = core::write_sorted(ask_to_json(ask));
  EXPECT_EQ(text,
            R"({"approval":false,"expires_at_sec":null,"input":{"amount":5},"node":"confirm","tool_call_id":"id1","tool_name":"approve_payment"})");
  EXPECT_EQ(reread(text, read_ask, ask_to_json), text);
  // expires_at_sec may be left out, but input may not: an explicit null is a value that is kept,
  // while a missing input is refused further down.
  auto missing = core::parse_buffered(R"({"approval":true,"input":null,"node":"n","tool_call_id":"i","tool_name":"t"})");
  auto read = read_ask(*missing);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->expires_at_sec);
  EXPECT_TRUE(read->input.is_null());
  EXPECT_EQ(read_error(R"({"approval":true,"node":"n","tool_call_id":"i","tool_name":"t"})", read_ask),
            "missing field `input`");
  EXPECT_EQ(read_error("{}", read_asks), "invalid type: map, expected a sequence");
  EXPECT_EQ(read_error("7", read_ask), "invalid type: integer `7`, expected struct Ask");
}

TEST(Ask, ExpiryTruncatesTheClockBeforeAddingTheTtl) {
  // Milliseconds are cut to whole seconds first: 999 gives 0 + 10 = 10, and 12345 gives 12 + 10 =
  // 22.
  EXPECT_EQ(ask_expiry(999, 10), 10);
  EXPECT_EQ(ask_expiry(12345, 10), 22);
}

}  // namespace
}  // namespace kelno::run_core
