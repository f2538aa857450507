/*
 * Checks the reads the loop makes through `BorrowedSubstrate` against a store the fixture opens
 * behind `facade_`. A test usually writes grains with `fact` or `supersede`, builds the substrate
 * on the same facade, and compares the addresses that come back, order included. Rights and
 * policies live on the facade and its store, so a test changes them there and the substrate's next
 * read follows. Results are often two layers deep: the outer one says whether the call worked, the
 * inner one whether there was anything to return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/grain/event.hpp"
#include "core/grain/fact.hpp"
#include "loop/records/audit_record.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/write/add_batch.hpp"
#include "loop_adapter/siphash.hpp"
#include "substrate_fixture.hpp"

namespace kelno::loop_adapter {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::rights;
using testing_support::SubstrateTest;

class ReadsTest : public SubstrateTest {};

TEST_F(ReadsTest, FactsWithoutNamespaceLeaveOutLoopAndAgentNamespacesAndComeOldestFirst) {
  const auto a = fact("team", "a", "is", "1", 1000);
  const auto loop = fact("kelno-loop", "x", "note", "2", 2000);
  const auto harness = fact("agent:harness", "run:1", "status", "ok", 3000);
  const auto b = fact("team", "b", "is", "2", 4000);
  BorrowedSubstrate sub(*facade_);

  // `loop` and `harness` lie between `a` and `b` in time, so a leak from either namespace would
  // show up in the middle of this list.
  EXPECT_THAT(hashes(sub.grains_of_type("fact", std::nullopt, {})), ElementsAre(a, b));
  // Naming the namespace lifts the omission: the same agent fact that the line above leaves out is
  // returned here.
  EXPECT_THAT(hashes(sub.grains_of_type("fact", "agent:harness", {})), ElementsAre(harness));
  // With a namespace: newest first.
  EXPECT_THAT(hashes(sub.grains_of_type("fact", "team", {})), ElementsAre(b, a));
  (void)loop;
}

// Without a namespace the grains are read in slices: more than one slice
// of facts and events in namespaces the rights read and one they do not,
// besides the loop's own grains, whose sources are still left out when
// derived sources are skipped.
TEST_F(ReadsTest, FactsWithoutNamespaceAreReadInSlicesAndKeepTheirOrder) {
  std::vector<core::Fact> facts;
  std::vector<core::Event> events;
  const int n = 1100;
  // `batch` keeps pointers into both vectors, so neither may reallocate while it is filled. Each
  // gets at most `n` elements, and reserving `n` up front keeps the pointers valid.
  facts.reserve(n);
  events.reserve(n);
  std::vector<const core::AddableDyn*> batch;
  for (int i = 0; i < n; ++i) {
    // The two remainders are independent, so facts and events both fall in each namespace: i = 3
    // is a private fact, i = 17 a private event, i = 2 a team event.
    const std::string ns = i % 7 == 3 ? "private" : "team";
    if (i % 3 == 2) {
      core::Event& e = events.emplace_back("said " + std::to_string(i));
      e.common().namespace_ = ns;
      batch.push_back(&e);
    } else {
      core::Fact& f = facts.emplace_back("s" + std::to_string(i), "is", "v" + std::to_string(i));
      f.common().namespace_ = ns;
      // Times rise with `i`, so oldest first is also the order of insertion, which the expected
      // list relies on.
      f.common().created_at = 1000 + i;
      batch.push_back(&f);
    }
  }
  auto added = facade_->with_store([&](store::Kelno& s) { return store::add_batch_inner(s, batch); });
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  std::vector<std::string> team_facts;
  std::vector<std::string> team_events;
  for (int i = 0; i < n; ++i) {
    // Must repeat the two conditions of the filling loop. The batch's answer is indexed by `i`,
    // private grains included, so skipping happens here and not in the index.
    if (i % 7 == 3) continue;
    (i % 3 == 2 ? team_events : team_facts).push_back((*added)[static_cast<std::size_t>(i)].to_hex());
  }
  // Of the 734 facts 105 are private, which leaves 629 for the team, so index 600 exists. Lowering
  // `n` much would put it out of range.
  const std::string source = team_facts[600];
  fact("kelno-loop", "x", "note", "2", 5000, core::Json{{"derived_from", source}});
  // Bob may read the loop's namespace but not "private". The loop's fact is therefore readable and
  // can mark its source as derived from, though it is itself left out of the lists below.
  facade_->bind(rights("bob", {core::Grant{{core::Verb::Read}, {"team", "kelno-loop"}}}));
  BorrowedSubstrate sub(*facade_);

  EXPECT_EQ(hashes(sub.grains_of_type("fact", std::nullopt, {})), team_facts);
  EXPECT_EQ(hashes(sub.grains_of_type("event", std::nullopt, {})), team_events);
  loop::GrainQuery skip;
  skip.skip_derived_sources = true;
  std::vector<std::string> without = team_facts;
  // Index 600 is the source picked above; the rest must keep its order.
  without.erase(without.begin() + 600);
  EXPECT_EQ(hashes(sub.grains_of_type("fact", std::nullopt, skip)), without);
}

// Read in slices, a grain still leaves through the egress step of its
// namespace, exactly as a read of its address gives it.
TEST_F(ReadsTest, FactsWithoutNamespacePassTheEgressStep) {
  const auto a = fact("team", "alice", "emails", "alice@example.com", 1000);
  const auto b = fact("team", "bob", "writes to", "bob@example.net and alice@example.com", 2000);
  const auto c = fact("open", "carol", "emails", "carol@example.org", 3000);
  // The facts are stored before the policy is declared, and the policy row takes effect through
  // the reload that follows it.
  auto declared = facade_->with_store([](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY_VOID(s.meta_put("anon:team", R"({"mode":"egress"})"));
    return store::reload_anon_policies(s);
  });
  ASSERT_TRUE(declared.has_value()) << declared.error().to_string();
  BorrowedSubstrate sub(*facade_);
  auto read = sub.grains_of_type("fact", std::nullopt, {});
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_THAT(hashes(read), ElementsAre(a, b, c));
  for (const GrainRecord& record : *read) {
    auto one = sub.grain(record.hash);
    ASSERT_TRUE(one.has_value() && one->has_value());
    EXPECT_EQ(record.fields, (*one)->fields) << record.hash;
  }
  // The first record is `a`, in the namespace with the policy, so its object must come out
  // changed. The last is `c`, whose namespace has none, so it comes out as written.
  EXPECT_NE(read->front().fields.at("object"), "alice@example.com");
  EXPECT_EQ(read->back().fields.at("object"), "carol@example.org");
}

TEST_F(ReadsTest, SinceIsInclusiveAndUsesCreatedAt) {
  // One millisecond below the bound. Both facts are written far later than either stamp, so a
  // filter on the time of writing would keep both.
  fact("team", "a", "is", "1", 999);
  const auto at = fact("team", "b", "is", "2", 1000);
  BorrowedSubstrate sub(*facade_);
  loop::GrainQuery q;
  q.since_ms = 1000;
  EXPECT_THAT(hashes(sub.grains_of_type("fact", "team", q)), ElementsAre(at));
  EXPECT_THAT(hashes(sub.grains_of_type("fact", std::nullopt, q)), ElementsAre(at));
  auto records = sub.grains_of_type("fact", "team", q);
  EXPECT_EQ(records->front().created_at_ms, 1000);
  EXPECT_EQ(records->front().ns, "team");
  EXPECT_EQ(records->front().grain_type, "fact");
  EXPECT_EQ(records->front().fields.at("object"), "2");
}

TEST_F(ReadsTest, AnOpWindowTakesWhatCommittedInsideItWhateverTimeItNames) {
  BorrowedSubstrate sub(*facade_);
  // gtest's ASSERT macros need a function returning void, so this lambda uses EXPECT and falls
  // back to an empty cursor rather than dereference a missing one.
  auto newest = [&] {
    auto at = sub.newest_op();
    EXPECT_TRUE(at.has_value() && at->has_value());
    return at && *at ? **at : loop::OpCursor{};
  };
  const auto first = fact("team", "a", "is", "1", 5000);
  const loop::OpCursor after_first = newest();
  const auto late = fact("team", "b", "is", "2", 1000);  // committed later, stamped earlier
  const loop::OpCursor after_late = newest();
  const auto newer = supersede(first, "team", "a", "is", "3");
  EXPECT_EQ(newest().hash, newer);
  EXPECT_EQ(after_late.hash, late);

  loop::GrainQuery q;
  // The window is open below and closed above: `first` sits on the lower bound and is left out,
  // `late` sits on the upper bound and is kept, although its stamp of 1000 is older than the 5000
  // of `first`.
  q.after_op = after_first.op_seq;
  q.through_op = after_late.op_seq;
  for (std::optional<std::string_view> ns : {std::optional<std::string_view>("team"), std::optional<std::string_view>()}) {
    EXPECT_THAT(hashes(sub.grains_of_type("fact", ns, q)), ElementsAre(late));
  }
  q.through_op.reset();
  EXPECT_THAT(hashes(sub.grains_of_type("fact", std::nullopt, q)), ElementsAre(late, newer));

  // A cursor is held only by the entry at its place naming its address.
  EXPECT_TRUE(sub.holds_op(after_late).value());
  // The right place with another grain's address, then the right address one place past the newest
  // entry: both must be refused.
  EXPECT_FALSE(sub.holds_op({after_late.op_seq, first}).value());
  EXPECT_FALSE(sub.holds_op({newest().op_seq + 1, newer}).value());
}

TEST_F(ReadsTest, SkipDerivedSourcesDropsWhatAnotherResultNames) {
  const auto source = fact("team", "a", "is", "1", 1000);
  const auto derived = fact("team", "b", "is", "2", 2000, core::Json{{"derived_from", source}});
  BorrowedSubstrate sub(*facade_);
  loop::GrainQuery skip;
  skip.skip_derived_sources = true;
  EXPECT_THAT(hashes(sub.grains_of_type("fact", "team", skip)), ElementsAre(derived));
  EXPECT_THAT(hashes(sub.grains_of_type("fact", "team", {})), ElementsAre(derived, source));
}

TEST_F(ReadsTest, TypeNames) {
  BorrowedSubstrate sub(*facade_);
  // Type names are matched by case: "Fact" is refused where "fact" is read.
  for (const char* name : {"state", "trigger", "Fact"}) {
    auto r = sub.grains_of_type(name, std::nullopt, {});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(),
              std::string("LOP-E001 substrate call failed: unsupported grain type \"") + name + "\"");
  }
  // Workflows are readable, so plan proposals can find what already exists.
  EXPECT_TRUE(sub.grains_of_type("workflow", std::nullopt, {}).has_value());
}

TEST_F(ReadsTest, LoopRecordsAreReadFromTheirFacts) {
  BorrowedSubstrate sub(*facade_);
  loop::GrainSpec audit("observation", "kelno-loop");
  audit.set("rec_hash", std::string(64, 'a')).set("at_ms", 5000).set("to_status", "pending");
  auto audit_hash = sub.put_grain(audit);
  ASSERT_TRUE(audit_hash.has_value()) << audit_hash.error().to_string();
  fact("team", "o", "seen", "x", 1000);

  auto audits = sub.grains_of_type("observation", "kelno-loop", {});
  ASSERT_TRUE(audits.has_value());
  ASSERT_EQ(audits->size(), 1u);
  EXPECT_EQ(audits->front().hash, *audit_hash);
  EXPECT_EQ(audits->front().grain_type, "observation");
  EXPECT_EQ(audits->front().ns, "kelno-loop");
  // The spec sets no `created_at_ms`, so the record's time comes from `at_ms`.
  EXPECT_EQ(audits->front().created_at_ms, 5000);
  EXPECT_EQ(audits->front().fields.at("to_status"), "pending");

  loop::GrainQuery after;
  // One past the record's 5000, so it drops out.
  after.since_ms = 5001;
  EXPECT_THAT(hashes(sub.grains_of_type("observation", "kelno-loop", after)), IsEmpty());
  // Elsewhere "observation" is the user kind.
  EXPECT_THAT(hashes(sub.grains_of_type("observation", "team", {})), IsEmpty());
  EXPECT_THAT(hashes(sub.grains_of_type("recommendation", std::nullopt, {})), IsEmpty());
}

TEST_F(ReadsTest, GrainByAddress) {
  const auto old = fact("team", "a", "is", "1", 1000);
  const auto now = supersede(old, "team", "a", "is", "2");
  const auto secret = fact("private", "s", "is", "x", 1000);
  BorrowedSubstrate sub(*facade_);

  auto got = sub.grain(old);
  ASSERT_TRUE(got.has_value() && got->has_value());
  // A superseded grain stays readable by its address and names its successor; the unscoped read at
  // the end of this test lists it too.
  EXPECT_EQ((*got)->superseded_by, now);
  EXPECT_EQ((*sub.grain(now))->superseded_by, std::nullopt);
  // A well-formed address that matches no grain is a successful read of nothing, while the
  // malformed one below is an error.
  EXPECT_EQ(*sub.grain(std::string(64, '0')), std::nullopt);

  auto bad = sub.grain("abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().to_string(), HasSubstr("LOP-E001 substrate call failed: FMT-E001"));

  // Rebinding after the substrate was built still applies to it: the next reads run under Bob's
  // rights.
  facade_->bind(rights("bob", {core::Grant{{core::Verb::Read}, {"team"}}}));
  EXPECT_TRUE(sub.grain(old).has_value());
  auto refused = sub.grain(secret);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "LOP-E001 substrate call failed: AUT-E001: authorization denied: principal bob lacks read on namespace "
            "\"private\"");
  // Without a namespace, unreadable grains are only left out.
  EXPECT_THAT(hashes(sub.grains_of_type("fact", std::nullopt, {})), ElementsAre(old, now));
}

TEST_F(ReadsTest, AddressOfMatchesPutGrainAndWritesNothing) {
  BorrowedSubstrate sub(*facade_);
  loop::GrainSpec rec("recommendation", "kelno-loop");
  rec.set("created_at_ms", 7000).set("summary", "s");
  auto predicted = sub.address_of(rec);
  ASSERT_TRUE(predicted.has_value() && predicted->has_value());
  EXPECT_EQ(*sub.address_of(rec), *predicted);
  // Runs before `put_grain`, so a grain stored by `address_of` would be seen here.
  EXPECT_THAT(hashes(sub.grains_of_type("recommendation", std::nullopt, {})), IsEmpty());
  EXPECT_EQ(*sub.put_grain(rec), **predicted);

  loop::GrainSpec derived("fact", "kelno-loop");
  derived.set("subject", "s").set("relation", "r").set("object", "o").set("at_ms", 10).set("extra", 1);
  EXPECT_EQ(**sub.address_of(derived), *sub.put_grain(derived));

  loop::GrainSpec timeless("observation", "kelno-loop");
  EXPECT_EQ(*sub.address_of(timeless), std::nullopt);
  // A `created_at_ms` that is not an integer yields no address, even with a usable `at_ms` beside
  // it. The fraction below is treated the same way.
  timeless.set("created_at_ms", "later").set("at_ms", 5);
  EXPECT_EQ(*sub.address_of(timeless), std::nullopt);
  timeless.set("created_at_ms", 1.5);
  EXPECT_EQ(*sub.address_of(timeless), std::nullopt);
}

TEST(UniqueSubjectTest, SipHashOfTheTextAndAnEndByte) {
  // Pins the exact output, so a change to the key, the end byte or the formatting fails here.
  EXPECT_EQ(unique_subject("abc"), "wef09e0f4895a251d");
  EXPECT_EQ(unique_subject("abc"), unique_subject("abc"));
  // The length does not depend on the text: one letter and the 16 hex digits of a 64-bit hash.
  EXPECT_EQ(unique_subject("").size(), 17u);
  // SipHash takes its input in blocks of 8 bytes, and these texts of 8 and 7 bytes lie on either
  // side of that boundary.
  EXPECT_NE(unique_subject("abcdefgh"), unique_subject("abcdefg"));
}

TEST_F(ReadsTest, EmbedWithoutEmbedderIsAbsent) {
  BorrowedSubstrate sub(*facade_);
  auto v = sub.embed("hello");
  // Having no embedder counts as a successful call with no vector, so a caller must check both
  // layers.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::nullopt);
}

}  // namespace
}  // namespace kelno::loop_adapter
