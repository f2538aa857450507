#include "store/doc_stats.hpp"
#include "store/recall/posting_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "store/embedded_db.hpp"
#include "store/large_blocks.hpp"
#include "store/open.hpp"
#include "store/recall/bm25.hpp"
#include "store/recall/text_search.hpp"
#include "store/text/tokenizer.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/rebuild_links.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"
#include "store_test_util.hpp"
#include "text_reference.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;
using testing::reference;
using ::testing::ElementsAre;

std::shared_ptr<PostingList> list_of(std::size_t n) {
  auto list = std::make_shared<PostingList>();
  for (std::size_t i = 0; i < n; ++i) list->push_back({static_cast<std::int64_t>(i + 1), 1, 1});
  list->shrink_to_fit();
  return list;
}

TEST(PostingCacheTest, ListsLiveForOneStampAndWithinTheBound) {
  const std::size_t mapped_before = large_blocks::mapped_in_process();
  PostingCache cache;
  cache.put("1", "tea", list_of(3));  // no stamp yet: nothing is kept
  EXPECT_EQ(cache.lists(), 0U);

  const IndexStamp first{10, 20, 5, 50, 0};
  cache.sync(first);
  auto tea = list_of(3);
  cache.put("1", "tea", tea);
  cache.put("1", "absent", list_of(0));
  EXPECT_EQ(cache.find("1", "tea"), tea);
  EXPECT_NE(cache.find("1", "absent"), nullptr);
  EXPECT_TRUE(cache.find("1,2", "tea") == nullptr);  // another namespace set
  EXPECT_TRUE(cache.find("1", "te") == nullptr);
  cache.sync(first);
  EXPECT_EQ(cache.find("1", "tea"), tea);

  // Any part of the stamp changing drops every list.
  const IndexStamp changes[] = {{11, 20, 5, 50, 0}, {10, 21, 5, 50, 0}, {10, 20, 6, 50, 0},
                                {10, 20, 5, 51, 0}, {10, 20, 5, 50, 1}};
  for (const IndexStamp& next : changes) {
    cache.sync(first);
    cache.put("1", "tea", tea);
    cache.sync(next);
    EXPECT_TRUE(cache.find("1", "tea") == nullptr);
    EXPECT_EQ(cache.bytes(), 0U);
  }

  // A list past the bound is not kept.
  cache.put("1", "huge", list_of(PostingCache::kMaxBytes / sizeof(Bm25Posting)));
  EXPECT_TRUE(cache.find("1", "huge") == nullptr);

  // Two lists fill the bound, and a small one fits beside them (each
  // leaves room for its entry and half the small one's).
  const std::size_t half = (PostingCache::kMaxBytes / 2 - 512) / sizeof(Bm25Posting);
  cache.put("1", "a", list_of(half));
  cache.put("1", "b", list_of(half));
  cache.put("1", "small", list_of(3));
  // Each needed twice now, a the least recently.
  for (const char* term : {"a", "b", "small"}) EXPECT_NE(cache.find("1", term), nullptr) << term;
  auto holds = [&](std::string_view term) { return cache.held("1", term) != nullptr; };

  // A newcomer is kept only once it has been needed more often than the
  // least recently used list it pushes out: a round of searches over more
  // lists than the bound holds keeps the bound's worth answering, where
  // pushing out the oldest (or emptying the cache) would keep none.
  for (int need = 1; need <= 3; ++need) {
    cache.put("1", "c", list_of(half));
    EXPECT_EQ(holds("c"), need == 3) << need;
    EXPECT_EQ(holds("a"), need < 3) << need;  // the least recently used goes
    EXPECT_TRUE(holds("b")) << need;
    EXPECT_TRUE(holds("small")) << need;
    EXPECT_LE(cache.bytes(), PostingCache::kMaxBytes);
  }

  // A list that only spares lookups (`held`) is not needed: b, needed
  // twice, gives way to a list needed three times however often it is held.
  for (int need = 1; need <= 3; ++need) {
    for (int look = 0; look < 10; ++look) EXPECT_TRUE(holds("b"));
    cache.put("1", "d", list_of(half));
    EXPECT_EQ(holds("d"), need == 3) << need;
    EXPECT_EQ(holds("b"), need < 3) << need;
  }
  EXPECT_TRUE(holds("c"));
  EXPECT_TRUE(holds("small"));

  // The counts fade: once they halved often enough, a list no longer
  // needed gives way to a newcomer needed once.
  cache.put("1", "e", list_of(half));
  EXPECT_FALSE(holds("e"));
  for (std::size_t n = 0; n < 3 * PostingCache::kAgeNeeds; ++n) cache.find("1", "small");
  cache.put("1", "e", list_of(half));
  EXPECT_TRUE(holds("e"));
  EXPECT_TRUE(holds("small"));  // needed all along, and used last
  EXPECT_EQ(cache.lists(), 3U);
  EXPECT_LE(cache.bytes(), PostingCache::kMaxBytes);

  // Long lists are pages of their own, held by the cache alone: a new
  // stamp gives every page back.
  EXPECT_GE(large_blocks::mapped_in_process(), mapped_before + 2 * half * sizeof(Bm25Posting));
  cache.sync({99, 20, 5, 50, 0});
  EXPECT_EQ(cache.lists(), 0U);
  EXPECT_EQ(cache.bytes(), 0U);
  EXPECT_EQ(large_blocks::mapped_in_process(), mapped_before);
}

