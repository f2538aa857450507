// The chunk scan against the strict reader: whatever it vouches for parses,
// and every path it reports holds what the parsed value holds there.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json/json_reader.hpp"
#include "llm/json_path.hpp"
#include "llm/toolcall/chunk_scan.hpp"

namespace kelno::llm::toolcall {
namespace {

// The position of a path in this list is the index that `found(i)` answers for, and
// `kContentVaries` picks `/choices/0/delta/content` by its position, 1. A path inserted before it
// would make the kept-template tests vary a different value, so additions belong at the end.
constexpr std::string_view kPaths[] = {"/model", "/choices/0/delta/content", "/choices/0/delta/tool_calls",
                                       "/usage", "/index", "/delta/text"};
// What an Ollama chunk is scanned for.
constexpr std::string_view kOllamaPaths[] = {"/model", "/message/content", "/message/tool_calls", "/done"};

// Object is what remains once the five other kinds are ruled out, which holds for values that come
// from the reader.
ScannedKind kind_of(const core::Json& v) {
  if (v.is_null()) return ScannedKind::Null;
  if (v.is_boolean()) return ScannedKind::Boolean;
  if (v.is_number()) return ScannedKind::Number;
  if (v.is_string()) return ScannedKind::String;
  if (v.is_array()) return ScannedKind::Array;
  return ScannedKind::Object;
}

// When the scan vouches for `text`, the reader accepts it and agrees on
// every path. Returns whether the scan vouched.
bool agrees(std::string_view text, std::span<const std::string_view> paths = kPaths) {
  // Built without varying paths and used for a single text, so the verdict cannot depend on an
  // earlier chunk.
  ChunkScan scan(paths);
  const bool vouched = scan.scan(text);
  auto parsed = core::parse_json(text);
  // Declining is no failure here, even for valid JSON such as `{"n":1e3}`. A test that expects a
  // certain verdict must therefore check the returned value itself.
  if (!vouched) return false;
  EXPECT_TRUE(parsed.has_value()) << "vouched for a text the reader refuses: " << text;
  // The mismatch is already recorded above. Leaving here avoids dereferencing a missing value, and
  // the result still tells the caller that the scan vouched.
  if (!parsed) return true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const core::Json* at = find_path(*parsed, paths[i]);
    const auto& found = scan.found(i);
    EXPECT_EQ(at != nullptr, found.has_value()) << text << " at " << paths[i];
    // Missing on both sides is agreement, and missing on one side was recorded just above. Neither
    // leaves a pair of values to compare.
    if (!at || !found) continue;
    EXPECT_EQ(found->kind, kind_of(*at)) << text << " at " << paths[i];
    // `text()` has to give the decoded string: an escaped line break is two characters in the
    // chunk and one in the result.
    if (at->is_string()) {
      EXPECT_EQ(found->text(), at->get<std::string>()) << text;
    }
    // The JSON library stores a parsed non-negative integer as unsigned, so `"index":12` is
    // compared as 12. A negative or fractional number is checked for its kind alone.
    if (at->is_number_unsigned()) {
      EXPECT_EQ(found->digits(), at->get<std::uint64_t>()) << text;
    }
  }
  return true;
}

// Besides ordinary chunks, the list holds shapes where a path could be matched wrongly: `0` as an
// object key instead of an array index, `"content"` as an array element instead of a key, `model`
// inside a root array, and a root that is a bare string. `agrees` compares the paths; the
// assertion adds that the scan did not decline.
TEST(ChunkScanTest, VouchesForPlainChunksAndReadsTheirPaths) {
  const std::vector<std::string> plain = {
      R"({"id":"c","model":"gpt-x","choices":[{"index":0,"delta":{"content":"word 1"}}]})",
      R"({"choices":[{"delta":{"content":"a\nb\t\"q\" \\ \/ \u00e9 \ud83d\ude00"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}}]}",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t"}]}}],"usage":null})",
      R"({"usage":{"prompt_tokens":10,"completion_tokens":5}, "choices" : [ ]})",
      R"({"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":""}})",
      R"({"choices":{"0":{"delta":{"content":"by key"}}}})",
      R"({"choices":[{"delta":["content"]}],"x":[1,-2,0.5,true,false,null,{},[]]})",
      R"([{"model":"in an array"}])",
      R"("just text")",
      " \t\r\n{\"model\":\"m\"} \n",
  };
  for (const auto& text : plain) EXPECT_TRUE(agrees(text)) << text;

  // The third text has an empty content string, which must be found as a string and not reported
  // as missing. The last one has an array where the path expects an object, so `/message/content`
  // must be absent on both sides.
  const std::vector<std::string> ollama = {
      R"({"model":"llama","created_at":"2024-05-01T10:00:00Z","message":{"role":"assistant","content":"w 1"},"done":false})",
      R"({"message":{"content":"a\n\u00e9","tool_calls":[{"function":{"name":"x","arguments":{"k":1}}}]}})",
      R"({"message":{"content":""},"done":true,"done_reason":"stop","prompt_eval_count":5,"eval_count":2})",
      R"({"message":["content"],"done":null})",
  };
  for (const auto& text : ollama) EXPECT_TRUE(agrees(text, kOllamaPaths)) << text;
}

