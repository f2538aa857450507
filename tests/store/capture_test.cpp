/*
 * Exercises the write side of the store, from a single captured event to a remember with facts,
 * each test on its own TempMemory. Results are checked by reading grains back through their hashes
 * and by counting rows with SQL, so a call that reports an error is also checked for what it left
 * behind. Attaching facts one by one keeps those stored before a failure, remember_known keeps all
 * or nothing, and the pending pair can be repeated after an interruption. PinnedClock makes the
 * stored times exact. The last test covers the JSON parser for drafts and needs no store.
 */
#include "store/write/capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "store/recall/grain_lookup.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

core::DeserializedGrain stored(TempMemory& m, const core::Hash& h) {
  auto g = get_stored(m.store(), h);
  // Throws because the ASSERT macros work only in functions that return void; GoogleTest reports
  // the exception as a failure of the calling test.
  if (!g) throw std::runtime_error(g.error().to_string());
  return std::move(*g);
}

TEST(Capture, StoresTheEventWithItsPlacement) {
  TempMemory m;
  auto h = capture(m.store(), "work", "hello", {"agent:x", "s1", "assistant", "r1"});
  ASSERT_TRUE(h.has_value()) << h.error().to_string();
  const auto g = stored(m, *h);
  EXPECT_EQ(g.grain_type, core::GrainType::Event);
  EXPECT_EQ(g.get_str("content"), "hello");
  EXPECT_EQ(g.get_str("namespace"), "work");
  EXPECT_EQ(g.get_str("role"), "assistant");
  EXPECT_EQ(g.get_str("session_id"), "s1");
  EXPECT_EQ(g.get_str("run_id"), "r1");
  EXPECT_EQ(g.get_str("observer"), "agent:x");

  // A role that is not an exact spelling and an empty observer are dropped.
  auto plain = capture(m.store(), "work", "hello again", {"", std::nullopt, "Assistant", ""});
  ASSERT_TRUE(plain.has_value());
  const auto p = stored(m, *plain);
  EXPECT_EQ(p.find("role"), nullptr);
  EXPECT_EQ(p.find("observer"), nullptr);
  EXPECT_EQ(p.find("run_id"), nullptr);
}

TEST(Capture, RefusesALongRunIdAndStoresNothing) {
  TempMemory m;
  const std::int64_t before = m.count("grains");
  // One byte over the limit of 128 that the message names. The unchanged row count then shows that
  // the check comes before anything is kept.
  auto h = capture(m.store(), "work", "hello", {std::nullopt, std::nullopt, std::nullopt, std::string(129, 'r')});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().to_string(), "VAL-E001: validation error: run_id exceeds 128 bytes (129 bytes)");
  EXPECT_EQ(m.count("grains"), before);
}

TEST(Capture, AttachedFactsAreDerivedFromTheEvent) {
  TempMemory m;
  auto event = capture(m.store(), "work", "Ada moved to Paris and likes tea", {});
  ASSERT_TRUE(event.has_value());
  // The second confidence lies above 1 on purpose: 2.0 is accepted and stored as 1.0, not refused.
  std::vector<FactDraft> drafts{{"Ada", "lives_in", "Paris", 0.9}, {"Ada", "likes", "tea", 2.0}};
  auto facts = attach_facts(m.store(), "work", *event, drafts, {"unverified", "model-x", std::nullopt});
  ASSERT_TRUE(facts.has_value()) << facts.error().to_string();
  ASSERT_EQ(facts->size(), 2u);
  for (const core::Hash& h : *facts) {
    const auto f = stored(m, h);
    EXPECT_EQ(f.get_str("derived_from"), event->to_hex());
    EXPECT_EQ(f.get_str("source_type"), "derived");
    EXPECT_EQ(f.get_str("verification_status"), "unverified");
    EXPECT_EQ(f.get_str("extractor_model"), "model-x");
    EXPECT_EQ(f.get_str("namespace"), "work");
  }
  // Hashes come back in the order of the drafts, so index 0 is the Paris fact and index 1 the tea
  // fact.
  EXPECT_EQ(stored(m, (*facts)[0]).get_str("object"), "Paris");
  EXPECT_EQ(stored(m, (*facts)[1]).get_f64("confidence"), 1.0) << "clamped";
  // The lineage is indexed: both facts name the event as their parent.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM prov_idx WHERE parent = ?1", {pb(event->bytes())}), 2);
}