// Shapes kept with repeated seqs of random sizes, replaced, and dropped by
// a new stamp: the seqs the shapes hold never pass the bound on them, and a
// shape is kept with its seqs whenever they fit beside the others'.
TEST(PostingCacheTest, TheRepeatedSeqsOfTheShapesStayWithinTheirBound) {
  constexpr std::size_t kBound = 4'000;
  const std::vector<std::string> terms = {"a", "b", "c", "d", "e", "f"};
  const std::size_t sizes[] = {0, 10, 100, 300, 600};
  std::mt19937_64 rng(53);
  PostingCache cache;
  cache.set_max_repeated_bytes(kBound);
  std::int64_t generation = 10;
  cache.sync({generation, 20, 5, 50, 0});
  auto held_bytes = [&](std::string_view except) {
    std::size_t sum = 0;
    for (const std::string& t : terms) {
      const ListShape* shape = cache.shape("1", t);
      if (t != except && shape != nullptr && shape->repeated != nullptr)
        sum += shape->repeated->capacity() * sizeof(std::int64_t);
    }
    return sum;
  };
  std::size_t kept_with_seqs = 0;
  for (int step = 0; step < 2'000; ++step) {
    if (rng() % 20 == 0) {
      cache.sync({++generation, 20, 5, 50, 0});
      EXPECT_EQ(held_bytes(""), 0U) << step;
      continue;
    }
    const std::string& term = terms[rng() % terms.size()];
    const std::size_t n = sizes[rng() % std::size(sizes)];
    ListShape shape;
    shape.length = 5'000;
    shape.in_line = true;
    if (n > 0) shape.repeated = std::make_shared<SeqRun>(n, std::int64_t{1});
    const std::size_t room = kBound - std::min(kBound, held_bytes(term));
    cache.keep_shape("1", term, shape);
    const ListShape* kept = cache.shape("1", term);
    ASSERT_NE(kept, nullptr) << step;
    if (n > 0 && n * sizeof(std::int64_t) <= room) {
      EXPECT_NE(kept->repeated, nullptr) << step << ": " << n << " seqs fitted beside the others";
      ++kept_with_seqs;
    }
    EXPECT_LE(held_bytes(""), kBound) << step;
  }
  EXPECT_GT(kept_with_seqs, 100U);
}

core::Fact doc(std::string name, std::string text) {
  core::Fact f = fact(std::move(name), "says", "x");
  f.common().embedding_text = std::move(text);
  return f;
}

std::int64_t shared_ns(TempMemory& m) { return m.store().term_lookup("shared")->value(); }

std::vector<std::int64_t> reference(TempMemory& m, std::string_view query, std::size_t limit,
                                    bool include_superseded) {
  return reference(m, {shared_ns(m)}, query, limit, include_superseded);
}

