// The store's reads along relations, versions, threads, the op log and
// provenance, over one small fixture memory with fixed creation times.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/grain/event.hpp"
#include "store/edges/run_reads.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/graph_walk.hpp"
#include "store/recall/history.hpp"
#include "store/recall/thread_tail.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/rebuild_links.hpp"
#include "store/write/supersede.hpp"
#include "gate_fixture.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

// A reader of every namespace.
bool every_ns(std::string_view) { return true; }

using testing::TempMemory;
using testing::fact;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Unwraps a write result. A failure is recorded but the test goes on with a zeroed hash, so the
// first reported failure is the one to look at.
core::Hash must(const Result<core::Hash>& h) {
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
  return h ? *h : core::Hash(core::Hash::Bytes{});
}

// Takes the result by value so that the content can be moved out. On failure the test is marked
// failed and continues with a default constructed T, which therefore must exist.
template <class T>
T ok_value(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : T{};
}

// All facts made without an explicit time share one created_at, so an order between them can only
// come from the order in which they were written.
core::Fact fact_in(std::string ns, std::string s, std::string p, std::string o, std::int64_t at = 1700000000000) {
  core::Fact f = fact(std::move(s), std::move(p), std::move(o), at);
  f.common().namespace_ = std::move(ns);
  return f;
}

// The turn number is added to the fixed base time, so turn 3 is created at 1700000000003 and turns
// sort by their number.
core::Event session_turn(std::string session, int n) {
  core::Event e("turn " + std::to_string(n));
  e.session_id = std::move(session);
  e.common().created_at = 1700000000000 + n;
  return e;
}

// A refused walk fails the test through ok_value, so an empty list that a test expects cannot
// stand for an error.
std::vector<std::string> walk(Kelno& s, std::string_view start, std::vector<std::string> relations,
                              Direction direction = Direction::Out, std::uint32_t depth = 4,
                              std::uint64_t limit = 512, std::string_view ns = "shared") {
  return ok_value(related(s, ns, WalkRequest{start, relations, direction, depth, limit}));
}

// alice knows bob, bob knows carol and alice (a cycle), carol knows dave;
// alice likes tea (not an entity relation: no reverse rows).
class GraphReads : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [s, o] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "bob"}, {"bob", "carol"}, {"bob", "alice"}, {"carol", "dave"}}) {
      must(add(m.store(), fact(s, "knows", o)));
    }
    must(add(m.store(), fact("alice", "likes", "tea")));
  }
  TempMemory m;
};