TEST(ChunkScanTest, DeclinesWhatItCannotBeSureOf) {
  const std::vector<std::string> declined = {
      R"({"model":"a","model":"b"})",              // repeated key: the reader refuses it
      R"({"mo\u0064el":"escaped key"})",
      R"({"n":1e3})", R"({"n":01})", R"({"n":-})", R"({"n":1.})",
      R"({"s":"\u0000"})", R"({"s":"\ud800"})", R"({"s":"\udc00"})", R"({"s":"\ud800\u0041"})", R"({"s":"\x"})",
      "{\"s\":\"\x01\"}", "{\"s\":\"\xC0\x80\"}", "{\"s\":\"\xED\xA0\x80\"}", "{\"s\":\"\xF4\x90\x80\x80\"}",
      "{\"s\":\"\xE2\x82\"}",
      R"({"a":1,})", R"([1,])", R"({"a" 1})", R"({"a":1} x)", R"({"a":tru})", R"({"a":1)", "",
      std::string(40, '[') + std::string(40, ']'),
  };
  for (const auto& text : declined) EXPECT_FALSE(agrees(text)) << text;
}

// `seed` with one byte changed, dropped or repeated, at random.
std::string mutated(const std::string& seed, std::mt19937& rng) {
  // Mostly characters that carry meaning in JSON, its escapes and its numbers, so that a change
  // tends to hit the grammar. The last three bytes are a lone continuation byte and the two halves
  // of an é, which can break or form UTF-8 sequences.
  static const std::string alphabet = "{}[]\":,\\ u0a9-.eE\x80\xC3\xA9";
  std::string text = seed;
  // `seed` must not be empty, because the position is taken modulo its length. The replacement
  // below may pick the byte already there, so a result can equal its seed.
  const std::size_t at = rng() % text.size();
  switch (rng() % 3) {
    case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
    case 1: text.erase(at, 1); break;
    default: text.insert(at, 1, text[at]); break;
  }
  return text;
}

// Mutations of real chunks: a byte changed, dropped or repeated anywhere.
TEST(ChunkScanTest, MutatedChunksNeverMisread) {
  const std::vector<std::string> seeds = {
      R"({"id":"c","model":"gpt-x","choices":[{"index":0,"delta":{"content":"w\u00e9 \"1\""}}],"usage":null})",
      R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"t\n"}})",
      R"({"model":"llama","message":{"role":"assistant","content":"w\u00e9 \"1\""},"done":false})",
  };
  // A fixed seed makes the run repeat the same mutations, so a failing text comes up again on the
  // next run.
  std::mt19937 rng(63);
  int vouched = 0;
  // Three seeds, 4000 rounds and two path lists give 24000 verdicts. Scanning a chunk for the
  // other provider's paths also checks that paths it lacks are reported as absent.
  for (const auto& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      const std::string text = mutated(seed, rng);
      vouched += agrees(text) ? 1 : 0;
      vouched += agrees(text, kOllamaPaths) ? 1 : 0;
    }
  }
  EXPECT_GT(vouched, 100);  // the mutations reach the vouched side too
}

// A scan that keeps a template (`reused`, given `varying` paths) answers
// every text exactly as a scan that never saw one: the same verdict, and
// the same found values, read from the text just scanned.
void same_as_fresh(ChunkScan& reused, std::string_view text, std::span<const std::string_view> paths) {
  ChunkScan fresh(paths);
  const bool want = fresh.scan(text);
  // A fatal assertion in this helper leaves the helper only, not the test that called it; a caller
  // that loops has to check for it.
  ASSERT_EQ(reused.scan(text), want) << text;
  // Once both have declined there are no found values to compare.
  if (!want) return;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto& got = reused.found(i);
    const auto& expected = fresh.found(i);
    ASSERT_EQ(got.has_value(), expected.has_value()) << text << " at " << paths[i];
    if (!got) continue;
    EXPECT_EQ(got->kind, expected->kind) << text << " at " << paths[i];
    EXPECT_EQ(got->escaped, expected->escaped) << text << " at " << paths[i];
    // Comparing addresses, not just contents, catches a value that still points into an earlier
    // text: the same characters in an old buffer would pass a comparison by content.
    EXPECT_EQ(got->raw.data(), expected->raw.data()) << text << " at " << paths[i];
    EXPECT_EQ(got->raw.size(), expected->raw.size()) << text << " at " << paths[i];
  }
}