void expect_matches_reference(TempMemory& m, const std::string& step) {
  const std::string queries[] = {"tea", "green tea", "tea tea cup", "black coffee cup", "a cup of green tea",
                                 "milk", "nothing here"};
  const std::int64_t ns = shared_ns(m);
  for (const std::string& q : queries) {
    for (std::size_t limit : {1U, 3U, 50U}) {
      for (bool all : {false, true}) {
        const auto want = reference(m, q, limit, all);
        // Twice: the second answer comes from the kept lists.
        for (int pass = 0; pass < 2; ++pass) {
          auto got = search_text_inner(m.store(), std::vector<std::int64_t>{ns}, q, limit, all);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          EXPECT_EQ(*got, want) << step << ": " << q << " limit " << limit << (all ? " all" : "") << " pass "
                                << pass;
        }
      }
    }
  }
}

TEST(TextSearchCacheTest, AnswersAsTheIndexTablesDoAfterEveryWrite) {
  install_write_path_rebuilders();
  TempMemory m;
  const std::string texts[] = {"green tea", "black tea", "a cup of tea", "black coffee", "green tea tea",
                               "coffee cup", "tea", "a green cup"};
  std::vector<core::Hash> hashes;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto h = add(m.store(), doc("d" + std::to_string(i), texts[i]));
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    hashes.push_back(*h);
  }
  expect_matches_reference(m, "first adds");

  ASSERT_TRUE(add(m.store(), doc("late", "tea with milk")).has_value());
  expect_matches_reference(m, "one more add");

  core::Fact replacement = doc("d0", "milk tea cup");
  ASSERT_TRUE(supersede(m.store(), hashes[0], replacement).has_value());
  core::Fact again = doc("d4", "coffee");
  ASSERT_TRUE(supersede(m.store(), hashes[4], again).has_value());
  expect_matches_reference(m, "supersede");

  std::vector<core::Fact> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(doc("b" + std::to_string(i), i % 2 == 0 ? "green tea cup" : "cup"));
  std::vector<const core::AddableDyn*> ptrs;
  for (const auto& f : batch) ptrs.push_back(&f);
  ASSERT_TRUE(add_batch_inner(m.store(), ptrs).has_value());
  expect_matches_reference(m, "batch");

  // A removal the way a forget does it: the rows go, a tombstone is logged,
  // the counters lose the document. Lists must not be caught up over it.
  const std::int64_t gone = m.scalar("SELECT MAX(seq) FROM fts_doc WHERE seq < (SELECT MAX(seq) FROM fts_doc)");
  const std::int64_t gone_len = m.scalar("SELECT len FROM fts_doc WHERE seq = ?1", {pi(gone)});
  StoreCounters& c = m.store().counters();
  ASSERT_TRUE(m.store().db().execute("DELETE FROM fts_post WHERE seq = ?1", {pi(gone)}).has_value());
  ASSERT_TRUE(m.store().db().execute("DELETE FROM fts_doc WHERE seq = ?1", {pi(gone)}).has_value());
  ASSERT_TRUE(m.store()
                  .db()
                  .execute("INSERT INTO oplog(op_seq, hlc, op, hash, ns) VALUES (?1, 0, 3, NULL, NULL)",
                           {pi(c.next_op_seq)})
                  .has_value());
  ++c.next_op_seq;
  --c.doc_count;
  c.total_doc_len -= gone_len;
  expect_matches_reference(m, "removal");

  ASSERT_TRUE(add(m.store(), doc("after", "green milk")).has_value());
  expect_matches_reference(m, "add after the removal");

  auto rebuilt = m.store().rebuild_text_index();
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().to_string();
  EXPECT_EQ(m.store().posting_cache(), nullptr);
  expect_matches_reference(m, "rebuild");
}

