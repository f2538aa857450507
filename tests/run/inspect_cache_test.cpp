// Inspections that keep what they derived from a run's manifest must answer
// exactly what an inspection deriving it afresh answers: as the run goes
// on, and once the records it was derived from are altered or gone (then
// with the same error).
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "run/manifest/persist.hpp"
#include "run/run_verbs_fixture.hpp"
#include "run/runner/inspect_cache.hpp"
#include "run/runner/reports.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class InspectKeeping : public testing_support::RunVerbsTest {
 protected:
  Runner keeping() {
    Runner r = runner();
    r.share_inspect_cache(cache_);
    return r;
  }

  static std::string shown(const RunResult<InspectReport>& report) {
    return report ? inspect_report_json(*report) : "error: " + report.error().to_string();
  }

  // The keeping runner's answer, twice (the second from what it kept),
  // beside a fresh runner's.
  void expect_fresh_answer(const std::string& run_id) {
    const std::string fresh = shown(runner().inspect(run_id));
    EXPECT_EQ(shown(keeping().inspect(run_id)), fresh);
    EXPECT_EQ(shown(keeping().inspect(run_id)), fresh);
  }

  core::Hash config_of(const std::string& run_id) {
    auto link = facade_->with_store([&](store::Kelno& s) {
      return store::latest(s, manifest::kHarnessNs, "run:" + run_id, manifest::kHarnessRelation);
    });
    EXPECT_TRUE(link && *link);
    return *core::Hash::from_hex(*(*link)->get_str("object"));
  }

  void run(const std::string& sql, store::Params params) {
    auto done = facade_->with_store([&](store::Kelno& s) { return s.db().execute(sql, std::move(params)); });
    ASSERT_TRUE(done) << done.error().to_string();
  }

  void set_record(const core::Hash& address, const store::Bytes& record) {
    run("UPDATE grains SET blob = ?1 WHERE hash = ?2",
        {store::pb(std::span<const std::uint8_t>(record)), store::hash_param(address)});
  }

  // The row moved to another address and back: its record is gone from
  // the address the manifest names, then there again.
  void move_row(const core::Hash& from, const core::Hash& to) {
    run("UPDATE grains SET hash = ?1 WHERE hash = ?2", {store::hash_param(to), store::hash_param(from)});
  }

  store::Bytes record_of(const core::Hash& address) {
    auto blob = facade_->with_store([&](store::Kelno& s) { return store::blob_by_hash(s.db(), address); });
    EXPECT_TRUE(blob && *blob);
    return **blob;
  }

  std::shared_ptr<InspectCache> cache_ = std::make_shared<InspectCache>();
};

TEST_F(InspectKeeping, AnswersAsAFreshInspectionAsTheRunGoesOn) {
  const core::Hash wf = plan({"a", "ask", "c"}, {"ask"});
  RunOptions options;
  options.harness_in_run_ns = true;  // the input stored as a record of its own
  ASSERT_TRUE(keeping().start(wf, "r1", Json{{"topic", "tea"}}, options));
  EXPECT_TRUE(cache_->find(config_of("r1")));  // the drive left it kept
  expect_fresh_answer("r1");
  ASSERT_TRUE(runner().pause("r1", "agent:me", "look first"));
  expect_fresh_answer("r1");
  answer("r1", Json{{"ok", true}});
  ASSERT_TRUE(runner().resume_run("r1", RunOptions{}, false));
  expect_fresh_answer("r1");
  expect_fresh_answer("nosuch");
}

TEST_F(InspectKeeping, ReadsAfreshOnceAManifestRecordIsAlteredOrGone) {
  const core::Hash wf = plan({"a", "b"});
  RunOptions options;
  options.harness_in_run_ns = true;
  ASSERT_TRUE(runner().start(wf, "r1", Json{{"topic", "tea"}}, options));
  auto m = runner().load_manifest("r1");
  ASSERT_TRUE(m && m->input_ref);
  const core::Hash config = config_of("r1");
  const core::Hash input = *core::Hash::from_hex(*m->input_ref);
  const store::Bytes config_record = record_of(config);
  store::Bytes flipped = config_record;
  flipped[flipped.size() / 2] ^= 0x01;

  const core::Hash elsewhere(std::array<std::uint8_t, 32>{});
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  const Case cases[] = {
      {"the config record altered", [&] { set_record(config, flipped); }, [&] { set_record(config, config_record); }},
      {"the config record gone", [&] { move_row(config, elsewhere); }, [&] { move_row(elsewhere, config); }},
      {"the input record gone", [&] { move_row(input, elsewhere); }, [&] { move_row(elsewhere, input); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(keeping().inspect("r1"));  // kept from the stored records
    c.spoil();
    const std::string fresh = shown(runner().inspect("r1"));
    EXPECT_EQ(fresh.rfind("error: ", 0), 0u) << fresh;
    EXPECT_EQ(shown(keeping().inspect("r1")), fresh);
    c.mend();
    expect_fresh_answer("r1");
  }
}

TEST(InspectCache, KeepsWithinItsBounds) {
  auto entry = [](std::uint8_t n, std::size_t pinned_bytes) {
    auto facts = std::make_shared<ManifestFacts>();
    facts->pinned.assign(pinned_bytes, 'x');
    std::array<std::uint8_t, 32> digest{};
    digest[0] = n;
    return std::make_shared<const InspectCacheEntry>(
        InspectCacheEntry{core::Hash(digest), {}, std::nullopt, {}, std::move(facts)});
  };
  InspectCache cache;
  for (std::uint8_t n = 0; n <= InspectCache::kMaxEntries; ++n) cache.keep(entry(n, 10));
  EXPECT_FALSE(cache.find(entry(0, 0)->config));  // the least recently kept went
  EXPECT_TRUE(cache.find(entry(1, 0)->config));
  EXPECT_TRUE(cache.find(entry(InspectCache::kMaxEntries, 0)->config));

  cache.keep(entry(100, InspectCache::kMaxBytes + 1));  // too large to keep
  EXPECT_FALSE(cache.find(entry(100, 0)->config));
  cache.keep(entry(1, InspectCache::kMaxBytes));  // replaces its own, then fills the bound alone
  ASSERT_TRUE(cache.find(entry(1, 0)->config));
  EXPECT_EQ(cache.find(entry(1, 0)->config)->facts->pinned.size(), InspectCache::kMaxBytes);
  EXPECT_FALSE(cache.find(entry(2, 0)->config));
}

}  // namespace
}  // namespace kelno::run::runner
