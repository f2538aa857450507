// Listing runs from the memory's index of its runs' links: the lists the
// namespace's window gives, at the cost of the links listed, and never the
// index believed over the records.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "run/run_verbs_fixture.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;

class RunList : public testing_support::RunVerbsTest {
 protected:
  core::Hash link(const std::string& run_id, std::int64_t at) {
    core::Fact f("run:" + run_id, "mg:harness", "manifest");
    f.common().namespace_ = "agent:harness";
    f.common().created_at = at;
    f.common().extra_fields.emplace("run_id", run_id);
    store::MachineryWrite machinery;  // as run_start writes it
    return add(f);
  }

  // `n` harness grains that are no run links, in one batch.
  void others(int n, std::int64_t at) {
    std::vector<std::unique_ptr<core::Fact>> facts;
    std::vector<const core::AddableDyn*> batch;
    for (int i = 0; i < n; ++i) {
      facts.push_back(std::make_unique<core::Fact>("note:" + std::to_string(noted_++), "mg:note", "x"));
      facts.back()->common().namespace_ = "agent:harness";
      facts.back()->common().created_at = at;
      batch.push_back(facts.back().get());
    }
    auto added = facade_->with_store([&](store::Kelno& s) { return store::add_batch_inner(s, batch); });
    ASSERT_TRUE(added) << added.error().to_string();
  }

  std::vector<std::string> listed(std::uint64_t limit) {
    auto ids = runner().recent_runs(limit);
    EXPECT_TRUE(ids) << ids.error().to_string();
    return ids ? *ids : std::vector<std::string>{};
  }

  void sql(const std::string& statement) {
    auto done = facade_->with_store([&](store::Kelno& s) { return s.db().execute(statement, {}); });
    ASSERT_TRUE(done) << done.error().to_string();
  }

  void stamp(std::string_view value) {
    ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) { return s.meta_put("link_index", value); }));
  }

  // The list the namespace's window gives: the index set aside, as an open
  // by an older version leaves it.
  std::vector<std::string> listed_by_window(std::uint64_t limit) {
    stamp("3");
    auto ids = listed(limit);
    stamp("4");
    return ids;
  }

  std::int64_t seq_of(const core::Hash& h) {
    auto rows = facade_->with_store(
        [&](store::Kelno& s) { return s.db().query("SELECT seq FROM grains WHERE hash = ?1", {store::hash_param(h)}); });
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? rows->front().integer(0).value_or(0) : 0;
  }

  std::int64_t rows_kept() {
    auto rows = facade_->with_store([](store::Kelno& s) { return s.db().query("SELECT COUNT(*) FROM run_link_idx", {}); });
    EXPECT_TRUE(rows);
    return rows ? rows->front().integer(0).value_or(-1) : -1;
  }

  int noted_ = 0;
};

TEST_F(RunList, RandomMemoriesListAsTheWindowDoes) {
  // Links of a dozen runs, some twice, their times mostly rising but now and
  // then equal or earlier (an imported link, a clock set back), between
  // bursts of other harness records; each list compared with the window's.
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto store = dir_.open("seed" + std::to_string(seed) + ".db");
    ASSERT_TRUE(store);
    facade_ = cal::KelnoFacade::with_session(std::move(store), "team", "agent:me");
    std::mt19937 rng(seed);
    std::int64_t clock = 10'000;
    for (int step = 0; step < 30; ++step) {
      const unsigned roll = rng() % 10;
      if (roll < 2) {
        others(static_cast<int>(rng() % 120), clock);
        continue;
      }
      if (roll < 6) clock += 1 + rng() % 5;
      else if (roll == 6) clock -= rng() % 40;
      link("r" + std::to_string(rng() % 12), clock);
    }
    for (std::uint64_t limit : {1, 2, 3, 5, 8, 20}) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      const auto by_window = listed_by_window(limit);
      EXPECT_EQ(listed(limit), by_window);
    }
  }
}