// 120 random texts, most of them superseded (some more than once), so that
// the current matches lie past the first windows of liveness checks; every
// query answers as the tables do, at limits on both sides of one
// statement's worth of keys, with and without superseded grains.
void expect_superseded_corpus_matches(const std::function<std::string()>& text,
                                      std::initializer_list<std::string_view> queries, std::mt19937& rng) {
  TempMemory m;
  std::vector<core::Fact> first;
  for (int i = 0; i < 120; ++i) first.push_back(doc("r" + std::to_string(i), text()));
  std::vector<const core::AddableDyn*> ptrs;
  for (const auto& f : first) ptrs.push_back(&f);
  auto added = add_batch_inner(m.store(), ptrs);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  std::vector<std::pair<std::string, core::Hash>> heads;
  for (int i = 0; i < 120; ++i) heads.emplace_back("r" + std::to_string(i), (*added)[static_cast<std::size_t>(i)]);
  for (int round = 0; round < 2; ++round) {
    for (auto& [subject, head] : heads) {
      if (rng() % 10 < 4) continue;
      core::Fact next = doc(subject, text());
      auto h = supersede(m.store(), head, next);
      ASSERT_TRUE(h.has_value()) << h.error().to_string();
      head = *h;
    }
  }
  const std::int64_t ns = shared_ns(m);
  for (std::string_view q : queries) {
    for (std::size_t limit : {1U, 7U, 31U, 32U, 33U, 100U, 1000U}) {
      for (bool all : {false, true}) {
        const auto want = reference(m, q, limit, all);
        auto got = search_text_inner(m.store(), std::vector<std::int64_t>{ns}, q, limit, all);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, want) << q << " limit " << limit << (all ? " all" : "");
      }
    }
  }
}

TEST(TextSearchCacheTest, RandomCorpusWithManySupersessionsAnswersAsTheTablesDo) {
  std::mt19937 rng(23);
  const std::string words[] = {"tea", "green", "cup", "milk", "black", "coffee", "water", "sugar"};
  auto text = [&] {
    std::string out;
    const std::size_t n = 1 + rng() % 6;
    for (std::size_t i = 0; i < n; ++i) out += (i > 0 ? " " : "") + words[rng() % std::size(words)];
    return out;
  };
  expect_superseded_corpus_matches(text, {"tea", "sugar", "green tea", "black coffee cup milk", "tea tea water"},
                                   rng);
}

// The same with one word in every text beside rarer ones, so that a query
// pairing it with a rare word selects its first matches by bounds.
TEST(TextSearchCacheTest, ACommonWordBesideRareOnesAnswersAsTheTablesDo) {
  std::mt19937 rng(31);
  const std::string rare[] = {"tea", "green", "cup", "milk", "black", "coffee", "water", "sugar", "salt", "rice",
                              "bread", "honey"};
  auto text = [&] {
    std::string out = "the";
    const std::size_t n = 1 + rng() % 2;
    for (std::size_t i = 0; i < n; ++i) out += " " + rare[rng() % std::size(rare)];
    if (rng() % 4 == 0) out += " the";
    return out;
  };
  expect_superseded_corpus_matches(text, {"the tea", "salt the", "the honey the", "rice the bread", "the"}, rng);
}

// A writing handle of a plain file reads it through a mapping; every answer
// is the one the same handle gives with the mapping turned off.
TEST(TextSearchCacheTest, AMappedFileAnswersAsAnUnmappedOne) {
  TempMemory m;
  const std::string words[] = {"tea", "green", "cup", "milk", "black", "coffee", "water", "sugar"};
  std::vector<core::Fact> facts;
  for (int i = 0; i < 400; ++i) {
    std::string text;
    for (int k = 0; k <= i % 5; ++k) text += words[(i * 7 + k * 3) % std::size(words)] + " ";
    facts.push_back(doc("m" + std::to_string(i), text));
  }
  std::vector<const core::AddableDyn*> ptrs;
  for (const auto& f : facts) ptrs.push_back(&f);
  ASSERT_TRUE(add_batch_inner(m.store(), ptrs).has_value());
  auto mapped = [&]() { return m.store().db().query("PRAGMA mmap_size", {})->front().integer(0).value_or(-1); };
  ASSERT_GT(mapped(), 0);
  const std::int64_t ns = shared_ns(m);
  auto answers = [&]() {
    m.store().posting_cache().reset();
    std::vector<std::vector<std::int64_t>> out;
    for (const std::string q : {"tea", "sugar milk", "green tea cup", "black coffee cup milk water", "absent"}) {
      for (std::size_t limit : {1U, 10U, 500U}) {
        auto got = search_text_inner(m.store(), std::vector<std::int64_t>{ns}, q, limit, false);
        EXPECT_TRUE(got.has_value()) << got.error().to_string();
        out.push_back(got.value_or(std::vector<std::int64_t>{}));
      }
    }
    return out;
  };
  const auto through_mapping = answers();
  ASSERT_TRUE(m.store().db().query("PRAGMA mmap_size=0", {}).has_value());
  ASSERT_EQ(mapped(), 0);
  EXPECT_EQ(answers(), through_mapping);
}

