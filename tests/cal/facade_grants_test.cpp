/*
 * Checks how grant statements are parsed, stored as facts, listed, narrowed by revokes and applied
 * to a bound principal. The parsing test calls parse_grant_parts directly, while the others go
 * through a KelnoFacade on a fresh store whose session namespace is "shared". Within a test the
 * statements build on one another, so their order decides the expected rows and epochs. Grants are
 * made before a weaker principal is bound, because binding changes whose rights the later calls
 * are checked against.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_dir.hpp"
#include "next_millisecond.hpp"

#include <filesystem>

#include "cal/facade/grant_parts.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/open.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::cal {
namespace {

using core::Verb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class GrantStatementTest : public ::testing::Test {
 protected:
  GrantStatementTest() { facade_ = KelnoFacade::with_session(dir_.open("m.db"), "shared", std::nullopt); }
  ~GrantStatementTest() override { facade_.reset(); }

  // Hands back the hash of the stored fact so a test can read that fact or follow its
  // replacements. error() is evaluated only when the expectation fails, since gtest streams the
  // message in the failure branch.
  core::Hash grant(const std::string& principal, std::vector<std::string> verbs, std::vector<std::string> ns,
                   std::optional<std::string_view> because = std::nullopt) {
    auto hash = facade_->cal_grant(principal, verbs, ns, because);
    EXPECT_TRUE(hash.has_value()) << hash.error().to_string();
    return std::move(hash).value();
  }
  // Returns the result unopened, because tests look at both the count and the refusal. The fixed
  // reason "cleanup" reappears in the context of the replacement fact.
  core::Result<std::uint64_t> revoke(const std::string& principal, std::vector<std::string> verbs,
                                     std::vector<std::string> ns) {
    return facade_->cal_revoke(principal, verbs, ns, "cleanup");
  }
  // Flattens each row to "principal object" and keeps the order cal_show_grants returned, so
  // ElementsAre also checks newest first. A failed listing is reported and then treated as empty.
  std::vector<std::string> shown(std::optional<std::string_view> principal) {
    auto rows = facade_->cal_show_grants(principal);
    EXPECT_TRUE(rows.has_value()) << rows.error().to_string();
    std::vector<std::string> out;
    for (const auto& row : rows.value_or(std::vector<GrantRow>{})) out.push_back(row.principal + " " + row.object);
    return out;
  }
  // Reads the grain by hash through with_store, which exposes the stored fields rather than the
  // rows that cal_show_grants builds.
  core::DeserializedGrain stored(const core::Hash& hash) {
    auto grain = facade_->with_store([&](store::Kelno& s) { return store::get(s, hash); });
    EXPECT_TRUE(grain.has_value());
    return std::move(grain).value();
  }

  // Must stay declared before facade_: members are destroyed in reverse order, so the facade goes
  // before the directory its store lives in.
  testing_support::MemoryDir dir_;
  std::shared_ptr<KelnoFacade> facade_;
};

TEST(GrantPartsTest, RefusalsInCheckOrder) {
  // Some rows carry two faults to pin the order of checks. The row with no verbs also names
  // "org.*", and the row with "Write" does too, yet the verb fault is reported both times. Blank
  // text counts as empty, and verbs are case-sensitive.
  const std::vector<std::tuple<std::string, std::vector<std::string>, std::vector<std::string>, std::string>> table = {
      {" \t", {"read"}, {"org"}, "empty principal"},
      {"agent:x", {}, {"org.*"}, "no verbs named"},
      {"agent:x", {"read", "Write"}, {"org.*"},
       "unknown verb \"Write\" \u2014 one of: read, write, supersede, delete, erase, loop.run, loop.review, "
       "loop.apply, admin, run.execute, run.respond, run.cancel"},
      {"agent:x", {"read"}, {"org", " "}, "empty namespace"},
      {"agent:x", {"read"}, {"team.*"},
       "grants take exact namespaces or `*` (got \"team.*\"): prefix patterns are a recall scope, not a grant "
       "scope \u2014 grant each namespace, or `*`"},
      {"agent:x", {"read"}, {"**"},
       "grants take exact namespaces or `*` (got \"**\"): prefix patterns are a recall scope, not a grant scope "
       "\u2014 grant each namespace, or `*`"},
  };
  for (const auto& [principal, verbs, ns, message] : table) {
    auto parsed = parse_grant_parts(principal, verbs, ns);
    ASSERT_FALSE(parsed.has_value()) << message;
    EXPECT_EQ(parsed.error().to_string(), "VAL-E001: validation error: " + message);
  }
  // A repeated verb is dropped at its second occurrence and the given order is kept: write, read,
  // write becomes Write, Read. An empty namespace list turns into "*".
  auto ok = parse_grant_parts("agent:x", {"write", "read", "write"}, {});
  ASSERT_TRUE(ok.has_value());
  EXPECT_THAT(ok->verbs, ElementsAre(Verb::Write, Verb::Read));
  EXPECT_THAT(ok->namespaces, ElementsAre("*"));
  // Namespaces, unlike verbs, are neither trimmed nor deduplicated: " b" keeps its leading space
  // and stays in the list twice.
  auto kept = parse_grant_parts("agent:x", {"read"}, {" b", "a", " b"});
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(kept->namespaces, ElementsAre(" b", "a", " b")) << "stored as passed";
}

TEST_F(GrantStatementTest, GrantStoresOneFactAndBindsEndToEnd) {
  const core::Hash h = grant("agent:x", {"write", "read", "read"}, {}, "onboarding");
  const auto fact = stored(h);
  // The stored text has one "read" and puts it before "write", although the statement named write
  // first and read twice. The empty namespace list is written out as "*".
  EXPECT_EQ(fact.get_str("object"), "read,write ON *");
  EXPECT_EQ(fact.get_str("subject"), "agent:x");
  EXPECT_EQ(fact.get_str("relation"), "mg:permits");
  EXPECT_EQ(fact.get_str("namespace"), "agent:authz");
  // No principal has been bound by the test yet, and the grantor is recorded as user:local.
  EXPECT_EQ(*fact.find("context"), (nlohmann::json{{"because", "onboarding"}, {"grantor", "user:local"}}));

  // Granting twice stores two facts, both current (made in one millisecond
  // they would be one fact).
  grant("agent:x", {"write"}, {"team"});
  kelno::testing_support::wait_for_next_millisecond();
  grant("agent:x", {"write"}, {"team"});
  EXPECT_THAT(shown("agent:x"), ElementsAre("agent:x write ON team", "agent:x write ON team",
                                            "agent:x read,write ON *"));

  // Binding by name picks up the rights from the stored facts. The grant on "*" then covers a
  // namespace no grant mentions, but adds no verb beyond those listed, so admin is still denied.
  ASSERT_TRUE(facade_->bind_principal("agent:x").has_value());
  EXPECT_TRUE(facade_->check_verb(Verb::Write, "anywhere").has_value());
  EXPECT_EQ(facade_->check_verb(Verb::Admin, "*").error().to_string(),
            "AUT-E001: authorization denied: principal agent:x lacks admin on namespace \"*\"");
}

TEST_F(GrantStatementTest, RightsAreCheckedBeforeTheStatementIsRead) {
  // Has to come before the bind below, since agent:reader lacks the admin right that granting
  // needs.
  grant("agent:reader", {"read"}, {"agent:authz", "org"});
  ASSERT_TRUE(facade_->bind_principal("agent:reader").has_value());
  // Both the verb and the namespace would fail parsing with VAL-E001. Getting AUT-E001 instead
  // shows that the admin check on "*" runs first.
  auto g = facade_->cal_grant("agent:reader", {"Bogus"}, {"team.*"}, std::nullopt);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().to_string(),
            "AUT-E001: authorization denied: principal agent:reader lacks admin on namespace \"*\"");
  EXPECT_EQ(facade_->cal_revoke("agent:reader", {}, {}, std::nullopt).error().code(), "AUT-E001");
  // Reading the grant namespace is not enough to list who holds which rights.
  EXPECT_EQ(facade_->cal_show_grants("agent:reader").error().to_string(),
            "AUT-E001: authorization denied: principal agent:reader lacks admin on namespace \"shared\"");

  // Binds a set with no grants directly, without any stored fact. Listing asks for admin on the
  // session namespace "shared", whereas granting asks for it on "*".
  facade_->bind(core::AuthzSet{"agent:none", {}, false});
  EXPECT_EQ(facade_->cal_show_grants(std::nullopt).error().to_string(),
            "AUT-E001: authorization denied: principal agent:none lacks admin on namespace \"shared\"");
}

// A revoke that narrows several facts narrows them in one write, and the
// authorization epoch, read from the grant rows, moves with it.
TEST_F(GrantStatementTest, ARevokeOfSeveralFactsIsOneWrite) {
  grant("agent:x", {"write"}, {"a", "b"});
  grant("agent:x", {"read", "write"}, {"a"});
  const auto before = facade_->authz_epoch();
  ASSERT_TRUE(before.has_value());
  // Both facts lie within {a, b}, so the count is 2. "write ON a,b" loses its only verb and
  // disappears, while "read,write ON a" is left as "read ON a".
  EXPECT_EQ(revoke("agent:x", {"write"}, {"a", "b"}), 2U);
  EXPECT_THAT(shown("agent:x"), ElementsAre("agent:x read ON a"));
  EXPECT_NE(facade_->authz_epoch(), before);
}

TEST_F(GrantStatementTest, RevokeRemovesVerbsFromWholeGrants) {
  grant("agent:x", {"write"}, {"a", "b"});
  // A revoke must cover all the namespaces of a grant it touches. Here {a} covers only half of
  // "write ON a,b", so the call fails instead of splitting the grant.
  auto narrower = revoke("agent:x", {"write"}, {"a"});
  ASSERT_FALSE(narrower.has_value());
  EXPECT_EQ(narrower.error().payload(),
            "grant \"write ON a,b\" for agent:x spans more namespaces than the revoke \u2014 revoke at the grant's "
            "own scope");
  EXPECT_THAT(shown("agent:x"), ElementsAre("agent:x write ON a,b"));

  // A revoke may be wider than the grant: {a, b} lies inside {a, b, c}, and the unmatched "c" does
  // no harm.
  EXPECT_EQ(revoke("agent:x", {"write"}, {"a", "b", "c"}), 1U);
  EXPECT_THAT(shown("agent:x"), IsEmpty()) << "a fully revoked grant is no grant";

  const core::Hash rw = grant("agent:y", {"read", "write"}, {"a"});
  EXPECT_EQ(revoke("agent:y", {"write"}, {"a"}), 1U);
  EXPECT_THAT(shown("agent:y"), ElementsAre("agent:y read ON a"));
  // The write verb is already gone, so nothing matches. That is a count of zero, not an error.
  EXPECT_EQ(revoke("agent:y", {"write"}, {"a"}), 0U);
  // Starting from the hash of the original grant, current_head leads to the fact that replaced it,
  // whose context holds the revoke's reason and what was taken away.
  auto history = facade_->with_store([&](store::Kelno& s) { return store::current_head(s, rw); });
  ASSERT_TRUE(history.has_value());
  const auto replacement = stored(*history);
  EXPECT_EQ(*replacement.find("context"),
            (nlohmann::json{{"because", "cleanup"}, {"grantor", "user:local"}, {"revoked", "write ON a"}}));

  // A revoke on "*" reaches every grant holding the verb.
  grant("agent:z", {"erase", "read"}, {"p"});
  grant("agent:z", {"erase"}, {"q", "r"});
  grant("agent:z", {"read"}, {"s"});
  // The grants on p and on q,r hold erase and are counted; the one on s does not. The first keeps
  // read, the second has no verb left.
  EXPECT_EQ(revoke("agent:z", {"erase"}, {"*"}), 2U);
  // The narrowed replacement is the newest fact.
  EXPECT_THAT(shown("agent:z"), ElementsAre("agent:z read ON p", "agent:z read ON s"));

  // Bound after the revoke, so the rights come from the narrowed fact: erase on p is gone and read
  // remains.
  ASSERT_TRUE(facade_->bind_principal("agent:z").has_value());
  EXPECT_FALSE(facade_->check_verb(Verb::Erase, "p").has_value());
  EXPECT_TRUE(facade_->check_verb(Verb::Read, "p").has_value());
}

// A revoke refused by a grant wider than it narrows no fact, not even one
// read before the refusing one.
TEST_F(GrantStatementTest, ARefusedRevokeNarrowsNoFact) {
  // The revoke on {a} covers the second grant exactly but not this wider one, which is what makes
  // the whole statement fail.
  grant("agent:x", {"write"}, {"a", "b"});
  grant("agent:x", {"write"}, {"a"});
  auto r = revoke("agent:x", {"write"}, {"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "VAL-E001");
  EXPECT_THAT(shown("agent:x"), ElementsAre("agent:x write ON a", "agent:x write ON a,b"));
}

TEST_F(GrantStatementTest, ShowAllListsSupersededFactsButNotRevokedMarkers) {
  grant("agent:x", {"read"}, {"a"});
  grant("agent:y", {"read", "write"}, {"b"});
  EXPECT_EQ(revoke("agent:x", {"read"}, {"a"}), 1U);
  EXPECT_EQ(revoke("agent:y", {"write"}, {"b"}), 1U);
  // Facts arise in this order: x read, y read,write, x's revoked marker, y read. Newest first
  // without the marker gives the three rows below. The row for agent:x is therefore history, not a
  // right still in force.
  EXPECT_THAT(shown(std::nullopt), ElementsAre("agent:y read ON b", "agent:y read,write ON b", "agent:x read ON a"));
}

// The epoch is 0 while no grant exists. Later values are compared only for being different, so the
// test relies on change and not on direction or step size.
TEST_F(GrantStatementTest, EpochMovesWithGrantsAndRevokes) {
  auto e0 = facade_->authz_epoch();
  ASSERT_TRUE(e0.has_value());
  EXPECT_EQ(*e0, 0);
  grant("agent:x", {"read"}, {"a"});
  auto e1 = facade_->authz_epoch();
  EXPECT_NE(e1, e0);
  EXPECT_EQ(revoke("agent:x", {"read"}, {"a"}), 1U);
  auto e2 = facade_->authz_epoch();
  EXPECT_NE(e2, e1);
  EXPECT_EQ(revoke("agent:x", {"read"}, {"a"}), 0U);
  EXPECT_EQ(facade_->authz_epoch(), e2) << "a revoke that matched nothing writes nothing";
}

}  // namespace
}  // namespace kelno::cal