// Each case runs on the same small graph; nearer entities come before farther ones, and outgoing
// neighbours before incoming ones when both directions are followed.
TEST_F(GraphReads, WalkFollowsDirectionDepthAndLimit) {
  struct Case {
    std::string start;
    std::vector<std::string> relations;
    Direction direction;
    std::uint32_t depth;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // Traced for the first case: alice reaches bob in one step; bob leads to carol and back to
  // alice, who is the start and is skipped; carol leads to dave. With limit 2 the same walk ends
  // after bob and carol, and with depth 1 after bob. A depth or limit of 0 gives an empty list,
  // not an unbounded walk.
  const std::vector<Case> cases = {
      {"alice", {"knows"}, Direction::Out, 4, 512, {"bob", "carol", "dave"}},
      {"alice", {"knows"}, Direction::Out, 1, 512, {"bob"}},
      {"alice", {"knows"}, Direction::Out, 0, 512, {}},
      {"alice", {"knows"}, Direction::Out, 4, 0, {}},
      {"alice", {"knows"}, Direction::Out, 4, 2, {"bob", "carol"}},
      {"dave", {"knows"}, Direction::In, 4, 512, {"carol", "bob", "alice"}},
      {"carol", {"knows"}, Direction::Both, 1, 512, {"dave", "bob"}},
      // No reverse rows for a relation outside the entity set.
      {"tea", {"likes"}, Direction::In, 4, 512, {}},
      {"alice", {"likes"}, Direction::Both, 4, 512, {"tea"}},
      // Unknown names are skipped or give nothing.
      {"alice", {"unknown", "knows"}, Direction::Out, 1, 512, {"bob"}},
      {"nobody", {"knows"}, Direction::Out, 4, 512, {}},
      {"alice", {}, Direction::Out, 4, 512, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(walk(m.store(), c.start, c.relations, c.direction, c.depth, c.limit), c.want)
        << c.start << " depth " << c.depth << " limit " << c.limit;
  }
  // A cycle lists each entity once and never the start.
  TempMemory cycle;
  must(add(cycle.store(), fact("a", "knows", "b")));
  must(add(cycle.store(), fact("b", "knows", "a")));
  // The default depth of 4 would allow two full rounds of this two-step cycle, so the single entry
  // shows that visited entities are remembered.
  EXPECT_THAT(walk(cycle.store(), "a", {"knows"}), ElementsAre("b"));
}

TEST_F(GraphReads, WalkRefusesPatternsAndStopsAtTheBounds) {
  // An empty relation list on its own gives an empty answer, so the error here shows that the
  // namespace is checked whatever the relations are.
  auto refused = related(m.store(), "org.*", WalkRequest{"alice", {}, Direction::Out, 1, 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "VAL-E001");
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("related"));
  // A namespace that was never written is no error: the walk just finds nothing.
  EXPECT_THAT(walk(m.store(), "alice", {"knows"}, Direction::Out, 4, 512, "elsewhere"), IsEmpty());

  // root -> 64 children -> 10 grandchildren each: 704 reachable, 512 listed.
  TempMemory big;
  std::vector<core::Fact> facts;
  for (int c = 0; c < 64; ++c) {
    facts.push_back(fact("root", "knows", "c" + std::to_string(c)));
    // c * 10 + g gives each grandchild its own name, from g0 to g639 (child 3 and g = 4 make g34).
    // Shared names would be listed once and the total would fall short of 704.
    for (int g = 0; g < 10; ++g) facts.push_back(fact("c" + std::to_string(c), "knows", "g" + std::to_string(c * 10 + g)));
  }
  std::vector<const core::AddableDyn*> batch;
  // The batch keeps pointers to the elements of facts, so it is built only after the last
  // push_back; a growing vector would leave them dangling.
  for (const auto& f : facts) batch.push_back(&f);
  ASSERT_TRUE(add_batch_inner(big.store(), batch).has_value());
  // The requested limit of 5000 is above the walk's own bound, so the answer stops at 512 without
  // an error. A caller cannot tell from the list alone that it was cut.
  EXPECT_EQ(walk(big.store(), "root", {"knows"}, Direction::Out, 9, 5000).size(), 512U);
  // 64 is below the bound, so here the depth of 1 alone decides the count.
  EXPECT_EQ(walk(big.store(), "root", {"knows"}, Direction::Out, 1, 5000).size(), 64U);
}

TEST_F(GraphReads, ScopedWalkListsAnEntityReachableInBothNamespacesOnce) {
  // Repeats an edge that the shared namespace already has, so bob is reachable in both.
  must(add(m.store(), fact_in("team", "alice", "knows", "bob")));
  must(add(m.store(), fact_in("team", "alice", "knows", "erin")));
  // The namespace without any data adds nothing and does not make the scoped walk fail.
  const std::vector<std::string> both = {"shared", "team", "never-seen"};
  // bob is found in both namespaces but listed once, and erin comes only from "team".
  EXPECT_THAT(ok_value(related_scoped(m.store(), both, WalkRequest{"alice", std::vector<std::string>{"knows"}, Direction::Out, 1, 64})),
              ElementsAre("bob", "erin"));
  const std::vector<std::string> one = {"shared"};
  const std::vector<std::string> knows = {"knows"};
  // With a single namespace the scoped walk must match the plain one, order included. The limits
  // differ, 64 against 512, but only three names are reachable, so neither applies.
  EXPECT_EQ(ok_value(related_scoped(m.store(), one, WalkRequest{"alice", knows, Direction::Out, 4, 64})),
            walk(m.store(), "alice", knows));
}

// Both parsers trim blanks. A direction is one whole word in either case, with blank meaning Out;
// an unknown word gives nullopt, so the caller has to handle it instead of getting the default.
TEST(WalkWords, DirectionsAndRelationLists) {
  EXPECT_EQ(parse_direction(""), Direction::Out);
  EXPECT_EQ(parse_direction("  "), Direction::Out);
  EXPECT_EQ(parse_direction(" BOTH "), Direction::Both);
  EXPECT_EQ(parse_direction("In"), Direction::In);
  // Starts with a known word but is not one: matching is on the whole word, not on a prefix.
  EXPECT_EQ(parse_direction("inward"), std::nullopt);
  EXPECT_EQ(parse_direction("out,"), std::nullopt);
  // Empty items between commas are dropped, while order and repeats are kept, so "knows" comes out
  // twice.
  EXPECT_THAT(parse_relations(" knows, ,works_at,knows "), ElementsAre("knows", "works_at", "knows"));
  EXPECT_THAT(parse_relations(","), IsEmpty());
}

TEST(HistoryReads, VersionsNewestFirstWithSuccessors) {
  TempMemory m;
  // A subject and relation without versions give an empty history, not an error.
  EXPECT_THAT(ok_value(history(m.store(), "shared", "alice", "city", every_ns)), IsEmpty());
  core::Hash v1 = must(add(m.store(), fact("alice", "city", "paris", 1000)));
  core::Fact f2 = fact("alice", "city", "rome", 2000);
  // Each supersede names the version directly before it, which links the three into v1, v2, v3.
  core::Hash v2 = must(supersede(m.store(), v1, f2));
  core::Fact f3 = fact("alice", "city", "oslo", 3000);
  core::Hash v3 = must(supersede(m.store(), v2, f3));
  const auto versions = ok_value(history(m.store(), "shared", "alice", "city", every_ns));
  ASSERT_EQ(versions.size(), 3U);
  EXPECT_EQ(versions[0].hash, v3);
  // The newest version has no successor; a value here would mean that the list does not begin at
  // the current one.
  EXPECT_EQ(versions[0].superseded_by, std::nullopt);
  EXPECT_EQ(versions[0].object, "oslo");
  EXPECT_EQ(versions[0].created_at, 3000);
  EXPECT_EQ(versions[1].superseded_by, v3);
  EXPECT_EQ(versions[2].hash, v1);
  EXPECT_EQ(versions[2].superseded_by, v2);

  // The chain starts at the given hash and goes back to older versions only, so from v1 it holds
  // just v1 although newer versions exist.
  EXPECT_THAT(ok_value(supersession_chain(m.store(), v3)), ElementsAre(v3, v2, v1));
  EXPECT_THAT(ok_value(supersession_chain(m.store(), v1)), ElementsAre(v1));
  core::Hash other = must(add(m.store(), fact("bob", "city", "lima")));
  // bob's fact has no successor, so it is missing from the map; a caller must look hashes up with
  // find or contains rather than expect an entry for each one asked.
  const std::vector<core::Hash> asked = {v1, other};
  const auto map = ok_value(supersession_map(m.store(), asked));
  ASSERT_EQ(map.size(), 1U);
  EXPECT_EQ(map.at(v1), v2);
}

TEST(HistoryReads, LongChainsAreBounded) {
  TempMemory m;
  // chain[i] is the version whose object is i, so chain[i] has exactly i older versions behind it.
  std::vector<core::Hash> chain{must(add(m.store(), fact("s", "v", "0", 1)))};
  for (int i = 1; i < 600; ++i) {
    core::Fact next = fact("s", "v", std::to_string(i), 1 + i);
    chain.push_back(must(supersede(m.store(), chain.back(), next)));
  }
  const auto versions = ok_value(history(m.store(), "shared", "s", "v", every_ns));
  // History keeps the current version and 512 older ones: 599 down to 599 - 512 = 87, which makes
  // 513. The 87 oldest versions are dropped without an error.
  ASSERT_EQ(versions.size(), 513U);
  EXPECT_EQ(versions.front().object, "599");
  EXPECT_EQ(versions.back().object, "87");

  // 63 links are walked in full; 64 fail naming the start.
  EXPECT_EQ(ok_value(supersession_chain(m.store(), chain[63])).size(), 64U);
  // Unlike history, the chain walk does not return a shortened list: chain[64] has 64 links behind
  // it, one more than allowed, and the call fails.
  auto cut = supersession_chain(m.store(), chain[64]);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().to_string(),
            "STO-E006: supersession chain from " + chain[64].to_hex() +
                " did not terminate within the bounded walk \xE2\x80\x94 the supersedes links may be cyclic or "
                "corrupt");
}

// A fork is one namespace, subject and relation with more than one row in heads. Ordinary adds do
// not create one, so the second head is inserted by hand.
TEST(HistoryReads, ForksListEveryHeadNewestFirst) {
  TempMemory m;
  EXPECT_THAT(ok_value(open_forks(m.store())), IsEmpty());
  core::Hash a = must(add(m.store(), fact("alice", "city", "paris", 1000)));
  // Same subject and relation as the first fact but another object; the later add leaves a single
  // head, which is why the next check still finds no fork.
  core::Hash b = must(add(m.store(), fact("alice", "city", "rome", 3000)));
  must(add(m.store(), fact("bob", "city", "lima", 2000)));
  EXPECT_THAT(ok_value(open_forks(m.store())), IsEmpty());
  // A second head of the same triple, as a replica's concurrent write leaves.
  ASSERT_TRUE(m.store().db().execute("INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,created_at "
                                     "FROM grains WHERE hash = ?1",
                                     {pb(std::span<const std::uint8_t>(a.bytes()))})
                  .has_value());
  // bob's triple has one head and stays out, so only alice's is listed.
  const auto forks = ok_value(open_forks(m.store()));
  ASSERT_EQ(forks.size(), 1U);
  EXPECT_EQ(forks[0].ns, "shared");
  EXPECT_EQ(forks[0].subject, "alice");
  EXPECT_EQ(forks[0].relation, "city");
  // Ordered by creation time and not by when the head row was inserted: b was created at 3000 and
  // a at 1000, though a's row came last.
  EXPECT_THAT(forks[0].heads, ElementsAre(b, a));
}

TEST(ThreadReads, TailIsTheNewestTurnsOldestFirst) {
  TempMemory m;
  std::vector<core::Hash> turns;
  for (int i = 1; i <= 5; ++i) turns.push_back(must(add(m.store(), session_turn("s1", i))));
  // Newer than all turns of s1, so it would show up in the tail if the session were not part of
  // the lookup.
  must(add(m.store(), session_turn("s2", 9)));
  auto hashes = [](const std::vector<core::DeserializedGrain>& grains) {
    std::vector<core::Hash> out;
    for (const auto& g : grains) out.push_back(g.hash);
    return out;
  };
  // The limit picks turns 3, 4 and 5 from the new end, and the result is then put in reading
  // order, oldest first.
  EXPECT_THAT(hashes(ok_value(thread_tail(m.store(), "shared", "s1", 3))), ElementsAre(turns[2], turns[3], turns[4]));
  // A limit above the length of the thread returns all of it.
  EXPECT_EQ(hashes(ok_value(thread_tail(m.store(), "shared", "s1", 50))), turns);
  EXPECT_THAT(ok_value(thread_tail(m.store(), "shared", "nobody", 3)), IsEmpty());
  EXPECT_THAT(ok_value(thread_tail(m.store(), "shared", "s1", 0)), IsEmpty());
  auto refused = thread_tail(m.store(), "org.*", "s1", 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "VAL-E001");
}

TEST(ChangeFeed, PagesNeverRepeatAndFiltersStayNarrow) {
  TempMemory m;
  // These six adds get operation numbers 1 to 3 for "a" and 4 to 6 for "b"; the expected pages
  // below rest on this order.
  for (int i = 0; i < 3; ++i) must(add(m.store(), fact_in("a", "s" + std::to_string(i), "p", "o")));
  for (int i = 0; i < 3; ++i) must(add(m.store(), fact_in("b", "s" + std::to_string(i), "p", "o")));
  auto seqs = [](const std::vector<OpRecord>& page) {
    std::vector<std::int64_t> out;
    for (const auto& r : page) out.push_back(r.op_seq);
    return out;
  };
  std::vector<std::int64_t> seen;
  // The cursor is the last operation already seen and is itself excluded. Three pages of two are
  // followed by an empty one, which ends the loop; without moving the cursor the first page would
  // come back forever.
  for (std::int64_t cursor = 0;;) {
    const auto page = ok_value(changes_since_inner(m.store(), cursor, {}, 2));
    if (page.empty()) break;
    for (auto s : seqs(page)) seen.push_back(s);
    cursor = page.back().op_seq;
  }
  EXPECT_THAT(seen, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_THAT(ok_value(changes_since_inner(m.store(), 6, {}, 10)), IsEmpty());

  // The repeated name must not make its operations appear twice.
  const std::vector<std::string> only_b = {"b", "b"};
  const auto b = ok_value(changes_since_inner(m.store(), 0, only_b, 10));
  EXPECT_THAT(seqs(b), ElementsAre(4, 5, 6));
  EXPECT_EQ(b.front().ns, "b");
  EXPECT_EQ(b.front().op, 1);
  // An empty filter, as in the loop above, means every namespace. A name that is not known must
  // therefore not shrink the filter to an empty one, or the caller would receive the changes of
  // all namespaces.
  const std::vector<std::string> unknown = {"never-seen"};
  EXPECT_THAT(ok_value(changes_since_inner(m.store(), 0, unknown, 10)), IsEmpty());
  const std::vector<std::string> pattern = {"a*"};
  auto refused = changes_since_inner(m.store(), 0, pattern, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "VAL-E001");
  EXPECT_THAT(refused.error().to_string(),
              ::testing::HasSubstr("changes_since takes an exact namespace, not a pattern (got \"a*\")"));

  // A caller that may read only "b" gets full pages of "b" from the start.
  const auto readable = [](std::string_view ns) { return ns == "b"; };
  // The limit counts readable operations only: 1 to 3 belong to "a" and are skipped, and the page
  // is still filled with 4 and 5. Cutting to two first would give an empty page, which a caller
  // takes for the end of the feed.
  EXPECT_THAT(seqs(ok_value(changes_since_readable(m.store(), 0, readable, 2))), ElementsAre(4, 5));
  EXPECT_THAT(seqs(ok_value(changes_since_readable(m.store(), 5, readable, 2))), ElementsAre(6));
  EXPECT_THAT(ok_value(changes_since_readable(m.store(), 0, [](std::string_view) { return false; }, 2)), IsEmpty());
}

TEST(Provenance, DerivedGrainsNewestFirstAcrossNamespaces) {
  TempMemory m;
  core::Hash source = must(add(m.store(), fact("alice", "city", "paris")));
  EXPECT_THAT(ok_value(grains_derived_from(m.store(), source)), IsEmpty());
  core::Fact d1 = fact_in("a", "alice", "summary", "one");
  // The parent is recorded as the hex text of its hash, which is what links the new grain to the
  // source.
  d1.common().derived_from = source.to_hex();
  core::Fact d2 = fact_in("b", "alice", "summary", "two");
  d2.common().derived_from = source.to_hex();
  core::Hash h1 = must(add(m.store(), d1));
  core::Hash h2 = must(add(m.store(), d2));
  const auto derived = ok_value(grains_derived_from(m.store(), source));
  ASSERT_EQ(derived.size(), 2U);
  // Both derived facts share the default creation time, so the later write counts as the newer
  // one.
  EXPECT_EQ(derived[0].hash, h2);
  EXPECT_EQ(derived[1].hash, h1);
}

// A run's trace asks what derives from each of its grains, so the lookup by
// parent must go through the provenance index in every namespace, including
// the first and the last, rather than scan all of it: the plan of the
// statement it runs is read back, and the answer is checked with grains in
// three namespaces among unrelated provenance.
TEST(Provenance, DerivedGrainsAreFoundThroughTheIndexInEveryNamespace) {
  TempMemory m;
  core::Hash source = must(add(m.store(), fact("alice", "city", "paris")));
  core::Hash other = must(add(m.store(), fact("bob", "city", "rome")));
  std::vector<core::Hash> expected;
  // Three namespaces, so that the lookup is tested at both ends and in the middle of the index.
  for (const char* ns : {"a", "m", "z"}) {
    for (int i = 0; i < 3; ++i) {
      core::Fact noise = fact_in(ns, "bob", "note", std::string(ns) + std::to_string(i));
      // Gives the index rows with a different parent in each namespace; a lookup that ignored the
      // parent would return these as well.
      noise.common().derived_from = other.to_hex();
      must(add(m.store(), noise));
    }
    core::Fact d = fact_in(ns, "alice", "summary", ns);
    d.common().derived_from = source.to_hex();
    // Put at the front because the read lists the newest first, so the final order is z, m, a.
    expected.insert(expected.begin(), must(add(m.store(), d)));
  }
  std::string sql;
  // Keeps the text of the statement that reads the provenance index, so the plan is taken from the
  // query that really ran and not from a copy that could drift from it.
  m.plan().before_statement = [&](std::string_view text) {
    if (text.find("prov_idx") != std::string_view::npos) sql = std::string(text);
  };
  const auto derived = ok_value(grains_derived_from(m.store(), source));
  // The hook writes to the local string sql, which is destroyed before m, so it must not stay
  // installed; it would also capture the statements run below.
  m.plan().before_statement = nullptr;
  std::vector<core::Hash> found;
  for (const auto& g : derived) found.push_back(g.hash);
  EXPECT_EQ(found, expected);

  // Without a captured statement there would be nothing to explain, and the checks that look for
  // absent text would mean little.
  ASSERT_FALSE(sql.empty());
  const core::Hash::Bytes& bytes = source.bytes();
  // Binds the source hash as the statement's one parameter; EXPLAIN QUERY PLAN reports the steps
  // without running the query.
  auto plan = m.store().db().query("EXPLAIN QUERY PLAN " + sql, {Bytes(bytes.begin(), bytes.end())});
  ASSERT_TRUE(plan) << plan.error().to_string();
  std::string steps;
  // Column 3 of SQLite's query plan output is the readable description of the step. The added
  // newline lets the next check match a step that is exactly "SCAN p".
  for (const Row& row : *plan) steps += std::string(row.text(3).value_or("")) + "\n";
  EXPECT_EQ(steps.find("SCAN p\n"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("SCAN prov_idx"), std::string::npos) << steps;
  // Both columns must be fixed by equality. The index begins with ns, so a lookup by parent alone
  // could not seek in it; the search has to be made for each namespace.
  EXPECT_NE(steps.find("USING COVERING INDEX idx_prov (ns=? AND parent=?)"), std::string::npos) << steps;
}

// Follows one run in both directions: the trace lists what the run recorded, the yield what was
// derived from those grains, and runs_touching leads from a derived grain back to the run.
TEST(RunReads, TraceYieldAndTouchingRuns) {
  TempMemory m;
  core::Event step("did a thing");
  step.run_id = "r1";
  step.common().namespace_ = "shared";
  step.common().created_at = 1000;
  core::Hash recorded = must(add(m.store(), step));
  core::Fact distilled = fact_in("shared", "alice", "learned", "x");
  // This link is the only tie between the fact and the run, since the fact itself carries no
  // run_id.
  distilled.common().derived_from = recorded.to_hex();
  core::Hash produced = must(add(m.store(), distilled));

  const auto trace = ok_value(run_trace(m.store(), "shared", "r1", 64));
  // Only the recorded event belongs to the trace; the derived fact appears in the yield instead.
  ASSERT_EQ(trace.size(), 1U);
  EXPECT_EQ(trace[0].hash, recorded);
  EXPECT_THAT(ok_value(run_trace(m.store(), "shared", "r1", 0)), IsEmpty());
  const auto yield = ok_value(run_yield(m.store(), "shared", "r1", 64));
  ASSERT_EQ(yield.size(), 1U);
  EXPECT_EQ(yield[0].hash, produced);
  // The grain asked about has no run of its own, so "r1" is found through its parent.
  EXPECT_THAT(ok_value(runs_touching(m.store(), "shared", produced, 4)), ElementsAre("r1"));
  EXPECT_THAT(ok_value(runs_touching(m.store(), "shared", produced, 0)), IsEmpty());
  EXPECT_THAT(ok_value(run_trace(m.store(), "shared", "nope", 64)), IsEmpty());
}

// Every link-index row a rebuild writes equals the row the adds and
// supersedes left, superseded versions included.
TEST(LinkRebuild, RebuiltRowsEqualTheLiveRows) {
  TempMemory m;
  core::Hash target = must(add(m.store(), fact("bob", "city", "rome")));
  core::Fact linked = fact("alice", "city", "paris", 1000);
  linked.common().related_to.push_back(core::RelatedTo{target.to_hex(), "mentions", std::nullopt});
  core::Hash old = must(add(m.store(), linked));
  core::Fact next = fact("alice", "city", "oslo", 2000);
  // The new version carries the same link as the old one, so two versions hold a "mentions" row
  // and only one of them may count as current.
  next.common().related_to.push_back(core::RelatedTo{target.to_hex(), "mentions", std::nullopt});
  must(supersede(m.store(), old, next));
  // Adds an entity relation, the kind that also gets reverse rows, so the rebuild has those to
  // restore.
  must(add(m.store(), fact("carol", "knows", "dave")));

  // Sorting by the first six columns makes two dumps comparable even when the rebuild inserts the
  // rows in another order.
  auto dump = [&](const std::string& table) {
    auto rows = ok_value(m.store().db().query("SELECT * FROM " + table + " ORDER BY 1,2,3,4,5,6", {}));
    std::vector<std::vector<SqlValue>> out;
    for (auto& r : rows) out.push_back(r.values);
    return out;
  };
  // Both snapshots must be taken before the rebuild, since it rewrites the rows they are compared
  // with.
  const auto triples = dump("triples");
  const auto osp = dump("osp");
  ASSERT_TRUE(rebuild_link_indexes(m.store()).has_value());
  EXPECT_EQ(dump("triples"), triples);
  EXPECT_EQ(dump("osp"), osp);
  // The old version's link is not walked after the rebuild.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM triples WHERE cur = 1 AND p = (SELECT id FROM terms WHERE term = "
                     "'mentions')"),
            1);
}


// Names and texts that leave these reads pass the namespace's egress: fork
// subjects as identities, walked entity names and history objects as text.
TEST(GraphReadsEgress, NamesLeaveThroughThePolicyOfTheirNamespace) {
  TempMemory m;
  testing::declare(m.store(), "team", R"({"mode":"egress"})");
  core::Hash a = must(add(m.store(), fact_in("team", "alice", "knows", "bob@example.com", 1000)));
  must(add(m.store(), fact_in("team", "alice", "knows", "carol@example.com", 2000)));
  // Puts the older fact back as a second head, so that open_forks has a fork to report in the
  // policed namespace.
  ASSERT_TRUE(m.store().db().execute("INSERT INTO heads(ns,s,p,seq,hash,created_at) SELECT ns,s,p,seq,hash,created_at "
                                     "FROM grains WHERE hash = ?1",
                                     {pb(std::span<const std::uint8_t>(a.bytes()))})
                  .has_value());
  const auto forks = ok_value(open_forks(m.store()));
  ASSERT_EQ(forks.size(), 1U);
  // rfind with position 0 tests for a prefix only. The number in the token is left open because it
  // depends on the order in which the session met its values.
  EXPECT_EQ(forks[0].subject.rfind("[PERSON_", 0), 0U) << forks[0].subject;
  // The walk starts from the plain name: the stored names are unchanged under an egress policy,
  // and only those handed out are replaced.
  const auto names = walk(m.store(), "alice", {"knows"}, Direction::Out, 1, 64, "team");
  ASSERT_EQ(names.size(), 2U);
  for (const auto& name : names) EXPECT_EQ(name.rfind("[EMAIL_", 0), 0U) << name;
  // History is also asked with plain names, and the object it returns goes through the same
  // policy.
  const auto versions = ok_value(history(m.store(), "team", "alice", "knows", every_ns));
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions[0].object.rfind("[EMAIL_", 0), 0U) << versions[0].object;
  // An unpoliced namespace is untouched.
  must(add(m.store(), fact_in("open", "alice", "knows", "dave@example.com")));
  EXPECT_THAT(walk(m.store(), "alice", {"knows"}, Direction::Out, 1, 64, "open"), ElementsAre("dave@example.com"));
}

}  // namespace
}  // namespace kelno::store