TEST(TextSearchCacheTest, AddsAreCaughtUpWithoutReadingTheListsAgain) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), doc("a", "green tea")).has_value());
  const std::vector<std::int64_t> ns{shared_ns(m)};
  ASSERT_TRUE(search_text_inner(m.store(), ns, "tea", 5, false).has_value());
  ASSERT_TRUE(search_text_inner(m.store(), ns, "coffee", 5, false).has_value());
  ASSERT_EQ(m.store().posting_cache()->lists(), 2U);

  ASSERT_TRUE(add(m.store(), doc("b", "black coffee")).has_value());
  auto coffee = search_text_inner(m.store(), ns, "coffee", 5, false);
  ASSERT_TRUE(coffee.has_value());
  EXPECT_EQ(*coffee, reference(m, "coffee", 5, false));
  EXPECT_EQ(coffee->size(), 1U);
  // Both lists were kept and advanced; a dropped cache would hold one.
  EXPECT_EQ(m.store().posting_cache()->lists(), 2U);
  EXPECT_EQ(*search_text_inner(m.store(), ns, "tea", 5, false), reference(m, "tea", 5, false));
}

// More adds between two searches than the lists are caught up over: the
// lists are read again, but the lengths the open read keep following the
// adds, so the handle never falls back to looking each posting's length up.
TEST(TextSearchCacheTest, LengthsFollowABurstOfAddsTooLongToCatchTheListsUp) {
  TempMemory m;
  const std::string words[] = {"green", "tea", "black", "coffee", "cup", "milk", "a", "of"};
  std::mt19937 rng(11);
  auto text = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += (i ? " " : "") + words[rng() % std::size(words)];
    return t;
  };
  std::vector<core::Fact> first;
  for (int i = 0; i < 20; ++i) first.push_back(doc("first" + std::to_string(i), text(1 + i % 7)));
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : first) batch.push_back(&f);
  ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
  m.reopen({});
  expect_matches_reference(m, "after the open");
  ASSERT_NE(m.store().posting_cache()->lengths(), nullptr);

  for (std::size_t burst : {5000U, 3U, 4100U}) {
    std::vector<core::Fact> more;
    for (std::size_t i = 0; i < burst; ++i) {
      more.push_back(doc("burst" + std::to_string(burst) + "-" + std::to_string(i), text(1 + i % 9)));
    }
    batch.clear();
    for (const auto& f : more) batch.push_back(&f);
    ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
    expect_matches_reference(m, "after " + std::to_string(burst) + " adds");
    const HeldLengths* held = m.store().posting_cache()->lengths();
    ASSERT_NE(held, nullptr) << burst;
    std::vector<std::int64_t> table(held->size(), PostingCache::kNoDoc);
    auto rows = m.store().db().query("SELECT seq, len FROM fts_doc", {});
    ASSERT_TRUE(rows.has_value());
    for (const Row& r : *rows) {
      ASSERT_LT(static_cast<std::size_t>(*r.integer(0)), table.size());
      table[static_cast<std::size_t>(*r.integer(0))] = PostingCache::held_length(r.integer(1));
    }
    EXPECT_EQ(held->by_seq(), table) << burst;
  }
}