TEST(Capture, AFailedFactKeepsTheOnesBeforeIt) {
  TempMemory m;
  auto event = capture(m.store(), "work", "x", {});
  ASSERT_TRUE(event.has_value());
  // Counted after the event is stored, so the later "before + 1" is the first fact alone.
  const std::int64_t before = m.count("grains");
  // NaN is not clamped as 2.0 is; it fails when the second fact is serialized, and by then the
  // first one has been stored.
  std::vector<FactDraft> drafts{{"a", "b", "c", 0.5}, {"d", "e", "f", std::nan("")}};
  auto facts = attach_facts(m.store(), "work", *event, drafts, {});
  ASSERT_FALSE(facts.has_value());
  EXPECT_EQ(facts.error().to_string(), "FMT-E001: format error: non-finite float (NaN/Inf) cannot be serialized");
  EXPECT_EQ(m.count("grains"), before + 1);
}

// The store's pinned clock, for one test.
class PinnedClock {
 public:
  explicit PinnedClock(std::int64_t at) { set(at); }
  // Also runs when an ASSERT leaves the test early, so later tests in the process do not inherit
  // the pinned time. It unsets the variable outright, so two clocks must not overlap.
  ~PinnedClock() { ::unsetenv("KELNO_LOOP_NOW_MS"); }
  // The value is in milliseconds and replaces the one before, which lets a test move time forward:
  // 1700000160000 is 60 seconds after 1700000100000.
  void set(std::int64_t at) { ::setenv("KELNO_LOOP_NOW_MS", std::to_string(at).c_str(), 1); }
};

TEST(Remember, KnownFactsAreStoredWithTheirEventOrNotAtAll) {
  TempMemory m;
  PinnedClock clock(1700000100000);
  const std::int64_t before = m.count("grains");
  // The same two drafts leave one fact behind in attach_facts; here the failure of the second
  // takes the event and the first fact with it.
  auto failed = remember_known(m.store(), "work", "x", {}, {{"a", "b", "c", 0.5}, {"d", "e", "f", std::nan("")}}, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(m.count("grains"), before) << "neither the event nor the first fact";

  auto done = remember_known(m.store(), "work", "Ada likes tea", {}, {{"Ada", "likes", "tea", 0.9}}, {});
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  ASSERT_EQ(done->facts.size(), 1u);
  const auto fact = stored(m, done->facts.front());
  EXPECT_EQ(fact.get_str("derived_from"), done->event.to_hex());
  EXPECT_EQ(fact.get_i64("created_at"), 1700000100000);
  EXPECT_EQ(stored(m, done->event).get_i64("created_at"), 1700000100000);
}

// A remember whose facts come from a model, cut short at each statement in
// turn and run again a minute later: one event and each fact once, all of
// the first attempt's time when it stored any, and no marker left.
TEST(Remember, ARetryLaterFinishesACallCutShortAtAnyStatement) {
  const std::vector<FactDraft> drafts{{"Ada", "lives_in", "Paris", 0.9}, {"Ada", "likes", "tea", 0.7}};
  const CaptureOptions placement{"agent:x", "s1", "user", std::nullopt};
  // Used for the first attempt and the retry alike, so both send the same text, placement and
  // drafts.
  const auto call = [&](Kelno& s) -> core::Result<void> {
    KELNO_TRY(auto event, capture_pending(s, "work", "Ada moved to Paris", placement));
    KELNO_TRY(auto facts, attach_pending(s, "work", event, drafts, {}));
    return {};
  };
  // There is no fixed upper bound: n grows until a call finishes without reaching the armed
  // statement. Each round starts from a new store, so faults do not add up.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("statement " + std::to_string(n));
    TempMemory m;
    PinnedClock clock(1700000100000);
    // Armed only once the store is open and disarmed before the rows are counted, so the fault is
    // aimed at the call itself and not at the test's own queries.
    m.plan().arm_statement(n);
    const bool whole = call(m.store()).has_value();
    m.plan().disarm();
    const std::int64_t kept = m.count("grains");
    // No fault fired, so the call needs fewer than n statements and each of them has had its turn.
    // Only this round requires the first attempt to succeed.
    if (m.plan().faults == 0) {
      ASSERT_TRUE(whole);
      break;
    }
    clock.set(1700000160000);
    auto again = call(m.store());
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_EQ(m.count("grains"), 3) << "the event and its two facts, each once";
    EXPECT_EQ(m.scalar("SELECT COUNT(DISTINCT created_at) FROM grains"), 1) << "stamped alike";
    // The join drops links whose parent is not a stored grain, so 2 means that both facts point at
    // an event that exists.
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM prov_idx p JOIN grains g ON g.hash = p.parent"), 2);
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM meta WHERE k LIKE 'remember_pending:%'"), 0);
    // When the first attempt left no grain, either time is accepted, as long as all three grains
    // share it.
    if (kept > 0) {
      EXPECT_EQ(m.scalar("SELECT MIN(created_at) FROM grains"), 1700000100000) << "the first attempt's time";
    }
  }
  // Once finished, the same words remembered again are a new event.
  TempMemory m;
  PinnedClock clock(1700000100000);
  ASSERT_TRUE(call(m.store()).has_value());
  clock.set(1700000160000);
  ASSERT_TRUE(call(m.store()).has_value());
  // Two finished calls of one event and two facts each give 2 x 3 = 6.
  EXPECT_EQ(m.count("grains"), 6);
}

