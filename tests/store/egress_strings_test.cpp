/*
 * Checks the exit that anonymizes a plain list of strings in place, under the policy declared for
 * a namespace. The caller either names a category, which turns each whole string into a token, or
 * passes none, which has the strings scanned by the policy's detectors. Each test declares a
 * policy on a temporary memory, sets up the gate's detectors or vault seeds by hand, and then
 * compares the list after the call. Tokens live in the gate's state for the namespace, so the
 * order of calls within a test decides the numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "store/recall/egress.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::declare;
using testing::ScriptedDetector;
using testing::TempMemory;
using testing::with_anon_key;

using Texts = std::vector<std::string>;

TEST(EgressStrings, ACategoryTokenizesWholeValuesWithoutDetectorsFreeTextIsScanned) {
  TempMemory m;
  declare(m.store(), "team", R"({"mode":"egress","scope":"session","detectors":["tier0","ner"]})");
  auto ner = std::make_shared<ScriptedDetector>(false);
  m.store().anon().detectors["ner"] = ner;

  Texts names = {"alice", "mail bob@example.com"};
  ASSERT_TRUE(egress_strings_exit(m.store(), "team", "person", names));
  // With a category given, the second string is not searched for its address: all of it becomes
  // one person token, and the detector is not called.
  EXPECT_EQ(names, (Texts{"[PERSON_1]", "[PERSON_2]"}));
  EXPECT_EQ(ner->calls, 0);

  Texts free = {"mail bob@example.com", "nothing here"};
  ASSERT_TRUE(egress_strings_exit(m.store(), "team", std::nullopt, free));
  // The same string was [PERSON_2] above; as free text just its address is replaced. Emails are
  // numbered apart from persons, so this is [EMAIL_1].
  EXPECT_EQ(free, (Texts{"mail [EMAIL_1]", "nothing here"}));
  // One call for each text, including the one in which nothing is found.
  EXPECT_EQ(ner->calls, 2);

  Texts untouched = {"alice"};
  ASSERT_TRUE(egress_strings_exit(m.store(), "open", "person", untouched));
  EXPECT_EQ(untouched, Texts{"alice"}) << "no policy in force";
}

TEST(EgressStrings, AuditChangesNothingAndAFailureLeavesTheTextsAsGiven) {
  TempMemory m;
  declare(m.store(), "audited", R"({"mode":"audit","detectors":["tier0","ner"]})");
  declare(m.store(), "team", R"({"mode":"egress","detectors":["tier0","ner"]})");
  Texts texts = {"alice@example.com", "call alice"};
  // Audit rewrites nothing, yet it still fails when a detector named by the policy is not
  // installed.
  EXPECT_THAT(egress_strings_exit(m.store(), "audited", std::nullopt, texts).error().to_string(),
              ::testing::HasSubstr("demands detector \"ner\""));
  m.store().anon().detectors["ner"] = std::make_shared<ScriptedDetector>(false);
  ASSERT_TRUE(egress_strings_exit(m.store(), "audited", std::nullopt, texts));
  EXPECT_EQ(texts, (Texts{"alice@example.com", "call alice"}));

  // The first text would be rewritten before the detector fails on it:
  // the caller still gets its texts back as they were.
  m.store().anon().detectors["ner"] = std::make_shared<ScriptedDetector>(true);
  EXPECT_FALSE(egress_strings_exit(m.store(), "team", std::nullopt, texts));
  EXPECT_EQ(texts, (Texts{"alice@example.com", "call alice"}));
}

TEST(EgressStrings, MemoryScopeWithoutKeyMaterialNamesWhereTheKeyComesFrom) {
  TempMemory m;
  declare(m.store(), "team", R"({"mode":"egress","scope":"memory"})");
  Texts texts = {"alice"};
  // The whole text is compared, including the part in brackets, which the error expected from a
  // grain read under this scope does not have.
  EXPECT_EQ(egress_strings_exit(m.store(), "team", "person", texts).error().to_string(),
            "VAL-E001: validation error: anonymization scope \"memory\" needs an encrypted memory (the "
            "value-derived token key is HKDF-derived from the page key)");
}

TEST(EgressStrings, VaultSeedsAreConsumedEvenByAnEmptyListAndByAContextSession) {
  for (const std::string scope : {"session", "context"}) {
    TempMemory m(with_anon_key());
    declare(m.store(), "team", R"({"mode":"egress","scope":")" + scope + R"("})");
    // The seeds are planted directly, as this policy does not turn the vault on.
    m.store().anon().vault_seeds["team"] = {{"[PERSON_1]", "alice"}};
    Texts none;
    ASSERT_TRUE(egress_strings_exit(m.store(), "team", "person", none)) << scope;
    EXPECT_FALSE(m.store().anon().vault_seeds.contains("team")) << scope;
    // A context session is not kept between calls, so the follow-up is meaningful just for session
    // scope: alice takes the seeded token and bob gets the next number.
    if (scope == "session") {
      Texts again = {"alice", "bob"};
      ASSERT_TRUE(egress_strings_exit(m.store(), "team", "person", again));
      EXPECT_EQ(again, (Texts{"[PERSON_1]", "[PERSON_2]"})) << "the seeded token is used, never reissued";
    }
  }
}

}  // namespace
}  // namespace kelno::store