TEST(TextSearchCacheTest, SeveralNamespacesAnswerAsTheTablesDo) {
  TempMemory m;
  const char* names[] = {"n1", "n2", "n3"};
  const std::string texts[] = {"red apple pie", "green apple", "apple apple tart", "pie crust", "green tart"};
  for (std::size_t i = 0; i < 9; ++i) {
    const core::Fact f = doc("g" + std::to_string(i), texts[i % std::size(texts)]).namespace_(names[i % 3]);
    ASSERT_TRUE(add(m.store(), f).has_value());
  }
  auto id = [&](const char* n) { return m.store().term_lookup(n)->value(); };
  const std::vector<std::vector<std::int64_t>> scopes = {
      {id("n1"), id("n2")}, {id("n2"), id("n1")}, {id("n1")}, {id("n1"), id("n2"), id("n3")}};
  auto check = [&](const std::string& step) {
    for (const auto& ns : scopes) {
      for (const char* q : {"apple pie", "green tart tart", "crust"}) {
        for (int pass = 0; pass < 2; ++pass) {
          auto got = search_text_inner(m.store(), ns, q, 4, false);
          ASSERT_TRUE(got.has_value()) << got.error().to_string();
          EXPECT_EQ(*got, reference(m, ns, q, 4, false)) << step << ": " << q << " over " << seq_csv(ns);
        }
      }
    }
  };
  check("first adds");
  const core::Fact late = doc("late", "apple pie pie").namespace_("n2");
  ASSERT_TRUE(add(m.store(), late).has_value());
  check("an add in one of the namespaces");
}

TEST(TextSearchCacheTest, ACommitOfAnotherConnectionIsSeen) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), doc("old", "cat")).has_value());
  ASSERT_TRUE(add(m.store(), doc("new", "cat")).has_value());
  const std::vector<std::int64_t> ns{shared_ns(m)};
  const std::int64_t old_seq = m.scalar("SELECT MIN(seq) FROM fts_doc");
  const std::int64_t new_seq = m.scalar("SELECT MAX(seq) FROM fts_doc");
  auto before = search_text_inner(m.store(), ns, "cat", 5, false);
  ASSERT_TRUE(before.has_value());
  EXPECT_THAT(*before, ElementsAre(new_seq, old_seq));  // a tie goes to the newer grain

  // The handle's counters do not move; only the engine knows of the commit.
  auto other = EmbeddedDb::open(m.path(), std::nullopt);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  ASSERT_TRUE((*other)->execute("UPDATE fts_post SET tf = 3 WHERE seq = ?1", {pi(old_seq)}).has_value());
  auto after = search_text_inner(m.store(), ns, "cat", 5, false);
  ASSERT_TRUE(after.has_value());
  EXPECT_THAT(*after, ElementsAre(old_seq, new_seq));
}

TEST(TextSearchCacheTest, AFailedStatementKeepsNothing) {
  TempMemory m;
  ASSERT_TRUE(count_docs_when_needed(m.store()));
  ASSERT_TRUE(add(m.store(), doc("a", "green tea")).has_value());
  ASSERT_TRUE(add(m.store(), doc("b", "black tea")).has_value());
  const std::vector<std::int64_t> ns{shared_ns(m)};
  // The stamp, the catch-up of the lengths read before them over the two adds
  // (four statements), then one statement per term: the second term fails.
  m.plan().arm_statement(7);
  auto failed = search_text_inner(m.store(), ns, "green tea", 5, false);
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(m.store().posting_cache(), nullptr);
  EXPECT_EQ(m.store().posting_cache()->lists(), 0U);
  m.plan().disarm();
  auto ok = search_text_inner(m.store(), ns, "green tea", 5, false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, reference(m, "green tea", 5, false));
  EXPECT_EQ(m.store().posting_cache()->lists(), 2U);
}


