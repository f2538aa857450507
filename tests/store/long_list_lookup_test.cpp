// A common word's list looked up only where the query's other words match,
// rather than read: the answers must be the plain computation's, whatever
// the query, the limit, the supersessions and the rows of the index.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/embedded_db.hpp"
#include "store/recall/posting_cache.hpp"
#include "store/recall/text_search.hpp"
#include "store/text/tokenizer.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "store_test_util.hpp"
#include "text_reference.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;
using testing::reference;

core::Fact doc(std::string name, std::string text, std::string ns = "shared") {
  core::Fact f = fact(std::move(name), "says", "x").namespace_(std::move(ns));
  f.common().embedding_text = std::move(text);
  return f;
}

// "the" in every grain and "of" in nine of ten (lists long enough to look
// up), beside short lists: "tea" in 40 grains of two texts (ties), "cup",
// "river", and "stone" in fewer grains than some limits ask for; a filler
// word varies the lengths. Another namespace holds "the tea" too.
std::vector<core::Hash> fill(TempMemory& m) {
  std::vector<core::Fact> facts;
  for (int i = 0; i < 4800; ++i) {
    std::string text = "the";
    if (i % 10 != 0) text += " of";
    if (i % 240 == 0) text = "the tea";
    if (i % 240 == 120) text = "the tea tea of the";
    if (i % 200 == 7) text += " cup";
    if (i % 400 == 13) text += " river";
    if (i == 5 || i == 77 || i == 1501) text += " stone";
    for (int f = 0; f < i % 4; ++f) text += " w" + std::to_string(i % 50);
    facts.push_back(doc("d" + std::to_string(i), text));
  }
  for (int i = 0; i < 300; ++i) facts.push_back(doc("o" + std::to_string(i), "the tea", "other"));
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  auto added = add_batch_inner(m.store(), batch);
  EXPECT_TRUE(added.has_value()) << added.error().to_string();
  return added.value_or(std::vector<core::Hash>{});
}

const std::vector<std::string> kQueries = {
    "the tea",  "tea the of", "the the tea", "the of tea cup",     "the absent", "the absent tea",
    "the stone", "the river cup", "of the stone river", "the", "tea", "the of"};

std::vector<std::int64_t> ns_of(TempMemory& m, std::initializer_list<std::string_view> names) {
  std::vector<std::int64_t> out;
  for (std::string_view n : names) out.push_back(m.store().term_lookup(n)->value());
  return out;
}

// Every query at several limits, with and without superseded grains, each
// searched with no list held (the lengths and shapes stay), against the
// plain computation.
void expect_all_match(TempMemory& m, const std::vector<std::int64_t>& ns, const std::string& step) {
  for (const std::string& q : kQueries) {
    for (std::size_t limit : {1U, 3U, 10U, 50U}) {
      for (bool all : {false, true}) {
        if (m.store().posting_cache() != nullptr) m.store().posting_cache()->drop_lists();
        auto got = search_text_inner(m.store(), ns, q, limit, all);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, reference(m, ns, q, limit, all)) << step << ": " << q << " limit " << limit
                                                          << (all ? " all" : "");
      }
    }
  }
}

// Whether a search of the words looked the lists of `common` (words
// separated by spaces) up: the lists it reads whole are held after it.
bool looked_up(TempMemory& m, std::int64_t ns, const std::string& common, const std::string& rare) {
  m.store().posting_cache()->drop_lists();
  EXPECT_TRUE(search_text_inner(m.store(), std::vector<std::int64_t>{ns}, common + " " + rare, 3, false));
  const std::string key = std::to_string(ns);
  for (const std::string& word : tokenize(common)) {
    if (m.store().posting_cache()->find(key, word) != nullptr) return false;
  }
  return m.store().posting_cache()->find(key, rare) != nullptr;
}

TEST(LongListLookupTest, AnswersAsTheWholeListsDo) {
  TempMemory m;
  const std::vector<core::Hash> hashes = fill(m);
  ASSERT_EQ(hashes.size(), 5100U);
  const std::vector<std::int64_t> shared = ns_of(m, {"shared"});
  // The first searches read every list whole and keep their shapes; the
  // second round looks the long ones up.
  expect_all_match(m, shared, "lists read whole");
  ASSERT_NE(m.store().posting_cache(), nullptr);
  EXPECT_TRUE(looked_up(m, shared.front(), "the", "tea"));
  // Two common words beside a rare one: both are looked up.
  EXPECT_TRUE(looked_up(m, shared.front(), "the of", "tea"));
  expect_all_match(m, shared, "long lists looked up");
  // Over two namespaces every list is read whole, as before.
  expect_all_match(m, ns_of(m, {"shared", "other"}), "two namespaces");

  // The best grains of "the tea" superseded: the current ones lie further
  // down, past what the lookups vouch for, and the lists are read whole.
  // The supersessions are adds, so the shapes follow them.
  auto top = search_text_inner(m.store(), shared, "the tea", 3, true);
  ASSERT_TRUE(top.has_value());
  for (std::int64_t seq : *top) {
    auto hash = m.store().db().query("SELECT hash FROM grains WHERE seq = ?1", {pi(seq)});
    ASSERT_TRUE(hash && !hash->empty());
    const Bytes bytes = *hash->front().blob(0);
    auto h = core::Hash::try_from_bytes(bytes);
    ASSERT_TRUE(h.has_value());
    core::Fact replacement = doc("s" + std::to_string(seq), "milk");
    ASSERT_TRUE(supersede(m.store(), *h, replacement).has_value());
  }
  EXPECT_TRUE(looked_up(m, shared.front(), "the", "river")) << "the shapes followed the adds";
  EXPECT_TRUE(looked_up(m, shared.front(), "of", "river"));
  expect_all_match(m, shared, "after supersessions");
}

