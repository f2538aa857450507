/*
 * Stores a few grains in a fresh memory per test, reads the newest back by namespace, scope list,
 * session or relation, and checks which come back and in what order. The small helpers write one
 * grain per call, so the order of the calls in a test is the stored order that the plain reads
 * follow, newest first. Results are flattened to lists of names, so one comparison covers order,
 * limit and failure. The relation test works out its expected lists from another read instead of
 * spelling them out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/grain/event.hpp"
#include "store/recall/recent.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A failed read becomes a single "error: ..." entry, so it can't pass for an empty result and the
// message shows up in the mismatch. Events have no subject, so their content stands in for it.
std::vector<std::string> subjects(const core::Result<Grains>& grains) {
  std::vector<std::string> out;
  if (!grains) return {"error: " + grains.error().to_string()};
  for (const auto& g : *grains) out.emplace_back(g.get_str("subject").value_or(g.get_str("content").value_or("?")));
  return out;
}

core::Hash put(TempMemory& m, std::string subject, std::string ns, std::int64_t created_at) {
  core::Fact f = fact(std::move(subject), "p", "o", created_at).namespace_(std::move(ns));
  return add(m.store(), f).value();
}

// No creation date is set here, so the session tests rest on the order of the calls alone.
core::Hash recent_turn(TempMemory& m, std::string text, std::string ns, std::string session) {
  core::Event e(std::move(text));
  e.common().namespace_ = std::move(ns);
  e.session_id = std::move(session);
  return add(m.store(), e).value();
}

TEST(RecentReads, MergeNamespacesNewestStoredFirstWhateverTheDates) {
  TempMemory m;
  // Stored in this order, dated in the opposite one.
  put(m, "a1", "team:a", 5000);
  put(m, "b1", "team:b", 4000);
  put(m, "a2", "team:a", 3000);
  put(m, "b2", "team:b", 2000);
  put(m, "a3", "team:a", 1000);
  // Five facts match and the limit is 4, so a1, stored first, drops out although it has the latest
  // date.
  EXPECT_THAT(subjects(recent_inner(m.store(), "team:*", core::GrainType::Fact, 4, true)),
              ElementsAre("a3", "b2", "a2", "b1"));
  // Ordering by date comes before the limit: a1 (5000) and b1 (4000) win although they were stored
  // first.
  EXPECT_THAT(subjects(recent_ordered(m.store(), "team:*", core::GrainType::Fact, 2, true, RecentOrder::CreatedDesc)),
              ElementsAre("a1", "b1"));
  EXPECT_THAT(subjects(recent_ordered_scoped(m.store(), {"team:a", "team:b"}, std::nullopt, 2, true,
                                             RecentOrder::CreatedAsc)),
              ElementsAre("a3", "b2"));
  EXPECT_THAT(subjects(recent_inner(m.store(), "team:a", core::GrainType::Event, 4, true)), IsEmpty());
}

TEST(RecentReads, CurrentOnlyFillsTheLimitFromCurrentVersions) {
  TempMemory m;
  const core::Hash old = put(m, "x", "shared", 1000);
  put(m, "y", "shared", 1000);
  core::Fact next = fact("x", "p", "o2", 2000);
  ASSERT_TRUE(supersede(m.store(), old, next).has_value());
  EXPECT_THAT(subjects(recent_inner(m.store(), "shared", std::nullopt, 2, true)), ElementsAre("x", "y"));
  // Without the current-only filter the superseded x counts too: three grains, with the oldest
  // stored, still holding object "o", at the back.
  auto all = recent_inner(m.store(), "shared", std::nullopt, 3, false);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3U);
  EXPECT_EQ(all->back().get_str("object"), std::optional<std::string_view>("o"));
}

TEST(RecentReads, ScopesAreExactAndSessionsMergeAcrossNamespaces) {
  TempMemory m;
  recent_turn(m, "one", "team:a", "s1");
  recent_turn(m, "two", "team:b", "s1");
  recent_turn(m, "three", "team:a", "s1");
  recent_turn(m, "other", "team:a", "s2");
  // Session s1 holds one, two and three across both namespaces; the limit of 2 keeps the two
  // stored last, and "other" is left out because it belongs to s2.
  EXPECT_THAT(subjects(recent_in_session(m.store(), "team:*", "s1", std::nullopt, 2, true)),
              ElementsAre("three", "two"));
  EXPECT_THAT(subjects(recent_in_session_scoped(m.store(), {"team:b"}, "s1", std::nullopt, 5, true)),
              ElementsAre("two"));
  // An empty scope list means nothing is in scope, not that everything is.
  EXPECT_THAT(subjects(recent_scoped_inner(m.store(), {}, std::nullopt, 5, true)), IsEmpty());
  EXPECT_THAT(subjects(recent_scoped_inner(m.store(), {"team:a", "nowhere"}, std::nullopt, 1, true)),
              ElementsAre("other"));
  // A scope list takes exact names only. A pattern in it is an error, even beside a valid name,
  // while an unknown name such as "nowhere" just adds nothing.
  auto refused = recent_scoped_inner(m.store(), {"team:a", "team:*"}, std::nullopt, 5, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("a resolved recall scope element"));
}

// A read by relation keeps what filtering the namespace's read keeps, in
// its order, with the limit counted over every grain of the kind.
TEST(RecentReads, ByRelationIsTheFilteredNamespaceRead) {
  TempMemory m;
  std::optional<core::Hash> last_b;
  const EngineWrite loop;  // the loop's records, as it writes them
  // Relation "b" falls on i = 0, 3, 6 and 9, and "a" on the other eight.
  for (int i = 0; i < 12; ++i) {
    const std::string relation = i % 3 == 0 ? "b" : "a";
    core::Fact f = fact("s" + std::to_string(i), relation, "o", 1000 + i).namespace_("kelno-loop");
    if (relation == "b" && last_b) {
      // Each new "b" replaces the one before it, so last_b has to move on to the returned hash.
      // Only s9 ends up current, yet the reads below still expect s6, s3 and s0.
      last_b = supersede(m.store(), *last_b, f).value();
    } else {
      const core::Hash h = add(m.store(), f).value();
      if (relation == "b") last_b = h;
    }
  }
  put(m, "elsewhere", "team:a", 1);
  // With limit 4 the newest facts are s11, s10, s9 and s8, so "a" gives three and "b" only s9.
  // With limit 1 "b" gives nothing, and 100 exceeds the twelve stored.
  for (std::uint64_t limit : {1u, 4u, 5u, 100u}) {
    for (const char* relation : {"a", "b"}) {
      auto all = recent_inner(m.store(), "kelno-loop", core::GrainType::Fact, limit, false);
      ASSERT_TRUE(all.has_value());
      std::vector<std::string> expected;
      for (const auto& g : *all) {
        if (g.get_str("relation") == std::optional<std::string_view>(relation)) expected.emplace_back(*g.get_str("subject"));
      }
      EXPECT_EQ(subjects(recent_of_relation(m.store(), "kelno-loop", core::GrainType::Fact, relation, limit)), expected)
          << relation << " " << limit;
    }
  }
  // The only fact with relation "p" is in team:a, so finding it here would mean the namespace was
  // ignored.
  EXPECT_THAT(subjects(recent_of_relation(m.store(), "kelno-loop", core::GrainType::Fact, "p", 100)), IsEmpty());
  EXPECT_THAT(subjects(recent_of_relation(m.store(), "kelno-loop", core::GrainType::Fact, "none", 100)), IsEmpty());
  EXPECT_THAT(subjects(recent_of_relation(m.store(), "nowhere", core::GrainType::Fact, "a", 100)), IsEmpty());
  EXPECT_THAT(subjects(recent_of_relation(m.store(), "kelno-loop", core::GrainType::Event, "a", 100)), IsEmpty());
  EXPECT_FALSE(recent_of_relation(m.store(), "kelno-*", core::GrainType::Fact, "a", 100).has_value());
}

}  // namespace
}  // namespace kelno::store
