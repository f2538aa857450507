/*
 * Drives recall through a facade over a real memory opened from a temporary directory helper. The
 * fixture writes facts with a clock that rises by one per add, so a test can work out the
 * newest-first order from the order of its adds. A test fills a parameter struct, passes it to a
 * helper that returns hits, object names or the error text, and compares the result. Tests that
 * depend on age write their own timestamps taken from the system clock instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "memory_dir.hpp"

#include <chrono>
#include <filesystem>

#include "cal/facade/kelno_facade.hpp"
#include "store/open.hpp"

namespace kelno::cal {
namespace {

using core::AuthzSet;
using core::Grant;
using core::GrainType;
using core::Verb;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Epoch milliseconds from the system clock. Only the label and reweighting tests use it, because
// their results are measured against the time of the recall; the others stay on the fixed fixture
// clock.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RecallFixture : public ::testing::Test {
 protected:
  RecallFixture() {
    // No session namespace is given, so a recall that names none has to fall back by itself; the
    // rights test relies on that.
    facade_ = KelnoFacade::with_session(open("m.db"), std::nullopt, std::nullopt);
  }
  // Lets go of the facade, and with it the store it took over, while the directory still exists.
  ~RecallFixture() override { facade_.reset(); }

  std::unique_ptr<store::Kelno> open(const std::string& name, bool read_only = false) {
    return dir_.open(name, read_only);
  }

  // Writes one fact and returns its address. Each call takes the next clock tick, so a later add
  // is always newer than an earlier one unless the extra fields say otherwise.
  core::Hash add(std::string subject, std::string relation, std::string object, std::string ns,
                 core::Json extra = core::Json::object()) {
    core::Json fields = {{"subject", std::move(subject)},
                         {"relation", std::move(relation)},
                         {"object", std::move(object)},
                         {"namespace", std::move(ns)},
                         {"created_at", ++clock_}};
    // Applied last, so an extra field can replace any of the standard ones, created_at included.
    for (auto& [k, v] : extra.items()) fields[k] = v;
    auto hash = facade_->cal_add("fact", fields);
    EXPECT_TRUE(hash.has_value()) << hash.error().to_string();
    // The check above does not stop the test, so a failed add still needs something to return; the
    // all-zero address keeps the caller running to its own checks.
    return hash.value_or(core::Hash::from_hex(std::string(64, '0')).value());
  }

  static RecallParams facts_in(std::string ns) {
    RecallParams p;
    p.namespace_name = std::move(ns);
    p.grain_type = GrainType::Fact;
    return p;
  }

  // A recall that fails is recorded as a test failure before the empty list is returned, so an
  // IsEmpty check cannot pass quietly on an error.
  std::vector<SearchHit> hits(const RecallParams& p) {
    auto r = facade_->recall(p);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(std::vector<SearchHit>{});
  }
  // Keeps the order of the hits, which lets callers check sorting by object name. A grain without
  // an object shows up as "?" rather than vanishing from the list.
  std::vector<std::string> objects(const RecallParams& p) {
    std::vector<std::string> out;
    for (const SearchHit& h : hits(p)) out.emplace_back(h.grain.get_str("object").value_or("?"));
    return out;
  }
  // Returns "ok" on success, so a recall that should have been refused fails the comparison with a
  // readable difference.
  std::string error_of(const RecallParams& p) {
    auto r = facade_->recall(p);
    return r ? std::string("ok") : r.error().to_string();
  }

  // Declared before facade_ because the constructor opens the store through it, and members are
  // destroyed in reverse order.
  testing_support::MemoryDir dir_;
  // Incremented before use: the first add is stamped 1700000000001. The fixed start makes the
  // order the same on every run.
  std::int64_t clock_ = 1700000000000;
  std::shared_ptr<KelnoFacade> facade_;
};

using FacadeRecallTest = RecallFixture;

TEST_F(FacadeRecallTest, RightsAreCheckedOnEveryResolvedNamespace) {
  // The facts go in before the bind, since the principal bound afterwards holds read alone and
  // could not write them.
  add("alice", "likes", "tea", "org.a");
  add("bob", "likes", "jam", "org.b");
  add("carol", "likes", "figs", "shared");
  facade_->bind(AuthzSet{"agent:r", {Grant{{Verb::Read}, {"org.a"}}}, false});

  RecallParams none;
  // An engaged but empty list asks for none of the subjects; an unset one would mean no subject
  // filter at all.
  none.subjects = std::vector<std::string>{};
  EXPECT_THAT(hits(none), IsEmpty()) << "an empty list answers before any check";

  EXPECT_EQ(error_of(facts_in("org.b")),
            "AUT-E001: authorization denied: principal agent:r lacks read on namespace \"org.b\"");
  RecallParams everywhere;
  // With no namespace named, the restricted principal is checked against "*", which its single
  // grant does not cover. The same request succeeds further down once the session is unrestricted.
  everywhere.grain_type = GrainType::Fact;
  EXPECT_EQ(error_of(everywhere),
            "AUT-E001: authorization denied: principal agent:r lacks read on namespace \"*\"");
  // The prefix reaches org.a, which is granted, and org.b, which is not. The recall is refused
  // whole instead of being narrowed to the part that is allowed.
  EXPECT_EQ(error_of(facts_in("org.*")),
            "AUT-E001: authorization denied: principal agent:r lacks read on part of scope \"org.*\" \u2014 the "
            "prefix covers a namespace outside this session's grants");
  EXPECT_THAT(objects(facts_in("org.a")), ElementsAre("tea"));

  facade_->bind(AuthzSet::unrestricted_local());
  EXPECT_THAT(objects(facts_in("org.*")), UnorderedElementsAre("tea", "jam"));
  EXPECT_THAT(objects(facts_in("nothing.*")), IsEmpty());
  EXPECT_THAT(objects(everywhere), ElementsAre("figs")) << "no namespace reads \"shared\"";
}

TEST_F(FacadeRecallTest, RoadsAndStructuralScores) {
  // Ticks 1 to 20 go to o0 to o19, then tea gets 21 and mud 22. The expected orders below follow
  // from these numbers.
  for (int i = 0; i < 20; ++i) add("s" + std::to_string(i), "likes", "o" + std::to_string(i), "team");
  add("alice", "likes", "tea", "team");
  add("alice", "hates", "mud", "team");

  // A namespace alone does not select enough. The requests built by facts_in pass because they
  // also name a grain type.
  RecallParams bare;
  bare.namespace_name = "team";
  EXPECT_EQ(error_of(bare),
            "VAL-E001: validation error: RECALL needs a subject filter, a free-text (LIKE) query, or a specific "
            "grain type with RECENT/LIMIT");

  // There are 22 matching facts, so the 16 comes from the default and not from running out of
  // data.
  EXPECT_EQ(hits(facts_in("team")).size(), 16U) << "default fetch size";
  RecallParams ordered = facts_in("team");
  ordered.order_by = "created_at";
  ordered.descending = true;
  // Ordering is settled before the cut: descending gives ticks 22, 21 and 20, while ascending
  // gives 1, 2 and 3 from the other end of the same set.
  ordered.limit = 3;
  EXPECT_THAT(objects(ordered), ElementsAre("mud", "tea", "o19"));
  ordered.descending = false;
  EXPECT_THAT(objects(ordered), ElementsAre("o0", "o1", "o2"));

  RecallParams by_subject;
  by_subject.namespace_name = "team";
  by_subject.subject = "alice";
  const auto found = hits(by_subject);
  ASSERT_EQ(found.size(), 2U);
  // A match on the subject alone carries a fixed score of exactly 1.0, so comparing without a
  // tolerance is fine.
  for (const SearchHit& h : found) EXPECT_EQ(h.score, 1.0);

  RecallParams two;
  two.namespace_name = "team";
  // s3 is listed twice but its fact must come back once. That fact has tick 4, so it follows both
  // of alice's.
  two.subjects = std::vector<std::string>{"s3", "alice", "s3"};
  EXPECT_THAT(objects(two), ElementsAre("mud", "tea", "o3")) << "merged once each, newest first";

  RecallParams text;
  text.namespace_name = "team";
  text.query = "mud";
  const auto matched = hits(text);
  // Stops the test here on an empty result, since front() on an empty vector is undefined. Only
  // the first hit is checked, which leaves room for weaker matches behind it.
  ASSERT_FALSE(matched.empty());
  EXPECT_EQ(matched.front().grain.get_str("object"), "mud");
}

// Each case starts from the same plain listing and adds one filter, so a failure points at that
// filter. Expected lists are newest first: jam, mud, tea.
TEST_F(FacadeRecallTest, FilterChain) {
  add("alice", "likes", "tea", "team", {{"tags", {"a", "b"}}, {"confidence", 0.9}});
  add("alice", "hates", "mud", "team", {{"tags", {"b"}}, {"confidence", 0.1}});
  add("bob", "likes", "jam", "team", {{"confidence", 0.05}});
  // After three adds the clock stands at the start plus 3, so this is the timestamp of mud. Mud
  // appears in both the since and the until case, which shows that both bounds are inclusive.
  const std::int64_t second = clock_ - 1;

  struct Case {
    std::string name;
    std::function<void(RecallParams&)> set;
    std::vector<std::string> expected;
  };
  // Jam has no tags, so it passes the exclusion but fails the required tags. The limit of 0.1
  // keeps mud, which has exactly 0.1, and drops jam with 0.05.
  const std::vector<Case> cases = {
      {"relation on a listing", [](RecallParams& p) { p.relation = "likes"; }, {"jam", "tea"}},
      {"object", [](RecallParams& p) { p.object = "mud"; }, {"mud"}},
      {"subjects", [](RecallParams& p) { p.subjects = std::vector<std::string>{"bob", "zed"}; }, {"jam"}},
      {"relations", [](RecallParams& p) { p.relations = std::vector<std::string>{"hates"}; }, {"mud"}},
      {"objects", [](RecallParams& p) { p.objects = std::vector<std::string>{"tea", "jam"}; }, {"jam", "tea"}},
      {"required tags", [](RecallParams& p) { p.tags = std::vector<std::string>{"a", "b"}; }, {"tea"}},
      {"excluded tags", [](RecallParams& p) { p.exclude_tags = std::vector<std::string>{"a"}; }, {"jam", "mud"}},
      {"empty required tags", [](RecallParams& p) { p.tags = std::vector<std::string>{}; }, {"jam", "mud", "tea"}},
      {"created since", [&](RecallParams& p) { p.since_ms = second; }, {"jam", "mud"}},
      {"created until", [&](RecallParams& p) { p.until_ms = second; }, {"mud", "tea"}},
      {"min confidence 0", [](RecallParams& p) { p.min_confidence = 0.0; }, {"jam", "mud", "tea"}},
      {"min confidence is inclusive", [](RecallParams& p) { p.min_confidence = 0.1; }, {"mud", "tea"}},
  };
  for (const Case& c : cases) {
    RecallParams p = facts_in("team");
    c.set(p);
    EXPECT_EQ(objects(p), c.expected) << c.name;
  }

  // An empty relation list lets nothing through, whereas the empty required-tag list in the table
  // asks for nothing and so keeps everything.
  RecallParams empty_relations = facts_in("team");
  empty_relations.relations = std::vector<std::string>{};
  EXPECT_THAT(objects(empty_relations), IsEmpty());
}

TEST_F(FacadeRecallTest, SupersededHitsAreMarkedAndExplained) {
  const core::Hash old = add("alice", "likes", "tea", "team");
  // The new version takes a later tick than the one it replaces, which fixes the order of the
  // history listing below.
  auto next = facade_->cal_supersede(old, "fact",
                                     {{"subject", "alice"}, {"relation", "likes"}, {"object", "coffee"},
                                      {"namespace", "team"}, {"created_at", ++clock_}});
  ASSERT_TRUE(next.has_value()) << next.error().to_string();

  RecallParams live = facts_in("team");
  live.explanation = true;
  auto current = hits(live);
  ASSERT_EQ(current.size(), 1U);
  EXPECT_EQ(current[0].explanation, "recent fact in this namespace");
  EXPECT_FALSE(current[0].superseded_by.has_value());

  // Copies the live request and changes one switch, so the extra hit and its longer explanation
  // come from including history. Coffee is newer and sits at index 0; tea follows at 1 and names
  // its successor.
  RecallParams history = live;
  history.current_only = false;
  auto all = hits(history);
  ASSERT_EQ(all.size(), 2U);
  EXPECT_EQ(all[1].grain.hash, old);
  EXPECT_EQ(all[1].superseded_by, *next);
  EXPECT_EQ(all[1].explanation, "recent fact in this namespace; included as history by WITH superseded");
  EXPECT_EQ(all[0].explanation, "recent fact in this namespace");

  // With a subject given, the explanation lists the conditions that matched instead of calling the
  // fact recent.
  RecallParams anchored;
  anchored.namespace_name = "team";
  anchored.subject = "alice";
  anchored.relation = "likes";
  anchored.explanation = true;
  auto explained = hits(anchored);
  ASSERT_EQ(explained.size(), 1U);
  EXPECT_EQ(explained[0].explanation, "anchored on subject \"alice\"; relation is \"likes\"");
}

// Tea and coffee share subject and relation, with ticks 1 and 2, so coffee stands for the pair.
// Jam has another subject, competes with nothing and leads with tick 3.
TEST_F(FacadeRecallTest, ConflictResolutionKeepsTheNewestOfEachPair) {
  add("alice", "likes", "tea", "team");
  add("alice", "likes", "coffee", "team");
  add("bob", "likes", "jam", "team");
  RecallParams p = facts_in("team");
  p.conflict_resolution = true;
  EXPECT_THAT(objects(p), ElementsAre("jam", "coffee"));
}

TEST_F(FacadeRecallTest, RelativeTimeLabels) {
  const std::int64_t now = now_ms();
  // Ages round down: 90 seconds is 1 minute and 125 seconds is 2. A time an hour ahead still reads
  // "just now". Each age sits past its boundary with room to spare, because the recall reads the
  // clock a little later. The LL suffix is needed as 45 days in milliseconds exceeds a 32-bit int.
  const std::vector<std::pair<std::int64_t, std::string>> table = {
      {now + 3600000, "just now"},       {now - 90000, "1 minute ago"},
      {now - 125000, "2 minutes ago"},   {now - 3 * 3600000 - 1000, "3 hours ago"},
      {now - 45LL * 86400000, "1 month ago"}, {now - 400LL * 86400000, "1 year ago"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto added = facade_->cal_add("fact", {{"subject", "s" + std::to_string(i)},
                                           {"relation", "at"},
                                           {"object", table[i].second},
                                           {"namespace", "team"},
                                           {"created_at", table[i].first}});
    ASSERT_TRUE(added.has_value());
  }
  RecallParams p = facts_in("team");
  p.relative_time = true;
  const auto labelled = hits(p);
  // Without this count the loop below would pass on an empty result.
  ASSERT_EQ(labelled.size(), table.size());
  for (const SearchHit& h : labelled) EXPECT_EQ(h.relative_time, h.grain.get_str("object"));
}

TEST_F(FacadeRecallTest, RecencyReweightingSortsBeforeTheLimit) {
  const std::int64_t now = now_ms();
  // A weight above 1 acts as 1: scores then depend on age alone.
  for (int i = 0; i < 4; ++i) {
    auto added = facade_->cal_add("fact", {{"subject", "s" + std::to_string(i)},
                                           {"relation", "r"},
                                           {"object", "o" + std::to_string(i)},
                                           {"namespace", "team"},
                                           {"created_at", now - (4 - i) * 7200000}});
    ASSERT_TRUE(added.has_value());
  }
  RecallParams p = facts_in("team");
  p.recency_weight = 5.0;
  p.limit = 2;
  const auto reweighted = hits(p);
  ASSERT_EQ(reweighted.size(), 2U);
  EXPECT_EQ(reweighted[0].grain.get_str("object"), "o3");
  EXPECT_EQ(reweighted[1].grain.get_str("object"), "o2");
  // The score is 1 / (age in hours + 1), here one third. At this age it falls by about 1/9 per
  // hour, so the tolerance allows roughly half a minute between the add and the recall.
  EXPECT_NEAR(reweighted[0].score, 1.0 / (2.0 + 1.0), 1e-3) << "age alone: two hours old";
}

TEST_F(FacadeRecallTest, MountedNamespacesReadTheMount) {
  {
    // Lives in its own block so that the writing handle is closed before the same memory is opened
    // read-only for the mount.
    auto archive = KelnoFacade::with_session(open("archive.db"), std::nullopt, std::nullopt);
    for (const char* ns : {"a", "b"}) {
      ASSERT_TRUE(archive->cal_add("fact", {{"subject", "x"}, {"relation", "in"}, {"object", ns}, {"namespace", ns}})
                      .has_value());
    }
  }
  // The archive's plain namespaces "a" and "b" are from here on reached as "m1.a" and "m1.b".
  facade_->mount("m1", open("archive.db", /*read_only=*/true));
  add("x", "in", "main", "x.y");

  RecallParams both;
  both.namespaces = std::vector<std::string>{"m1.a", "m1.b"};
  both.grain_type = GrainType::Fact;
  EXPECT_THAT(objects(both), UnorderedElementsAre("a", "b"));

  RecallParams mixed = both;
  // "b" has no mount prefix and therefore means the main store, so this set would need two stores
  // in one recall and is refused.
  mixed.namespaces = std::vector<std::string>{"m1.a", "b"};
  EXPECT_EQ(error_of(mixed),
            "VAL-E001: validation error: a namespace set cannot span mounted memories in one RECALL \u2014 query "
            "each store separately, or ASSEMBLE with one source per store");

  EXPECT_THAT(objects(facts_in("x.y")), ElementsAre("main")) << "no mount named x: the main store";

  RecallParams big = facts_in("m1.a");
  // A limit far above the number of stored facts is accepted and simply returns the one that
  // exists.
  big.limit = 5000;
  EXPECT_EQ(hits(big).size(), 1U);
}

TEST_F(FacadeRecallTest, RerankKeepsPassageOrder) {
  // The result holds positions in the passage list, not the texts, so 0, 1, 2 means that the given
  // order was kept.
  auto order = facade_->rerank_passages("anything", {"a", "b", "c"}, 3);
  ASSERT_TRUE(order.has_value());
  EXPECT_THAT(*order, ElementsAre(0U, 1U, 2U));
}

}  // namespace
}  // namespace kelno::cal