// A search that looks lists up keeps new shapes as it reads the short
// lists; with the bound on shapes that low, the cache forgets every shape
// in the middle of the search, which then answers from what it had read.
TEST(LongListLookupTest, AnswersAsTheWholeListsDoWhenTheShapesAreForgottenInTheMiddleOfASearch) {
  TempMemory m;
  fill(m);
  const std::vector<std::int64_t> shared = ns_of(m, {"shared"});
  ASSERT_TRUE(search_text_inner(m.store(), shared, "the tea", 3, false).has_value());
  ASSERT_NE(m.store().posting_cache(), nullptr);
  for (std::size_t bound : {1U, 2U, 3U, 5U}) {
    m.store().posting_cache()->set_max_shapes(bound);
    expect_all_match(m, shared, "at most " + std::to_string(bound) + " shapes");
  }
}

// Postings the engine never writes, put there by another connection: a
// negative term frequency, and a grain's posting twice. The commit moves
// the stamp, the lists are read whole again, and a list out of line is
// never looked up: its unseen postings could outweigh every bound.
TEST(LongListLookupTest, AListOutOfLineIsReadWhole) {
  const char* damages[] = {
      "UPDATE fts_post SET tf = -1 WHERE rowid = (SELECT p.rowid FROM fts_post p JOIN fts_vocab v ON v.id = p.term "
      "WHERE v.term = 'the' ORDER BY p.seq LIMIT 1 OFFSET 2)",
      "INSERT INTO fts_post(term, seq, ns, tf) SELECT term, seq, ns, tf FROM fts_post WHERE rowid = (SELECT p.rowid "
      "FROM fts_post p JOIN fts_vocab v ON v.id = p.term WHERE v.term = 'the' ORDER BY p.seq LIMIT 1 OFFSET 4)"};
  for (const char* damage : damages) {
    TempMemory m;
    fill(m);
    const std::vector<std::int64_t> shared = ns_of(m, {"shared"});
    expect_all_match(m, shared, "before");
    EXPECT_TRUE(looked_up(m, shared.front(), "the", "tea"));
    auto other = EmbeddedDb::open(m.path(), std::nullopt);
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    ASSERT_TRUE((*other)->execute(damage, {}).has_value()) << damage;
    expect_all_match(m, shared, damage);
    EXPECT_FALSE(looked_up(m, shared.front(), "the", "tea")) << damage;
    expect_all_match(m, shared, std::string(damage) + ", again");
  }
}


// A common word that most grains hold once and a few hold several times:
// a candidate is looked up only where the word could lift it among the
// first, and the few where it is repeated could lift it by more. "cup"
// grains of many lengths hold "the" up to five times, so which of them
// rank first turns on those repeats.
TEST(LongListLookupTest, GrainsThatRepeatTheCommonWordAreLookedUpWhereTheyCouldRankFirst) {
  TempMemory m;
  std::vector<core::Fact> facts;
  for (int i = 0; i < 9000; ++i) {
    std::string text = i % 3 != 0 ? "the w" + std::to_string(i % 40) : "v" + std::to_string(i % 40);
    facts.push_back(doc("d" + std::to_string(i), text));
  }
  for (int j = 0; j < 120; ++j) {
    std::string text = "cup";
    for (int t = 0; t < j % 6; ++t) text += " the";
    for (int f = 0; f < (j / 6) % 7; ++f) text += " f" + std::to_string(f);
    if (j % 11 == 0) text += " cup";
    facts.push_back(doc("c" + std::to_string(j), text));
  }
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
  const std::vector<std::int64_t> shared = ns_of(m, {"shared"});
  for (const char* q : {"the cup", "cup the the", "the f3 cup", "cup"}) {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t limit : {1U, 2U, 3U, 5U, 10U, 30U}) {
        if (m.store().posting_cache() != nullptr) m.store().posting_cache()->drop_lists();
        auto got = search_text_inner(m.store(), shared, q, limit, false);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(*got, reference(m, shared, q, limit, false)) << q << " limit " << limit << " round " << round;
      }
    }
  }
  EXPECT_TRUE(looked_up(m, shared.front(), "the", "cup"));
}

}  // namespace
}  // namespace kelno::store