TEST(TextSearchCacheTest, LengthsReadAtOpenAnswerAsTheDocumentTableDoes) {
  TempMemory m;
  const std::string texts[] = {"green tea", "black tea cup", "a cup of tea", "black coffee", "green tea tea",
                               "coffee cup", "tea", "a green cup", "milk tea"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    ASSERT_TRUE(add(m.store(), doc("d" + std::to_string(i), texts[i])));
  }
  // Rows the join treats apart: a length below 1 (raised to 1), a NULL
  // length and a posting without its document (both left out).
  const std::int64_t first = m.scalar("SELECT MIN(seq) FROM fts_doc");
  ASSERT_TRUE(m.store().db().execute("UPDATE fts_doc SET len = 0 WHERE seq = ?1", {pi(first)}));
  ASSERT_TRUE(m.store().db().execute("UPDATE fts_doc SET len = NULL WHERE seq = ?1", {pi(first + 1)}));
  ASSERT_TRUE(m.store().db().execute("DELETE FROM fts_doc WHERE seq = ?1", {pi(first + 2)}));
  // Values past 32 bits, which a posting holds as the nearest 32-bit value
  // on every road (cut to their low bits, they would read 1 and 3).
  ASSERT_TRUE(m.store().db().execute("UPDATE fts_post SET tf = 4294967297 WHERE seq = ?1", {pi(first + 5)}));
  ASSERT_TRUE(m.store().db().execute("UPDATE fts_doc SET len = 4294967299 WHERE seq = ?1", {pi(first + 6)}));

  for (bool read_only : {false, true}) {
    KelnoOptions options;
    options.read_only = read_only;
    m.reopen(options);
    EXPECT_EQ(m.store().posting_cache(), nullptr) << "the open reads no lengths";
    ASSERT_TRUE(count_docs_when_needed(m.store()));
    ASSERT_NE(m.store().posting_cache(), nullptr);
    ASSERT_NE(m.store().posting_cache()->lengths(), nullptr) << "the first count holds the lengths";
    expect_matches_reference(m, read_only ? "read-only open" : "open");
    EXPECT_NE(m.store().posting_cache()->lengths(), nullptr);
  }

  // Another connection changes a length: the commit moves the stamp, the
  // lengths go with the lists, and once enough postings have been joined
  // they are read again, the changed one with them.
  auto other = EmbeddedDb::open(m.path(), std::nullopt);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  ASSERT_TRUE((*other)->execute("UPDATE fts_doc SET len = 40 WHERE seq = ?1", {pi(first + 3)}));
  // A length past what two bytes hold is kept aside, as it is.
  ASSERT_TRUE((*other)->execute("UPDATE fts_doc SET len = 70000 WHERE seq = ?1", {pi(first + 4)}));
  ASSERT_TRUE(search_text_inner(m.store(), std::vector<std::int64_t>{shared_ns(m)}, "milk", 5, false));
  EXPECT_EQ(m.store().posting_cache()->lengths(), nullptr) << "dropped with the commit";
  expect_matches_reference(m, "after another connection's commit");
  const HeldLengths* held = m.store().posting_cache()->lengths();
  ASSERT_NE(held, nullptr) << "read again";
  ASSERT_GT(held->size(), static_cast<std::size_t>(first + 3));
  EXPECT_EQ(held->at(first + 3), 40);
  EXPECT_EQ(held->at(first + 4), 70000);
  EXPECT_EQ(held->at(first + 1), PostingCache::kNoDoc);
  expect_matches_reference(m, "with the lengths read again");
}



// The first count takes the text statistics from the rows it reads the
// lengths from: whatever the stored lengths hold, the counters must be what the
// engine's own COUNT and SUM say (a REAL sums to a REAL, which reads as 0).
TEST(TextSearchCacheTest, StatisticsReadWithTheLengthsMatchTheEnginesSums) {
  struct Case {
    const char* name;
    const char* update;  // applied to the first document's length
  };
  const Case cases[] = {
      {"plain", nullptr},
      {"NULL length", "UPDATE fts_doc SET len = NULL WHERE seq = ?1"},
      {"negative length", "UPDATE fts_doc SET len = -7 WHERE seq = ?1"},
      {"REAL length", "UPDATE fts_doc SET len = 2.5 WHERE seq = ?1"},
      {"text length", "UPDATE fts_doc SET len = 'x' WHERE seq = ?1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempMemory m;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(add(m.store(), doc("d" + std::to_string(i), "green tea cup " + std::to_string(i))).has_value());
    }
    if (c.update != nullptr) {
      ASSERT_TRUE(m.store().db().execute(c.update, {pi(m.scalar("SELECT MIN(seq) FROM fts_doc"))}));
    }
    for (bool read_only : {false, true}) {
      KelnoOptions options;
      options.read_only = read_only;
      m.reopen(options);
      ASSERT_TRUE(count_docs_when_needed(m.store()));
      auto sums = m.store().db().query("SELECT COUNT(*), COALESCE(SUM(len), 0) FROM fts_doc", {});
      ASSERT_TRUE(sums.has_value());
      EXPECT_EQ(m.store().counters().doc_count, sums->front().integer(0).value_or(-1));
      EXPECT_EQ(m.store().counters().total_doc_len, sums->front().integer(1).value_or(0));
      ASSERT_NE(m.store().posting_cache(), nullptr);
      EXPECT_NE(m.store().posting_cache()->lengths(), nullptr);
    }
  }
}

