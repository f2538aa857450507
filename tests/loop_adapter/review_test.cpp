/*
 * Checks how recommendations are listed, narrowed by the caller's rights, found by hash prefix and
 * turned into JSON, and how the loop's clock is overridden. The listing tests store
 * recommendations as grains and read them back through the engine or visible_recommendations.
 * Their status is kept apart from the grain, in the loop state's status_index under the grain's
 * hash, so a listing joins the two. The lookup and detail tests work on values built in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "loop/engine/engine.hpp"
#include "loop_adapter/clock.hpp"
#include "loop_adapter/review.hpp"
#include "substrate_fixture.hpp"

namespace kelno::loop_adapter {
namespace {

using loop::Scope;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::rights;
using testing_support::SubstrateTest;

core::Grant grant(std::vector<core::Verb> verbs, std::vector<std::string> ns) { return {std::move(verbs), std::move(ns)}; }

// Severity, time and key are parameters because the listing tests order by them or recognise
// entries by them. The hash stays unset, so tests that need one take it from store or assign it.
loop::Recommendation rec(loop::Severity severity, std::int64_t at, std::string key, std::vector<std::string> scope = {}) {
  loop::Recommendation r;
  r.analyzer = "loop.test/1";
  r.target_ref = "grain:x";
  r.dedup_key = std::move(key);
  r.summary.template_id = "t";
  r.severity = severity;
  r.created_at_ms = at;
  r.scope = std::move(scope);
  r.proposal = loop::CalProposal{"ADD fact {}"};
  return r;
}

class ReviewTest : public SubstrateTest {
 protected:
  // Returns the grain's hash, which is the key a test needs to give this recommendation a status
  // in status_index.
  std::string store(const loop::Recommendation& r) {
    BorrowedSubstrate sub(*facade_);
    auto spec = r.to_grain_spec("kelno-loop");
    EXPECT_TRUE(spec.has_value());
    auto h = sub.put_grain(*spec);
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    return *h;
  }
  std::vector<std::string> visible(const core::AuthzSet& set, std::optional<loop::RecStatus> filter = std::nullopt) {
    auto listed = visible_recommendations(*facade_, set, filter);
    EXPECT_TRUE(listed.has_value()) << listed.error().to_string();
    std::vector<std::string> out;
    for (const auto& r : listed.value_or(std::vector<loop::Recommendation>{})) out.push_back(r.dedup_key);
    return out;
  }
};

TEST_F(ReviewTest, ListingOrderAndStatus) {
  // Stored in an order unlike the expected one. High severity comes before low even though k-low
  // is the earliest, then the smaller time wins (2 before 5), and at the tie on 2 k-high-a
  // precedes k-high-b, though it was stored later.
  const auto low = store(rec(loop::Severity::Low, 1, "k-low"));
  store(rec(loop::Severity::High, 5, "k-high-late"));
  store(rec(loop::Severity::High, 2, "k-high-b"));
  store(rec(loop::Severity::High, 2, "k-high-a"));
  BorrowedSubstrate sub(*facade_);
  // The state is loaded first because store_state writes on top of the version this substrate last
  // read.
  ASSERT_TRUE(sub.load_state().has_value());
  ASSERT_TRUE(sub.store_state(core::Json{{"status_index", {{low, "rejected"}}}}).has_value());

  auto all = loop::Engine::recommendations(sub, std::nullopt);
  ASSERT_TRUE(all.has_value()) << all.error().to_string();
  std::vector<std::string> keys;
  for (const auto& r : *all) keys.push_back(r.dedup_key);
  EXPECT_THAT(keys, ElementsAre("k-high-a", "k-high-b", "k-high-late", "k-low"));
  EXPECT_EQ(all->back().status, loop::RecStatus::Rejected);
  // Missing from the index counts as pending.
  EXPECT_EQ(loop::Engine::recommendations(sub, loop::RecStatus::Pending)->size(), 3u);
  EXPECT_THAT(*loop::Engine::recommendations(sub, loop::RecStatus::Expired), IsEmpty());

  // One unreadable recommendation fails the whole listing, filter or not.
  loop::GrainSpec broken("recommendation", "kelno-loop");
  // A number where the analyzer's text belongs makes the grain one that stores well but cannot be
  // read as a recommendation.
  broken.set("analyzer", 5);
  ASSERT_TRUE(sub.put_grain(broken).has_value());
  auto failed = loop::Engine::recommendations(sub, loop::RecStatus::Expired);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().to_string(), ::testing::StartsWith("LOP-E012"));
}

TEST_F(ReviewTest, ScopesAndVisibility) {
  store(rec(loop::Severity::Low, 1, "only-a", {"a"}));
  store(rec(loop::Severity::Low, 2, "a-and-b", {"a", "b"}));
  store(rec(loop::Severity::Low, 3, "no-scope"));

  const auto unrestricted = core::AuthzSet::unrestricted_local();
  EXPECT_EQ(scopes_for(unrestricted).size(), 5u);
  // The severities are equal, so the order here is that of the times 1, 2 and 3.
  EXPECT_THAT(visible(unrestricted), ElementsAre("only-a", "a-and-b", "no-scope"));

  const auto read_all = rights("r", {grant({core::Verb::Read}, {"*"})});
  EXPECT_THAT(scopes_for(read_all), ElementsAre(Scope::Read));
  EXPECT_THAT(visible(read_all), ElementsAre("only-a", "a-and-b", "no-scope"));

  // The review listing is not refused for lacking read on "kelno-loop".
  const auto read_a = rights("ra", {grant({core::Verb::Read}, {"a"})});
  EXPECT_THAT(scopes_for(read_a), IsEmpty());
  // Each namespace in a recommendation's scope must be readable: "a-and-b" is hidden for want of
  // "b". One with no scope is hidden too, and needs wider rights such as read on "*" or admin on
  // "kelno-loop".
  EXPECT_THAT(visible(read_a), ElementsAre("only-a"));

  const auto admin_loop = rights("adm", {grant({core::Verb::Admin}, {"kelno-loop"})});
  EXPECT_THAT(visible(admin_loop), ElementsAre("only-a", "a-and-b", "no-scope"));

  EXPECT_THAT(scopes_for(rights("none", {})), IsEmpty());
  // The empty namespace list reaches everywhere, so Read and Review show up among the general
  // scopes. Apply is granted on "a" alone and therefore appears only when a recommendation's whole
  // scope is covered: {"a"} has it, {"a", "b"} does not.
  const auto reviewer = rights("rev", {grant({core::Verb::LoopReview, core::Verb::Read}, {}),
                                       grant({core::Verb::LoopApply}, {"a"})});
  EXPECT_THAT(scopes_for(reviewer), ElementsAre(Scope::Read, Scope::Review));
  EXPECT_THAT(scopes_for_rec(reviewer, {"a"}), ElementsAre(Scope::Read, Scope::Review, Scope::Apply));
  EXPECT_THAT(scopes_for_rec(reviewer, {"a", "b"}), ElementsAre(Scope::Read, Scope::Review));
}

TEST(FindRecommendationTest, PrefixRules) {
  std::vector<loop::Recommendation> recs(3);
  // Two prefix characters and 62 more make the 64 hex digits of a full hash. The first two share
  // "ab", which makes that prefix ambiguous.
  recs[0].hash = "ab" + std::string(62, '1');
  recs[1].hash = "ab" + std::string(62, '2');
  recs[2].hash = "cd" + std::string(62, '3');
  EXPECT_EQ(find_recommendation(recs, "ab").error(), "'ab' is ambiguous (2 matches) — use more characters");
  // The prefix is matched with its case as given, so "AB" does not find the hashes starting with
  // "ab".
  EXPECT_EQ(find_recommendation(recs, "AB").error(), "no recommendation matches 'AB'");
  EXPECT_EQ(find_recommendation(recs, "cd")->hash, recs[2].hash);
  // An empty prefix matches every hash and falls under the same ambiguity rule, with no special
  // case.
  EXPECT_EQ(find_recommendation(recs, "").error(), "'' is ambiguous (3 matches) — use more characters");
}

TEST(RecommendationDetailTest, KeysByProposalKind) {
  auto r = rec(loop::Severity::Medium, 1, "k");
  r.hash = std::string(64, 'e');
  // JSON has no NaN, so the detail must carry the key with a null value.
  r.confidence = std::nan("");
  auto detail = recommendation_detail(r);
  EXPECT_EQ(detail.at("proposal"), "cal");
  EXPECT_EQ(detail.at("cal"), "ADD fact {}");
  // Fields of the other proposal kinds and optional values that were not set are left out
  // altogether, not written as null.
  for (const char* absent : {"base_digest", "data", "diff", "format", "evalset_hash", "judged_by", "metric",
                             "near_duplicate_of", "guidance", "replay", "llm_confidence"}) {
    EXPECT_FALSE(detail.contains(absent)) << absent;
  }
  EXPECT_TRUE(detail.at("confidence").is_null());
  EXPECT_EQ(detail.at("status"), "pending");
  EXPECT_EQ(detail.at("severity"), "medium");
  EXPECT_EQ(detail.at("hash"), r.hash);

  r.proposal = loop::EditProposal{"unified", "d1", "--- a"};
  // Comparing the whole object also shows that no key of the earlier CAL proposal is left behind.
  EXPECT_EQ(proposal_fields(r), (core::Json{{"proposal", "edit"}, {"format", "unified"}, {"base_digest", "d1"},
                                            {"diff", "--- a"}}));
  r.proposal = loop::DataProposal{core::Json{{"revert_of", "x"}}};
  EXPECT_EQ(proposal_fields(r), (core::Json{{"proposal", "data"}, {"data", {{"revert_of", "x"}}}}));
}

TEST(LoopClockTest, Override) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> ms;  // none: refused
  };
  // Surrounding blanks and a sign are accepted. An empty value is refused and not taken as unset,
  // and 9223372036854775808, one more than a signed 64-bit integer holds, is refused and not
  // clamped.
  const std::vector<Case> cases = {
      {" 1700000000000 ", 1700000000000}, {"+5", 5}, {"-5", -5}, {"", std::nullopt}, {"abc", std::nullopt},
      {"1.5", std::nullopt}, {"-", std::nullopt}, {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("KELNO_LOOP_NOW_MS", c.value, 1);
    // The variable must be read on each call; a value kept from the first row would fail the
    // second.
    auto now = now_ms();
    if (c.ms) {
      ASSERT_TRUE(now.has_value()) << c.value;
      EXPECT_EQ(*now, *c.ms);
    } else {
      ASSERT_FALSE(now.has_value()) << c.value;
      EXPECT_EQ(now.error(), std::string("KELNO_LOOP_NOW_MS is set but not epoch milliseconds: \"") + c.value + "\"");
    }
  }
  ::unsetenv("KELNO_LOOP_NOW_MS");
  // With the override removed, the time comes from elsewhere and must still be positive.
  EXPECT_GT(*now_ms(), 0);
}

}  // namespace
}  // namespace kelno::loop_adapter
