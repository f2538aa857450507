#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "store/governance/anon_reveal.hpp"
#include "store/governance/anon_vault.hpp"
#include "store/recall/structural.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::declare;
using testing::TempMemory;
using testing::with_anon_key;
using ::testing::HasSubstr;

constexpr std::string_view kVaulted = R"({"mode":"egress","scope":"session","vault":true})";
constexpr std::string_view kSessionOnly = R"({"mode":"egress","scope":"session"})";

// Writes one person fact into `ns` and reads it back, so the namespace's
// session mints a token for it.
std::string mint(TempMemory& m, const std::string& who, const std::string& ns) {
  EXPECT_TRUE(add(m.store(), testing::fact(who, "likes", "tea").namespace_(ns)));
  auto read = recall(m.store(), ns, who, std::nullopt, 10);
  EXPECT_TRUE(read && read->size() == 1) << (read ? "" : read.error().to_string());
  return read && read->size() == 1 ? std::string(read->front().get_str("subject").value_or("")) : "";
}

std::string revealed(TempMemory& m, std::string_view ns, std::string_view token) {
  auto r = anon_reveal(m.store(), ns, token);
  if (!r) return "error " + r.error().to_string();
  return r->value_or("<none>");
}

TEST(AnonReveal, LiveMappingsFirstThenTheVaultWhichOutlivesTheHandle) {
  TempMemory m(with_anon_key());
  declare(m.store(), "team", std::string(kVaulted));
  declare(m.store(), "plain", std::string(kSessionOnly));
  declare(m.store(), "ctx", R"({"mode":"egress"})");
  ASSERT_EQ(mint(m, "alice", "team"), "[PERSON_1]");
  ASSERT_EQ(mint(m, "bob", "plain"), "[PERSON_1]");
  ASSERT_EQ(mint(m, "carol", "ctx"), "[PERSON_1]");
  EXPECT_EQ(revealed(m, "team", "[PERSON_1]"), "alice");
  EXPECT_EQ(revealed(m, "plain", "[PERSON_1]"), "bob");
  EXPECT_EQ(revealed(m, "ctx", "[PERSON_1]"), "carol") << "the retained context session";
  EXPECT_EQ(revealed(m, "team", "[PERSON_2]"), "<none>");
  EXPECT_EQ(revealed(m, "nobody", "[PERSON_1]"), "<none>");

  m.reopen(with_anon_key());
  EXPECT_EQ(revealed(m, "team", "[PERSON_1]"), "alice") << "from its sealed row";
  EXPECT_EQ(revealed(m, "plain", "[PERSON_1]"), "<none>") << "never vaulted";

  m.reopen();
  EXPECT_EQ(revealed(m, "team", "[PERSON_1]"),
            "error CRY-E001: crypto error: vault row present but this handle has no vault key");
}

TEST(AnonReveal, DamagedOrMovedRowsFailTheLookup) {
  TempMemory m(with_anon_key());
  const SecretKey& key = *m.store().anon().vault_key;
  const std::string row = "vault:team:[PERSON_1]";
  const std::string sealed_elsewhere = *seal_vault_value(key, "vault:other:[PERSON_1]", "alice", 1);
  const std::string lookup = "error VAL-E001: validation error: vault row " + row + ": ";
  struct Case {
    std::string value;
    std::string expected_start;
  };
  for (const Case& c : {
           Case{*seal_vault_value(key, row, "alice", 1), "alice"},
           Case{sealed_elsewhere, "error CRY-E001: crypto error: blob decryption failed"},
           Case{"not json", lookup + "expected ident at line 1 column 2"},
           Case{R"({"v":"zz"})", lookup + "Invalid character 'z' at position 0"},
           Case{R"({"at":1})", "error CRY-E001: "},
       }) {
    ASSERT_TRUE(m.store().meta_put(row, c.value));
    EXPECT_THAT(revealed(m, "team", "[PERSON_1]"), ::testing::StartsWith(c.expected_start)) << c.value;
  }
}

// Vault keys are not escaped and namespaces may hold ':'. The row of
// namespace "a:b" and token "[PERSON_1]" has the key namespace "a" would
// give the token "b:[PERSON_1]", so such a token is never looked up.
TEST(AnonReveal, ATokenHoldingAColonIsNeverLookedUpInTheVault) {
  TempMemory m(with_anon_key());
  const SecretKey& key = *m.store().anon().vault_key;
  const std::string row = "vault:a:b:[PERSON_1]";
  ASSERT_TRUE(m.store().meta_put(row, *seal_vault_value(key, row, "bob", 1)));
  EXPECT_EQ(revealed(m, "a:b", "[PERSON_1]"), "bob");
  EXPECT_EQ(revealed(m, "a", "b:[PERSON_1]"), "<none>");
}

// A session keeps the policy it was made with. Tokens minted under a
// placeholder holding ':' before the namespace turned to the vault must
// not be written as rows: the read fails and nothing is stored.
TEST(AnonReveal, AFlushMeetingATokenHoldingAColonFailsClosed) {
  TempMemory m(with_anon_key());
  declare(m.store(), "team", R"({"mode":"egress","scope":"session","placeholder":"<{CATEGORY}:{ID}>"})");
  ASSERT_EQ(mint(m, "alice", "team"), "<PERSON:1>");
  declare(m.store(), "team", std::string(kVaulted));
  ASSERT_TRUE(add(m.store(), testing::fact("bob", "likes", "tea").namespace_("team")));
  auto read = recall(m.store(), "team", "bob", std::nullopt, 10);
  ASSERT_FALSE(read.has_value());
  EXPECT_THAT(read.error().to_string(), HasSubstr("holds ':'"));
  auto rows = m.store().meta_scan("vault:");
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

}  // namespace
}  // namespace kelno::store