// Enough posting rows for the first read of a list to go by rowid ranges,
// side by side: the answers must be those of the plain statement, with and
// without the lengths read at open, on a writing and a read-only handle.
TEST(TextSearchCacheTest, ListsReadByRangesAnswerAsThePlainStatement) {
  TempMemory m;
  std::mt19937 rng(11);
  // Word i drawn with weight 1 / (i + 1): a few lists hold most documents.
  std::vector<double> weights;
  for (int i = 0; i < 300; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  std::vector<core::Fact> facts;
  for (int d = 0; d < 16000; ++d) {
    std::string text;
    for (int i = 0; i < 11; ++i) text += "w" + std::to_string(word(rng)) + " ";
    facts.push_back(doc("d" + std::to_string(d), text));
  }
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
  ASSERT_GT(m.count("fts_post"), 2 * 65536) << "the fixture must be large enough to split";
  const std::string queries[] = {"w0", "w1 w2", "w0 w0 w7", "w40 w299", "w3 nothing", "w150"};

  // A copy of the file, opened without the fault wrapper (which never reads
  // split), beside the plain answers of the original.
  const std::string copy = m.path() + ".copy.db";
  testing::copy_memory_file(m.path(), copy);
  const std::vector<std::int64_t> ns{shared_ns(m)};
  std::map<std::pair<std::string, std::size_t>, std::vector<std::int64_t>> want;
  for (const std::string& q : queries) {
    for (std::size_t limit : {1U, 10U, 500U}) want[{q, limit}] = reference(m, q, limit, false);
  }
  for (bool read_only : {false, true}) {
    KelnoOptions options;
    options.read_only = read_only;
    auto opened = open_internal(copy, options, TelemetryMode::Off);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    Kelno& store = **opened;
    ASSERT_TRUE(count_docs_when_needed(store));
    auto* engine = dynamic_cast<EmbeddedDb*>(&store.db());
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(store.posting_cache(), nullptr);
    const std::vector<std::int64_t> lengths = store.posting_cache()->lengths()->by_seq();
    const IndexStamp stamp = *store.posting_cache()->stamp();
    for (bool with_lengths : {true, false}) {
      for (bool split : {true, false}) {
        engine->set_split_reads(split);
        // Every list read afresh, the lengths held or, marked as sought,
        // joined by every statement.
        store.posting_cache() = std::make_shared<PostingCache>();
        if (with_lengths) {
          store.posting_cache()->hold_lengths(stamp, lengths);
        } else {
          store.posting_cache()->sync(stamp);
          store.posting_cache()->mark_lengths_sought();
        }
        for (const std::string& q : queries) {
          for (std::size_t limit : {1U, 10U, 500U}) {
            auto got = search_text_inner(store, ns, q, limit, false);
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            EXPECT_EQ(*got, (want[{q, limit}]))
                << q << " limit " << limit << (read_only ? " read-only" : "") << (with_lengths ? " lengths" : "")
                << (split ? " split" : "");
          }
        }
        EXPECT_EQ(store.posting_cache()->lengths() != nullptr, with_lengths);
      }
    }
  }
}

}  // namespace
}  // namespace kelno::store
