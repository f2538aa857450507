// Item identity: run ids, dedup keys and blob references in payloads.
#include <gtest/gtest.h>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "trigger/item_intake.hpp"
#include "trigger/run_id.hpp"
#include "trigger/trigger_error.hpp"

namespace kelno::trigger {
namespace {

using core::Json;

// An id is the first 8 characters of the root address, a dash, and the first 12 hex digits of a
// SHA-256, so 8 + 1 + 12 = 21 characters.
TEST(RunId, RootPrefixAndDigestOfConnectorAndKey) {
  const std::string root = "ab12cd34" + std::string(56, '0');
  EXPECT_EQ(run_id_for(root, std::nullopt, "k"), "ab12cd34-fed137faa2e5");
  EXPECT_EQ(run_id_for(root, std::string("gh"), "k"), "ab12cd34-db84b676a4d7");
  // The digest is over the bytes the id is defined by.
  const std::string bytes = std::string("kelno-trigger:v1") + '\x1f' + '\x1f' + "k";
  // A trigger without a connector hashes an empty field between the two separators. Changing these
  // bytes changes the ids, and stored runs would no longer be recognized as duplicates.
  EXPECT_EQ(core::lower_hex(core::sha256(bytes)).substr(0, 12), "fed137faa2e5");
  // Two triggers, same connector and key: only the prefix differs.
  const std::string other = "ffffffff" + std::string(56, '1');
  EXPECT_EQ(run_id_for(other, std::string("gh"), "k").substr(8), run_id_for(root, std::string("gh"), "k").substr(8));
  EXPECT_EQ(run_id_for(root, std::nullopt, "k").size(), 21u);
}

// The root is the last entry, here 'a', and gives the current id. The others keep their chain
// order.
TEST(RunId, PriorIdsComeFromEveryOtherChainEntryInOrder) {
  const std::vector<std::string> chain = {std::string(64, 'c'), std::string(64, 'b'), std::string(64, 'a')};
  const auto ids = run_ids_for(chain, std::nullopt, "k");
  EXPECT_EQ(ids.run_id.substr(0, 9), "aaaaaaaa-");
  ASSERT_EQ(ids.prior.size(), 2u);
  EXPECT_EQ(ids.prior[0].substr(0, 9), "cccccccc-");
  EXPECT_EQ(ids.prior[1].substr(0, 9), "bbbbbbbb-");
}

// Pointers, when given, replace the id altogether; one that does not resolve leaves the item
// without a key, while a null it finds is a value. Strings join as they are, other values as JSON
// with sorted keys.
TEST(DedupValue, IdOrPointers) {
  struct Case {
    const char* name;
    std::string id;
    Json payload;
    std::vector<std::string> pointers;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"blank id", "  ", nullptr, {}, std::nullopt},
      {"id kept untrimmed", " a ", nullptr, {}, " a "},
      {"empty id", "", nullptr, {}, std::nullopt},
      {"two pointers", "x", Json{{"user", "ann"}, {"n", 3}}, {"/user", "/n"}, std::string("ann\x1f" "3")},
      {"missing pointer", "x", Json{{"user", "ann"}}, {"/user", "/n"}, std::nullopt},
      {"object value", "", Json{{"o", Json{{"b", 1}, {"a", 2}}}}, {"/o"}, std::string(R"({"a":2,"b":1})")},
      {"null value", "", Json{{"o", nullptr}}, {"/o"}, std::string("null")},
  };
  for (const auto& c : cases) {
    PollItem item{c.id, c.payload, {}};
    EXPECT_EQ(dedup_value(item, c.pointers), c.key) << c.name;
  }
  // "ann", one separator byte and "3" make 5 bytes. The literal in the table is split because
  // "\x1f3" would be read as one escape.
  EXPECT_EQ(dedup_value(PollItem{"x", Json{{"user", "ann"}, {"n", 3}}, {}}, {"/user", "/n"})->size(), 5u);
}

// Only strings under the key "blob" that begin with '@' are references; numbers, other keys and
// plain text stay untouched.
TEST(RewriteBlobRefs, ReplacesPositionsAndRefusesBadOnes) {
  const std::vector<std::string> refs = {"cas://sha256:" + std::string(64, 'a'), "cas://sha256:" + std::string(64, 'b')};
  Json payload = Json::parse(R"({"files":[{"blob":"@1"},{"blob":5},{"other":"@0"}],"blob":"plain"})");
  EXPECT_EQ(rewrite_blob_refs(payload, refs), std::nullopt);
  EXPECT_EQ(payload["files"][0]["blob"], refs[1]);
  EXPECT_EQ(payload["files"][1]["blob"], 5);
  EXPECT_EQ(payload["files"][2]["other"], "@0");
  EXPECT_EQ(payload["blob"], "plain");

  Json plus = Json::parse(R"({"blob":"@+0"})");
  EXPECT_EQ(rewrite_blob_refs(plus, refs), std::nullopt);
  EXPECT_EQ(plus["blob"], refs[0]);

  // Two references allow positions 0 and 1 only. A number too large to parse gets the same
  // refusal.
  for (const char* bad : {"@2", "@", "@-1", "@x", "@+", "@99999999999999999999999"}) {
    Json p = Json::object();
    p["blob"] = bad;
    const std::string rest = std::string(bad).substr(1);
    EXPECT_EQ(rewrite_blob_refs(p, refs), "payload references blob \"@" + rest + "\" but the item carries 2 blob(s)")
        << bad;
  }
}

TEST(ShortText, CountsCharactersNotBytes) {
  EXPECT_EQ(short_text("abcde", 12), "abcde");
  EXPECT_EQ(short_text(std::string(64, 'f'), 12), std::string(12, 'f'));
  // Each "\xc3\xa9" is one two-byte UTF-8 character, so a limit of 2 keeps four bytes.
  EXPECT_EQ(short_text("\xc3\xa9\xc3\xa9x", 2), "\xc3\xa9\xc3\xa9");
}

}  // namespace
}  // namespace kelno::trigger
