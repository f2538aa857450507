// Text search on a PostgreSQL memory, with the document lengths held by the
// handle or looked up by the server for each posting: the same answers,
// and held lengths that follow every commit made elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pg_test_server.hpp"
#include "store/open.hpp"
#include "store/recall/posting_cache.hpp"
#include "store/recall/text_search.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store::pg {
namespace {

using store::testing::fact;

class PgSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    schema_ = testing::fresh_schema("search");
  }
  void TearDown() override {
    if (!schema_.empty()) testing::run_outside("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  std::unique_ptr<Kelno> open() {
    auto m = open_postgres_internal(testing::server_url(), schema_, std::nullopt, TelemetryMode::Off);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? std::move(*m) : nullptr;
  }
  std::string schema_;
};

void add_docs(Kelno& store, int first, int count) {
  const char* words[] = {"tea", "green", "cup", "river", "stone", "black", "coffee", "milk"};
  std::vector<core::Fact> facts;
  for (int i = first; i < first + count; ++i) {
    std::string text = "tea";
    for (int k = 1; k <= 1 + i % 5; ++k) text += std::string(" ") + words[(i * k + k) % 8];
    if (i % 37 == 0) text += " rare";
    facts.push_back(fact("doc-" + std::to_string(i), "text", text, 1700000000000 + i));
  }
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  auto added = add_batch_inner(store, batch);
  ASSERT_TRUE(added) << added.error().to_string();
}

// The lengths the server holds now, by seq, as a handle holds them.
std::vector<std::int64_t> table_lengths(Kelno& store) {
  auto rows = store.db().query("SELECT seq, len FROM fts_doc", {});
  EXPECT_TRUE(rows) << rows.error().to_string();
  std::vector<std::int64_t> out;
  for (const Row& r : *rows) {
    const auto seq = static_cast<std::size_t>(*r.integer(0));
    if (seq >= out.size()) out.resize(seq + 1, PostingCache::kNoDoc);
    out[seq] = PostingCache::held_length(r.integer(1));
  }
  return out;
}

std::vector<std::int64_t> shared_ns(Kelno& store) { return {store.term_lookup("shared")->value()}; }

// One term (read alone), several (one statement for all), a repeated one,
// one no grain holds.
const std::vector<std::string> kQueries = {"tea", "green cup", "river river stone", "black coffee milk absent",
                                           "rare", "absent"};

// Every query at several limits, each read with the lists afresh, the
// lengths held (`lengths`, under the current stamp) or not.
void answers(Kelno& store, const std::vector<std::int64_t>* lengths, std::vector<std::vector<std::int64_t>>& out) {
  for (const std::string& q : kQueries) {
    for (std::size_t limit : {1U, 5U, 1000U}) {
      for (bool all : {false, true}) {
        // A commit anywhere on the server (autovacuum's statistics, say)
        // moves the stamp and drops held lengths: such a pass is repeated.
        for (int attempt = 0;; ++attempt) {
          store.posting_cache() = std::make_shared<PostingCache>();
          if (lengths != nullptr) {
            ASSERT_TRUE(search_text_inner(store, shared_ns(store), "absent", 1, false));
            store.posting_cache()->hold_lengths(*store.posting_cache()->stamp(), *lengths);
          }
          auto got = search_text_inner(store, shared_ns(store), q, limit, all);
          ASSERT_TRUE(got) << got.error().to_string();
          const bool as_asked = (store.posting_cache()->lengths() != nullptr) == (lengths != nullptr);
          if (!as_asked && attempt < 1000) continue;
          EXPECT_TRUE(as_asked) << q;
          out.push_back(*got);
          break;
        }
      }
    }
  }
}