constexpr std::size_t kContentVaries[] = {1};  // /choices/0/delta/content
// These are positions in `kOllamaTimedPaths`, namely `/message/content` and `/created_at`. They do
// not fit `kOllamaPaths`, whose last index is 3.
constexpr std::size_t kOllamaVaries[] = {1, 4};
constexpr std::string_view kOllamaTimedPaths[] = {"/model", "/message/content", "/message/tool_calls", "/done",
                                                  "/created_at"};

TEST(ChunkScanTest, AKeptTemplateAnswersAsAWholeScan) {
  // The order matters, since one scan reads the texts in turn and what it kept from earlier ones
  // meets the next. The model changes from `m` to `n`, the content turns into a number and back
  // into a string, and the last three texts end inside or before the varying value.
  const std::vector<std::string> stream = {
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"Hello"}}]})",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":" world, longer than before"}}]})",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":""}}]})",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"a\n\"q\" \u00e9 \ud83d\ude00"}}]})",
      "{\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"caf\xC3\xA9\"}}]}",
      // Not strings the scan vouches for: declined both ways.
      "{\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xC3\"}}]}",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"\u0000"}}]})",
      "{\"id\":\"c\",\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\x01\"}}]}",
      // A quote inside the delta ends the string early: the rest no longer
      // matches the template, and the whole scan decides.
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x","model":"y"}}]})",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x","content":"y"}}]})",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"},"extra":1}]})",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]} )",
      R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]}})",
      R"({"id":"c","model":"n","choices":[{"index":0,"delta":{"content":"other model"}}]})",
      R"({"id":"c","model":"n","choices":[{"index":0,"delta":{"content":7}}]})",
      R"({"id":"c","model":"n","choices":[{"index":0,"delta":{"content":"after a number"}}]})",
      R"({"id":"c","model":"n","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t"}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})",
      R"({"id":"c","model":"n","choices":[{"index":0,"delta":{"content":"x"}}]})",
      R"({"id":"c","model":"n","choices":[{"index":0,"delta":{"content":"x")",
      R"({"id":"c","model":"n","choices":[{"index":0,"delta":{"content":")",
      R"({"id":"c")",
  };
  // One object has to serve the whole list; a new one for every text would have no template to
  // reuse.
  ChunkScan reused(kPaths, kContentVaries);
  for (const auto& text : stream) same_as_fresh(reused, text, kPaths);

  // Two values change length between these chunks, and `created_at` comes first in the text
  // although its path has the higher index. The last text has no `created_at` at all.
  const std::vector<std::string> ollama = {
      R"({"model":"l","created_at":"2024-05-01T10:00:00.1Z","message":{"role":"assistant","content":"w"},"done":false})",
      R"({"model":"l","created_at":"2024-05-01T10:00:00.25Z","message":{"role":"assistant","content":"wo"},"done":false})",
      R"({"model":"l","created_at":"2024-05-01T10:00:01Z","message":{"role":"assistant","content":""},"done":false})",
      R"({"model":"l","created_at":"t","message":{"role":"assistant","content":"x"},"done":true})",
      R"({"model":"l","message":{"role":"assistant","content":"no time"},"done":false})",
  };
  ChunkScan timed(kOllamaTimedPaths, kOllamaVaries);
  for (const auto& text : ollama) same_as_fresh(timed, text, kOllamaTimedPaths);
}

// Mutations of a delta chunk, each after the chunk itself so that the
// template is usually the unmutated one.
TEST(ChunkScanTest, MutatedChunksAfterATemplateNeverMisread) {
  const std::string seed = R"({"id":"c","model":"gpt-x","choices":[{"index":0,"delta":{"content":"w\u00e9 \"1\""}}]})";
  std::mt19937 rng(64);
  ChunkScan reused(kPaths, kContentVaries);
  for (int round = 0; round < 6000; ++round) {
    // Scanning the seed again puts its shape back after a mutation that may have replaced the
    // template, and checks that the scan recovers from whatever came before.
    same_as_fresh(reused, seed, kPaths);
    same_as_fresh(reused, mutated(seed, rng), kPaths);
    // Stops at the first fatal mismatch, which would otherwise end just the helper and let the
    // remaining rounds go on.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kelno::llm::toolcall
