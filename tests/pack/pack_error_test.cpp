/*
 * Checks how a plain message becomes a coded pack error, how such errors print, and how hashes are
 * normalized. The tests share no state and mostly run tables of input and expected output.
 */
#include <gtest/gtest.h>

#include "core/authz/authz_set.hpp"
#include "pack/addressing.hpp"
#include "pack/pack_error.hpp"

namespace kelno::pack {
namespace {

struct ClassifyCase {
  const char* message;
  const char* code;
  const char* file;
  const char* expected;
  const char* built;
};

TEST(PackErrorTest, ClassifyTakesTheFirstRuleTheWordsCallFor) {
  // Each row pins one matching detail. "rebuilds" does not count as "builds", so built stays
  // empty. "expected_hash," with its comma is not the keyword, so that row gets E003, not E002.
  // Lowercase "grain:x" gives E003 while "Grain: odd" falls to E001.
  const ClassifyCase cases[] = {
      {"g/a.json: expected_hash aaa builds bbb", "PCK-E002", "g/a.json", "aaa", "bbb"},
      // The keyword is a whole word; the word after the last one wins.
      {" no colon expected_hash x expected_hash y builds", "PCK-E002", "no colon expected_hash x expected_hash y builds",
       "y", ""},
      {"f: expected_hash a rebuilds b", "PCK-E002", "f", "a", ""},
      {"f: expected_hash, grain:x", "PCK-E003", "", "", ""},
      {"blob:x stored as a addressed as b", "PCK-E003", "", "", ""},
      {"names nothing", "PCK-E003", "", "", ""},
      {"blob 1 stored as a but addressed as b", "PCK-E004", "", "", ""},
      {"Grain: odd", "PCK-E001", "", "", ""},
  };
  for (const ClassifyCase& c : cases) {
    const PackError error = classify(c.message);
    EXPECT_EQ(error.code(), c.code) << c.message;
    // Rows with another code leave the last three columns empty, and they are not compared.
    if (auto* m = std::get_if<PackError::HashMismatch>(&error.value())) {
      EXPECT_EQ(m->file, c.file) << c.message;
      EXPECT_EQ(m->expected, c.expected) << c.message;
      EXPECT_EQ(m->built, c.built) << c.message;
    }
  }
}

TEST(PackErrorTest, DisplaysPutTheCodeFirstExceptAWrappedError) {
  EXPECT_EQ(PackError::pin_refused("pin \"x\" bad").to_string(), "PCK-E005: pin \"x\" bad. Nothing was written");
  EXPECT_EQ(PackError::invalid("m").to_string(), "PCK-E001: m");
  EXPECT_EQ(PackError::diverged("m").to_string(), "PCK-E004: m");
  EXPECT_TRUE(PackError::hash_mismatch("f", "e", "b").to_string().starts_with("PCK-E002: f: expected e, builds to b \xE2\x80\x94 a content address"));
  // The wrapped error keeps its own code and text, with no PCK prefix added.
  const auto denied = core::authorization_denied("alice", core::Verb::Write, "ns");
  const PackError wrapped = PackError::store(denied);
  EXPECT_EQ(wrapped.code(), "AUT-E001");
  EXPECT_EQ(wrapped.to_string(), denied.to_string());
}

TEST(PackErrorTest, NormalizeHashStripsLowerCasePrefixesBeforeLowercasing) {
  // Prefixes are stripped repeatedly. The last row is trimmed, matches no prefix because of its
  // capitals, and is then lowercased, so its result still carries one.
  const std::pair<const char*, const char*> cases[] = {
      {" cas://sha256:ABCD ", "abcd"},
      {"cas://cas://sha256:sha256:ab", "ab"},
      {"sha256:", ""},
      {"  CAS://SHA256:AB\t", "cas://sha256:ab"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(normalize_hash(in), out) << in;
}

}  // namespace
}  // namespace kelno::pack