TEST_F(PgSearch, HeldLengthsAnswerAsTheServersJoin) {
  auto store = open();
  ASSERT_TRUE(store);
  add_docs(*store, 0, 240);
  // Rows the join treats apart: a length below 1 (raised to 1), a NULL
  // length and a posting without its document (both left out).
  auto first = store->db().query("SELECT MIN(seq) FROM fts_doc", {});
  ASSERT_TRUE(first && !first->empty());
  const std::int64_t seq = *first->front().integer(0);
  ASSERT_TRUE(store->db().execute("UPDATE fts_doc SET len = 0 WHERE seq = ?1", {pi(seq)}));
  ASSERT_TRUE(store->db().execute("UPDATE fts_doc SET len = NULL WHERE seq = ?1", {pi(seq + 1)}));
  ASSERT_TRUE(store->db().execute("DELETE FROM fts_doc WHERE seq = ?1", {pi(seq + 2)}));

  const std::vector<std::int64_t> lengths = table_lengths(*store);
  std::vector<std::vector<std::int64_t>> held, joined;
  answers(*store, &lengths, held);
  answers(*store, nullptr, joined);
  EXPECT_EQ(held, joined);
}

TEST_F(PgSearch, HeldLengthsFollowCommitsMadeElsewhere) {
  auto reader = open();
  auto writer = open();
  ASSERT_TRUE(reader && writer);
  add_docs(*writer, 0, 200);
  const std::vector<std::int64_t> ns = shared_ns(*reader);

  // Tests run side by side on one server, and a commit anywhere on it moves
  // the stamp lists and lengths are held under (none while a transaction
  // runs); so each check below searches until a quiet moment, within a bound.
  using Clock = std::chrono::steady_clock;
  auto search_until = [&](auto&& done, auto&& search) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    for (std::size_t i = 0; Clock::now() < until; ++i) {
      if (done()) return true;
      search(i);
    }
    return done();
  };
  auto searched = [&](const std::string& q) { ASSERT_TRUE(search_text_inner(*reader, ns, q, 10, false)); };
  auto held_lengths = [&]() -> const HeldLengths* {
    return reader->posting_cache() == nullptr ? nullptr : reader->posting_cache()->lengths();
  };

  // The handle reads the lengths once its joined postings have cost about
  // as much: not after a few postings, but after a word every grain holds.
  reader->posting_cache().reset();
  ASSERT_TRUE(search_until([&] { return reader->posting_cache() != nullptr && reader->posting_cache()->stamp(); },
                           [&](std::size_t) {
                             searched("rare");
                             searched("absent");
                           }));
  EXPECT_EQ(held_lengths(), nullptr);
  auto search_until_held = [&](bool as_the_table) {
    return search_until(
        [&] {
          const HeldLengths* held = held_lengths();
          return held != nullptr && (!as_the_table || held->by_seq() == table_lengths(*reader));
        },
        [&](std::size_t i) { searched(kQueries[i % kQueries.size()]); });
  };
  EXPECT_TRUE(search_until_held(false));

  // After each commit elsewhere the reader's next searches hold the
  // server's lengths exactly, and match what a fresh handle matches.
  auto first = writer->db().query("SELECT MIN(seq) FROM fts_doc", {});
  ASSERT_TRUE(first && !first->empty());
  const std::int64_t seq = *first->front().integer(0);
  struct Step {
    const char* name;
    std::function<void()> write;
  };
  auto change = [&](const char* sql, std::int64_t at) { ASSERT_TRUE(writer->db().execute(sql, {pi(at)})); };
  const Step steps[] = {
      {"add", [&] { add_docs(*writer, 200, 30); }},
      {"a length changed", [&] { change("UPDATE fts_doc SET len = 40 WHERE seq = ?1", seq); }},
      {"a length gone", [&] { change("UPDATE fts_doc SET len = NULL WHERE seq = ?1", seq + 3); }},
      {"a document gone", [&] { change("DELETE FROM fts_doc WHERE seq = ?1", seq + 4); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    // The first search after the commit reads its lists with the join;
    // one that reads a list after it reads the lengths.
    ASSERT_TRUE(search_until_held(true));
    auto fresh = open();
    ASSERT_TRUE(fresh);
    for (const std::string& q : kQueries) {
      auto held = search_text_inner(*reader, ns, q, 1000, false);
      auto want = search_text_inner(*fresh, ns, q, 1000, false);
      ASSERT_TRUE(held && want);
      // Scores may differ: a handle keeps its collection statistics until
      // its own next write. The matches may not.
      std::sort(held->begin(), held->end());
      std::sort(want->begin(), want->end());
      EXPECT_EQ(*held, *want) << q;
    }
  }
}

}  // namespace
}  // namespace kelno::store::pg