TEST_F(RunList, ItsCostFollowsTheLinksNotTheRecordsAroundThem) {
  // Three runs listed with a limit above them, then twenty with a limit
  // below: the same statements whether 6,000 other harness records are
  // stored after and among the links or none are (the window read four
  // more times to reach the links under them).
  link("r-a", 1'000);
  link("r-b", 1'001);
  link("r-c", 1'002);
  auto cost = [&](std::uint64_t limit, std::vector<std::string> expected) {
    const std::uint64_t before = statements();
    EXPECT_EQ(listed(limit), expected);
    return statements() - before;
  };
  const std::vector<std::string> three = {"r-c", "r-b", "r-a"};
  const std::uint64_t alone = cost(10, three);
  others(6'000, 2'000);
  EXPECT_EQ(cost(10, three), alone);

  std::vector<std::string> newest;
  for (int i = 0; i < 20; ++i) {
    others(300, 3'000 + 2 * i);
    link("s" + std::to_string(100 + i), 3'001 + 2 * i);
    newest.insert(newest.begin(), "s" + std::to_string(100 + i));
  }
  newest.resize(5);
  const std::uint64_t among = cost(5, newest);
  EXPECT_EQ(listed_by_window(5), newest);
  EXPECT_LE(among, alone + 1);
}

TEST_F(RunList, RowsTheirRecordsDoNotBearOutAreNotBelieved) {
  const core::Hash a = link("r-a", 5'000);
  link("r-b", 6'000);
  others(100, 7'000);
  const core::Hash c = link("r-c", 8'000);
  // Each alteration of the index, and the lists it leaves, which are the
  // window's: no run hidden, none invented, none moved.
  struct Case {
    std::string alteration;
    std::string undo;
  };
  const std::string a_seq = std::to_string(seq_of(a));
  const std::string c_seq = std::to_string(seq_of(c));
  const std::vector<Case> cases = {
      {"UPDATE run_link_idx SET created_at = 9000 WHERE seq = " + a_seq,
       "UPDATE run_link_idx SET created_at = 5000 WHERE seq = " + a_seq},
      {"UPDATE run_link_idx SET created_at = 100 WHERE seq = " + c_seq,
       "UPDATE run_link_idx SET created_at = 8000 WHERE seq = " + c_seq},
      {"INSERT INTO run_link_idx(seq, created_at) VALUES (" + std::to_string(seq_of(c) - 1) + ", 9999)",
       "DELETE FROM run_link_idx WHERE seq = " + std::to_string(seq_of(c) - 1)},
      {"INSERT INTO run_link_idx(seq, created_at) VALUES (999999, 9999)", "DELETE FROM run_link_idx WHERE seq = 999999"},
  };
  const std::vector<std::string> all = {"r-c", "r-b", "r-a"};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.alteration);
    sql(k.alteration);
    EXPECT_EQ(listed(3), all);
    EXPECT_EQ(listed(1), std::vector<std::string>{"r-c"});
    sql(k.undo);
  }
}

TEST_F(RunList, AnErasedLinkLeavesTheListAndItsRow) {
  link("r-a", 5'000);
  const core::Hash b = link("r-b", 6'000);
  ASSERT_EQ(rows_kept(), 2);
  ASSERT_TRUE(facade_->with_store([&](store::Kelno& s) { return store::forget(s, b); }));
  EXPECT_EQ(rows_kept(), 1);
  EXPECT_EQ(listed(5), std::vector<std::string>{"r-a"});
  EXPECT_EQ(listed_by_window(5), std::vector<std::string>{"r-a"});
}

TEST_F(RunList, LinksAnOlderVersionStoredAreListedAndIndexedAtTheNextOpen) {
  link("r-a", 5'000);
  link("r-b", 6'000);
  // An older version's writes: its open stamped the memory as its own, and
  // its link has no row.
  stamp("3");
  link("r-c", 7'000);
  sql("DELETE FROM run_link_idx WHERE seq = (SELECT MAX(seq) FROM run_link_idx)");
  EXPECT_EQ(listed(2), (std::vector<std::string>{"r-c", "r-b"}));

  facade_.reset();
  {
    auto reader = dir_.open("m.db", /*read_only=*/true);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->open_warnings().empty());
    facade_ = cal::KelnoFacade::with_session(std::move(reader), "team", "agent:me");
    EXPECT_EQ(listed(3), (std::vector<std::string>{"r-c", "r-b", "r-a"}));
    facade_.reset();
  }
  auto writer = dir_.open("m.db");
  ASSERT_TRUE(writer);
  ASSERT_EQ(writer->open_warnings().size(), 1u);
  EXPECT_TRUE(writer->open_warnings()[0].starts_with("run list index built on open (3 run links)"));
  facade_ = cal::KelnoFacade::with_session(std::move(writer), "team", "agent:me");
  EXPECT_EQ(rows_kept(), 3);
  EXPECT_EQ(listed(2), (std::vector<std::string>{"r-c", "r-b"}));
  EXPECT_EQ(listed(2), listed_by_window(2));
  facade_.reset();
  auto again = dir_.open("m.db");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->open_warnings().empty());
}

TEST_F(RunList, AFileWithoutTheIndexListsItsRunsReadOnlyAndGetsItWhenWritten) {
  // A file written before the index: no table, an older stamp.
  const core::Hash wf = plan({"x"});
  ASSERT_TRUE(runner().start(wf, "r1", Json::object(), RunOptions{}));
  ASSERT_TRUE(runner().start(wf, "r2", Json::object(), RunOptions{}));
  sql("DROP TABLE run_link_idx");
  stamp("3");
  facade_.reset();
  {
    auto reader = dir_.open("m.db", /*read_only=*/true);
    ASSERT_TRUE(reader);
    facade_ = cal::KelnoFacade::with_session(std::move(reader), "team", "agent:me");
    EXPECT_EQ(listed(5), (std::vector<std::string>{"r2", "r1"}));
    EXPECT_NE(verified("r2").find("\"verified\":true"), std::string::npos) << verified("r2");
    facade_.reset();
  }
  auto writer = dir_.open("m.db");
  ASSERT_TRUE(writer);
  facade_ = cal::KelnoFacade::with_session(std::move(writer), "team", "agent:me");
  EXPECT_EQ(rows_kept(), 2);
  EXPECT_EQ(listed(5), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(listed(5), listed_by_window(5));
  EXPECT_NE(verified("r1").find("\"verified\":true"), std::string::npos) << verified("r1");
}

}  // namespace
}  // namespace kelno::run::runner