TEST(FactDrafts, ParseTable) {
  const std::string array_msg = "VAL-E001: validation error: facts must be a JSON array of {subject, relation, object, confidence}: ";
  struct Case {
    const char* text;
    // The number of drafts as text, or the whole error message. Empty means that only the start of
    // the message is compared, as for the trailing "x", where the parser's own wording is left
    // open.
    std::string expected;
  } cases[] = {
      {" [] ", "0"},
      {"{}", array_msg + "invalid type: map, expected a sequence"},
      {R"([{"subject":"  ","relation":"r","object":"o"}])",
       "VAL-E001: validation error: facts[0] needs a non-empty subject, relation, and object"},
      {R"([{"subject":"s","relation":"r","object":"o"},5])",
       "VAL-E001: validation error: facts[1] needs a non-empty subject, relation, and object"},
      {R"([{"subject":"s","relation":"r","object":"o"}] x)", ""},
  };
  for (const auto& c : cases) {
    auto r = FactDraft::from_json_array(c.text);
    const std::string got = r ? std::to_string(r->size()) : r.error().to_string();
    if (c.expected.empty()) {
      EXPECT_EQ(got.rfind(array_msg, 0), 0u) << c.text << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
  // Surrounding whitespace is trimmed after JSON decoding, so the escaped tab and newline go too.
  // A confidence that is not a number becomes 0.8, and numbers are clamped to 0 through 1: 7 gives
  // 1.0, -2 gives 0.0 and 0.25 stays.
  auto drafts = FactDraft::from_json_array(R"([
      {"subject":" s ","relation":"r\t","object":"\no","confidence":"high"},
      {"subject":"s","relation":"r","object":"o","confidence":7},
      {"subject":"s","relation":"r","object":"o","confidence":-2},
      {"subject":"s","relation":"r","object":"o","confidence":0.25}])");
  ASSERT_TRUE(drafts.has_value());
  EXPECT_EQ((*drafts)[0].subject, "s");
  EXPECT_EQ((*drafts)[0].relation, "r");
  EXPECT_EQ((*drafts)[0].object, "o");
  EXPECT_EQ((*drafts)[0].confidence, 0.8);
  EXPECT_EQ((*drafts)[1].confidence, 1.0);
  EXPECT_EQ((*drafts)[2].confidence, 0.0);
  EXPECT_EQ((*drafts)[3].confidence, 0.25);
}

}  // namespace
}  // namespace kelno::store
