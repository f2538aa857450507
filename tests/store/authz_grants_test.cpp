/*
 * Checks how grants are stored as facts in a real temporary store and read back as a principal's
 * current rights. The helpers write through add or supersede with an EngineWrite in scope, then
 * the tests read through authz_grants and authz_epoch. A shared clock gives successive writes
 * rising creation times, which the newest-first expectations depend on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/authz/grant.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::store {
namespace {

using core::Grant;
using core::Verb;
using testing::TempMemory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Milliseconds-sized counter shared by the tests and never reset. Writers use ++g_clock so that
// two facts with the same text still differ in created_at; passing it without the increment
// repeats the last time on purpose.
std::int64_t g_clock = 1700000000000;

core::Hash grant(TempMemory& m, const std::string& principal, const std::string& object) {
  const EngineWrite engine;  // as GRANT writes it
  auto hash = add(m.store(), grant_fact(principal, object, "user:local", std::nullopt, ++g_clock));
  EXPECT_TRUE(hash.has_value()) << hash.error().to_string();
  return *hash;
}

// Replaces the grant `old` with a fact whose object is what remains of the right, while
// `revoke_object` records what was taken away. The replacement gets a fresh time, so it sorts as
// newer than grants written before it.
core::Hash revoke(TempMemory& m, const core::Hash& old, const std::string& principal, const std::string& object,
                  const std::string& revoke_object) {
  core::Fact replacement = grant_fact(principal, object, "user:local", "audit", ++g_clock, revoke_object);
  const EngineWrite engine;  // as REVOKE writes it
  auto hash = supersede(m.store(), old, replacement);
  EXPECT_TRUE(hash.has_value()) << hash.error().to_string();
  return *hash;
}

// Keeps the order authz_grants returns. A failed read marks the test as failed and gives an empty
// list, so the caller can carry on.
std::vector<std::string> objects(TempMemory& m, const std::string& principal) {
  auto grants = authz_grants(m.store(), principal);
  EXPECT_TRUE(grants.has_value()) << grants.error().to_string();
  std::vector<std::string> out;
  if (grants) {
    for (const Grant& g : *grants) out.push_back(g.to_object_string());
  }
  return out;
}

std::int64_t epoch(TempMemory& m) {
  auto e = authz_epoch(m.store());
  EXPECT_TRUE(e.has_value()) << e.error().to_string();
  return e.value_or(-1);
}

TEST(AuthzGrantsTest, GrantFactCarriesTheStoredShape) {
  core::Fact f = grant_fact("agent:x", "read ON org", "user:local", std::nullopt, 5, "read ON *");
  EXPECT_EQ(f.subject, "agent:x");
  EXPECT_EQ(f.relation, "mg:permits");
  EXPECT_EQ(f.object, "read ON org");
  EXPECT_EQ(f.common().namespace_, "agent:authz");
  EXPECT_EQ(f.common().created_at, 5);
  EXPECT_EQ(f.common().confidence, 1.0);
  // A missing reason is stored as an empty "because", not left out, whereas "revoked" appears only
  // when the sixth argument is given, as the last check shows.
  EXPECT_EQ(f.common().context,
            (nlohmann::json{{"because", ""}, {"grantor", "user:local"}, {"revoked", "read ON *"}}));
  EXPECT_FALSE(grant_fact("p", "o", "g", "why", 1).common().context->contains("revoked"));
}

TEST(AuthzGrantsTest, ReadsOnlyCurrentParsableGrantsOfThePrincipalNewestFirst) {
  TempMemory m;
  EXPECT_THAT(objects(m, "agent:x"), IsEmpty());

  grant(m, "agent:x", "read ON org");
  const core::Hash narrowed = grant(m, "agent:x", "read,write ON team");
  const core::Hash revoked = grant(m, "agent:x", "admin ON *");
  // This and the next object are stored without error but yield no grant when read, so one bad
  // fact does not fail the whole lookup.
  grant(m, "agent:x", "not a grant");
  grant(m, "agent:x", "fly ON org");
  revoke(m, narrowed, "agent:x", "read ON team", "write ON team");
  // The object "revoked" does not parse as a grant, so superseding with it leaves nothing of
  // "admin ON *".
  revoke(m, revoked, "agent:x", "revoked", "admin ON *");
  // Another principal, a principal whose name only differs in case, and a
  // valid grant object outside the grant namespace or relation.
  grant(m, "agent:y", "erase ON org");
  grant(m, "Agent:x", "erase ON org");
  ASSERT_TRUE(add(m.store(), testing::fact("agent:x", "mg:permits", "erase ON org").namespace_("other")));
  core::Fact wrong_relation = grant_fact("agent:x", "erase ON org", "user:local", std::nullopt, ++g_clock);
  wrong_relation.relation = "mg:allows";
  {
    const EngineWrite admin_host;
    ASSERT_TRUE(add(m.store(), wrong_relation));
  }

  // "read ON team" comes first because its time is that of the narrowing, later than "read ON
  // org", though both grants began in the opposite order.
  EXPECT_THAT(objects(m, "agent:x"), ElementsAre("read ON team", "read ON org"));
  EXPECT_THAT(objects(m, "agent:y"), ElementsAre("erase ON org"));
  EXPECT_THAT(objects(m, "nobody"), IsEmpty());
}

TEST(AuthzGrantsTest, RefusesMoreThan256CurrentGrantFacts) {
  TempMemory m;
  std::vector<core::Fact> facts;
  for (int i = 0; i < 256; ++i) {
    facts.push_back(grant_fact("agent:x", "read ON ns" + std::to_string(i), "user:local", std::nullopt, ++g_clock));
  }
  std::vector<const core::AddableDyn*> batch;
  // The batch holds pointers into `facts`, so they are taken only after the vector has stopped
  // growing; a later push_back could reallocate and leave them dangling.
  for (const auto& f : facts) batch.push_back(&f);
  {
    const EngineWrite engine;  // as GRANT writes them
    ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
  }

  auto at_cap = authz_grants(m.store(), "agent:x");
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().to_string();
  EXPECT_EQ(at_cap->size(), 256U);
  // The last fact built, i = 255, has the highest time and so leads the list.
  EXPECT_EQ(at_cap->front().namespaces, std::vector<std::string>{"ns255"});

  grant(m, "agent:x", "read ON one-more");
  auto over = authz_grants(m.store(), "agent:x");
  ASSERT_FALSE(over.has_value());
  // One grant past the cap turns the whole read into an error instead of a list cut to 256.
  EXPECT_EQ(over.error().to_string(),
            "VAL-E001: validation error: principal \"agent:x\" holds more than 256 grant grains \u2014 refusing to "
            "resolve a SILENT SUBSET of its rights. Pack namespaces into fewer grants (one grant may name many "
            "namespaces) and retire the rest");
}

TEST(AuthzGrantsTest, EpochMovesOnEveryGrantWriteAndOnlyThen) {
  TempMemory m;
  EXPECT_EQ(epoch(m), 0);
  ASSERT_TRUE(add(m.store(), testing::fact("alice", "likes", "tea")));
  EXPECT_EQ(epoch(m), 0) << "a grain outside the grant namespace";

  const core::Hash first = grant(m, "agent:x", "read ON org");
  const std::int64_t seq = m.scalar("SELECT seq FROM grains WHERE hash = ?1", {pb(first.bytes())});
  const std::int64_t ops =
      m.scalar("SELECT COUNT(*) FROM oplog WHERE ns = (SELECT ns FROM grains WHERE hash = ?1)", {pb(first.bytes())});
  const std::int64_t after_grant = epoch(m);
  // The epoch combines the grain's seq with the namespace's oplog count: a seq of 2 with one entry
  // would give 2000007.
  EXPECT_EQ(after_grant, 1000003 * seq + ops);

  EXPECT_EQ(epoch(m), after_grant) << "reading does not move it";
  (void)authz_grants(m.store(), "agent:x");
  ASSERT_TRUE(add(m.store(), testing::fact("bob", "likes", "coffee")));
  EXPECT_EQ(epoch(m), after_grant) << "writes elsewhere do not move it";
  // g_clock is not incremented here, so this fact matches `first` in every field, including its
  // time.
  ASSERT_TRUE(add(m.store(), grant_fact("agent:x", "read ON org", "user:local", std::nullopt, g_clock)));
  EXPECT_EQ(epoch(m), after_grant) << "re-adding the same grain stores nothing";

  grant(m, "agent:x", "write ON org");
  const std::int64_t after_second = epoch(m);
  EXPECT_NE(after_second, after_grant);

  // A revocation must move the epoch as well, although it arrives through supersede and not add.
  revoke(m, first, "agent:x", "revoked", "read ON org");
  EXPECT_NE(epoch(m), after_second);
}

}  // namespace
}  // namespace kelno::store
