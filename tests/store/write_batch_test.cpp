// The batched write: rows written several per statement, dictionary rows
// stored by the write's own transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "store/write/add_batch.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/grain_prep.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;

// Every row of a table with its rowid, as text, in rowid order; a table
// keyed without a rowid (the latest-entity table) in the order of its key.
std::vector<std::string> dump(TempMemory& m, const std::string& table, const std::string& columns) {
  const std::string order = table == "entity_latest" ? "ns, s, p" : "rowid";
  auto rows = m.store().db().query("SELECT " + order + ", " + columns + " FROM " + table + " ORDER BY " + order, {});
  EXPECT_TRUE(rows.has_value());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const Row& row : *rows) {
    std::string line;
    for (const SqlValue& v : row.values) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
              line += "NULL";
            } else if constexpr (std::is_same_v<T, std::string>) {
              line += "'" + x + "'";
            } else if constexpr (std::is_same_v<T, Bytes>) {
              line += "x" + std::to_string(x.size()) + ":" + std::string(x.begin(), x.end());
            } else {
              line += std::to_string(x);
            }
          },
          v);
      line += '|';
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Every stored row but the clock values, which depend on when a write ran.
std::map<std::string, std::vector<std::string>> dump_store(TempMemory& m) {
  const std::vector<std::pair<std::string, std::string>> tables = {
      {"terms", "*"},         {"fts_vocab", "*"},  {"grains", "*"},          {"fts_post", "*"},
      {"fts_doc", "*"},       {"triples", "*"},    {"osp", "*"},             {"entity_latest", "*"},
      {"heads", "*"},         {"thread_idx", "*"}, {"run_idx", "*"},         {"prov_idx", "*"},
      {"corpus_idx", "*"},    {"ns_reg", "*"},     {"oplog", "op_seq, op, hash, ns"},
  };
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [table, columns] : tables) out[table] = dump(m, table, columns);
  return out;
}

// Stores `facts` in batches of `per_batch` (1: one add at a time), and
// returns their addresses.
std::vector<core::Hash> store_in_batches(TempMemory& m, std::span<const core::Fact> facts, std::size_t per_batch) {
  std::vector<core::Hash> out;
  for (std::size_t begin = 0; begin < facts.size(); begin += per_batch) {
    std::vector<const core::AddableDyn*> batch;
    for (std::size_t i = begin; i < std::min(facts.size(), begin + per_batch); ++i) batch.push_back(&facts[i]);
    auto added = add_batch_inner(m.store(), batch);
    EXPECT_TRUE(added.has_value()) << added.error().to_string();
    if (added) out.insert(out.end(), added->begin(), added->end());
  }
  return out;
}

// A batch no larger than one slice is written whole; the tests above hold
// it to one add at a time, and a batch of several slices is held to it, as
// a thousand adds with a sync each would make a slow test.
constexpr std::size_t kOneSlice = 256;

// Adds `facts` to `single` one at a time (or in batches of `per_batch`)
// and to `batched` as one batch, and expects the same addresses and the
// same rows in every table.
void expect_batch_matches_one_at_a_time(TempMemory& single, TempMemory& batched, const std::vector<core::Fact>& facts,
                                        std::size_t per_batch = 1) {
  const std::vector<core::Hash> expected_hashes = store_in_batches(single, facts, per_batch);
  std::vector<const core::AddableDyn*> batch;
  for (const core::Fact& f : facts) batch.push_back(&f);
  auto added = add_batch_inner(batched.store(), batch);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(*added, expected_hashes);
  const auto expected = dump_store(single);
  const auto got = dump_store(batched);
  for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
  EXPECT_EQ(batched.store().counters().doc_count, single.store().counters().doc_count);
  EXPECT_EQ(batched.store().counters().total_doc_len, single.store().counters().total_doc_len);
}

// Forty grains (more than one multi-row statement holds), with a text of
// more distinct tokens than one posting statement holds, repeated keys
// (the later head replaces the earlier within the batch), entity triples,
// links, sessions, runs and provenance.
std::vector<core::Fact> varied_facts() {
  std::string long_text;
  for (int i = 0; i < 45; ++i) long_text += "word" + std::to_string(i) + " ";
  std::vector<core::Fact> out;
  for (int i = 0; i < 40; ++i) {
    const std::string subject = "user" + std::to_string(i % 7);
    const std::string relation = i % 3 == 0 ? "knows" : "likes";
    core::Fact f = fact(subject, relation, (i % 5 == 0 ? long_text : "item ") + std::to_string(i),
                        1700000000000 + i);
    if (i % 4 == 0) f.common().extra_fields["session_id"] = "session-" + std::to_string(i % 8);
    if (i % 6 == 0) f.common().extra_fields["run_id"] = "run-" + std::to_string(i % 12);
    if (i % 9 == 0) f.common().derived_from = std::string(64, static_cast<char>('a' + i % 6));
    if (i % 10 == 0) f.common().related_to.push_back({std::string(64, 'c'), "cites", std::nullopt});
    out.push_back(std::move(f));
  }
  return out;
}

TEST(WriteBatchTest, BatchStoresExactlyTheRowsOfOneAddAtATime) {
  const std::vector<core::Fact> facts = varied_facts();
  TempMemory single;
  for (const core::Fact& f : facts) ASSERT_TRUE(add(single.store(), f).has_value());
  TempMemory batched;
  std::vector<const core::AddableDyn*> batch;
  for (const core::Fact& f : facts) batch.push_back(&f);
  auto added = add_batch_inner(batched.store(), batch);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();

  const auto expected = dump_store(single);
  const auto got = dump_store(batched);
  for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
  EXPECT_EQ(batched.count("grains"), 40);
  EXPECT_GT(batched.count("fts_post"), 45);
  for (const char* table : {"osp", "thread_idx", "run_idx", "prov_idx"}) EXPECT_GT(batched.count(table), 0) << table;
  EXPECT_EQ(batched.count("heads"), 14);  // 7 subjects × 2 relations
  EXPECT_EQ(batched.store().counters().doc_count, single.store().counters().doc_count);
  EXPECT_EQ(batched.store().counters().total_doc_len, single.store().counters().total_doc_len);
}

// A batch over a memory that already holds heads: some keys replace stored
// heads (one of them the newest row of the table), some subjects are new,
// some keys repeat within the batch; grains already stored or repeated are
// skipped. More grains than one address lookup and one row slice take.
TEST(WriteBatchTest, BatchOverStoredGrainsStoresExactlyTheRowsOfOneAddAtATime) {
  std::vector<core::Fact> before;
  for (int i = 0; i < 6; ++i) before.push_back(fact("old" + std::to_string(i), "likes", "v" + std::to_string(i)));
  std::vector<core::Fact> facts;
  for (int i = 0; i < 600; ++i) {
    const std::string subject = i % 3 == 0 ? "old" + std::to_string(5 - i % 6) : "new" + std::to_string(i % 250);
    facts.push_back(fact(subject, i % 2 == 0 ? "likes" : "knows", "x" + std::to_string(i), 1700000000000 + i));
    if (i % 97 == 0) facts.push_back(before[static_cast<std::size_t>(i) % before.size()]);
    if (i % 89 == 0) facts.push_back(facts[static_cast<std::size_t>(i) / 2]);
  }
  TempMemory single;
  TempMemory batched;
  for (const core::Fact& f : before) {
    ASSERT_TRUE(add(single.store(), f).has_value());
    ASSERT_TRUE(add(batched.store(), f).has_value());
  }
  expect_batch_matches_one_at_a_time(single, batched, facts);
  EXPECT_EQ(batched.count("grains"), 606);
}

// Grains before one that cannot be serialized are prepared as one add at a
// time would have prepared them (their dictionary rows stay); none is stored.
// A grain that cannot be serialized fails the batch: nothing is stored, and
// only the grains before it have interned their names, whether it sits in
// the first few hundred grains or in a later run of them (taken in turn
// beside the serializing of the rest).
TEST(WriteBatchTest, ASerializationFailureStoresNoGrain) {
  struct Case {
    int grains;
    int bad;
  };
  for (const Case c : {Case{300, 280}, Case{1300, 700}}) {
    SCOPED_TRACE(std::to_string(c.grains) + " grains, grain " + std::to_string(c.bad) + " unserializable");
    TempMemory m;
    std::vector<core::Fact> facts;
    for (int i = 0; i < c.grains; ++i) facts.push_back(fact("s" + std::to_string(i), "r", "o" + std::to_string(i)));
    facts[static_cast<std::size_t>(c.bad)] = fact("bad", "r", std::string("\xff\xfe"));
    std::vector<const core::AddableDyn*> batch;
    for (const core::Fact& f : facts) batch.push_back(&f);
    ASSERT_FALSE(add_batch_inner(m.store(), batch).has_value());
    EXPECT_EQ(m.count("grains"), 0);
    const std::string before = "'s" + std::to_string(c.bad - 1) + "'";
    const std::string after = "'s" + std::to_string(c.bad + 1) + "', 'o" + std::to_string(c.grains - 1) + "'";
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('s0', 's256', " + before + ")"), 3);
    EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('bad', " + after + ")"), 0);
  }
}

// What the caller built the grains from is released once, while the
// commit runs: for a batch written whole or in slices, and not at all when
// the batch is refused before it writes or has nothing new to write.
TEST(WriteBatchTest, TheCallersInputIsReleasedOnceByTheCommit) {
  struct Case {
    const char* name;
    std::size_t grains;
    std::size_t refused;
    bool stored_before;
    int releases;
  };
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  for (const Case c : {Case{"whole", 40, kNone, false, 1}, Case{"in slices", 1300, kNone, false, 1},
                       Case{"refused", 1300, 900, false, 0}, Case{"all stored", 300, kNone, true, 0}}) {
    SCOPED_TRACE(c.name);
    TempMemory m;
    std::vector<core::Fact> facts;
    for (std::size_t i = 0; i < c.grains; ++i) {
      facts.push_back(fact("s" + std::to_string(i), "r", "t" + std::to_string(i), 1700000000000 + static_cast<std::int64_t>(i)));
    }
    if (c.refused != kNone) facts[c.refused].common().namespace_ = "agent:attest";
    std::vector<const core::AddableDyn*> batch;
    for (const core::Fact& f : facts) batch.push_back(&f);
    if (c.stored_before) {
      ASSERT_TRUE(add_batch_inner(m.store(), batch).has_value());
    }
    int releases = 0;
    auto added = add_batch_inner(m.store(), batch, [&] { ++releases; });
    EXPECT_EQ(added.has_value(), c.refused == kNone);
    EXPECT_EQ(releases, c.releases);
    EXPECT_EQ(m.count("grains"), c.refused == kNone ? static_cast<std::int64_t>(c.grains) : 0);
  }
}

// A grain refused while it is prepared (a namespace the store keeps for
// itself) fails the batch as one add at a time would fail it: the grains
// before it have interned their terms, the ones after it have not.
TEST(WriteBatchTest, APreparationFailureStopsAtThatGrain) {
  TempMemory m;
  std::vector<core::Fact> facts;
  for (int i = 0; i < 300; ++i) facts.push_back(fact("s" + std::to_string(i), "r", "o" + std::to_string(i)));
  facts[150].common().namespace_ = "agent:attest";
  std::vector<const core::AddableDyn*> batch;
  for (const core::Fact& f : facts) batch.push_back(&f);
  auto added = add_batch_inner(m.store(), batch);
  ASSERT_FALSE(added.has_value());
  EXPECT_NE(added.error().to_string().find("reserved for attestations"), std::string::npos);
  EXPECT_EQ(m.count("grains"), 0);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('s0', 's149', 'o149')"), 3);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('s150', 's151', 'o299')"), 0);
}

// A large batch (decoded beside its preparation) with one grain refused:
// the dictionary and vocabulary rows are those of one add at a time up to
// that grain, and the tokens the failed write created keep their ids, so
// the writes after it store exactly the one-at-a-time rows (seqs included:
// the failed write hands its numbers back). The refused grain sits in the
// first or a later slice of a batch prepared beside its writes, too.
TEST(WriteBatchTest, ARefusedGrainLeavesTheVocabularyOfOneAddAtATime) {
  struct Case {
    std::size_t grains;
    std::size_t refused;
  };
  for (const Case c : {Case{300, 150}, Case{1500, 40}, Case{1500, 1100}}) {
    SCOPED_TRACE(std::to_string(c.grains) + " grains, refused " + std::to_string(c.refused));
    std::vector<core::Fact> facts;
    for (std::size_t i = 0; i < c.grains; ++i) {
      // A token new at each grain, one shared with later grains, one held
      // back for the grains after the refused one.
      std::string text = "fresh" + std::to_string(i) + " shared" + std::to_string(i / 40);
      if (i > c.refused) text += " late" + std::to_string(i % 3);
      facts.push_back(fact("s" + std::to_string(i % 90), "r", text, 1700000000000 + static_cast<std::int64_t>(i)));
    }
    facts[c.refused].common().namespace_ = "agent:attest";
    std::vector<const core::AddableDyn*> batch;
    for (const core::Fact& f : facts) batch.push_back(&f);

    TempMemory single;
    TempMemory batched;
    const std::size_t per_batch = c.grains > 300 ? kOneSlice : 1;
    store_in_batches(single, std::span(facts).first(c.refused), per_batch);
    auto refused = add_batch_inner(batched.store(), batch);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().to_string().find("reserved for attestations"), std::string::npos);
    EXPECT_EQ(batched.count("grains"), 0);
    for (const char* table : {"terms", "fts_vocab"}) {
      EXPECT_EQ(dump(batched, table, "*"), dump(single, table, "*")) << table;
    }

    batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(c.refused));
    store_in_batches(single, std::span(facts).subspan(c.refused + 1), per_batch);
    auto added = add_batch_inner(batched.store(), batch);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    const auto expected = dump_store(single);
    const auto got = dump_store(batched);
    for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
    EXPECT_EQ(batched.store().counters().doc_count, single.store().counters().doc_count);
  }
}

// A batch of several slices, each prepared while the one before is written:
// keys whose fresh subject first appears in one slice and repeats in later
// ones, keys with stored heads, tokens first met in a later slice, stored
// and repeated grains, links, sessions and runs. Written twice, so the
// second batch meets the first one's heads and vocabulary.
TEST(WriteBatchTest, ABatchOfSeveralSlicesStoresExactlyTheRowsOfOneAddAtATime) {
  std::vector<core::Fact> before;
  for (int i = 0; i < 6; ++i) before.push_back(fact("old" + std::to_string(i), "likes", "v" + std::to_string(i)));
  TempMemory single;
  TempMemory batched;
  for (const core::Fact& f : before) {
    ASSERT_TRUE(add(single.store(), f).has_value());
    ASSERT_TRUE(add(batched.store(), f).has_value());
  }
  for (int round = 0; round < 2; ++round) {
    std::vector<core::Fact> facts;
    for (int i = 0; i < 1400; ++i) {
      const std::string subject =
          i % 5 == 0 ? "old" + std::to_string(i % 6) : "new" + std::to_string((i * 7) % 450 + 1000 * round);
      std::string text = "word" + std::to_string(i % 700) + " x" + std::to_string(i) + " r" + std::to_string(round);
      core::Fact f = fact(subject, i % 2 == 0 ? "likes" : "knows", text, 1700000000000 + i);
      if (i % 13 == 0) f.common().extra_fields["session_id"] = "session-" + std::to_string(i % 40);
      if (i % 17 == 0) f.common().extra_fields["run_id"] = "run-" + std::to_string(i % 30);
      if (i % 101 == 0) f.common().related_to.push_back({std::string(64, 'c'), "cites", std::nullopt});
      facts.push_back(std::move(f));
      if (i % 97 == 0) facts.push_back(before[static_cast<std::size_t>(i) % before.size()]);
      if (i % 89 == 0) facts.push_back(facts[static_cast<std::size_t>(i) / 2]);
    }
    SCOPED_TRACE("round " + std::to_string(round));
    expect_batch_matches_one_at_a_time(single, batched, facts, kOneSlice);
  }
  EXPECT_EQ(batched.count("grains"), single.count("grains"));
  EXPECT_GT(batched.count("grains"), 2800);
}

// A write that fails in the first slice of a batch prepared beside it (a
// row in the way of its fifth grain): a grain refused in a later slice is
// still what the caller hears of, as before any write, and the batch's
// numbers are handed back; without one, the failed write is reported.
// Nothing is stored either way.
TEST(WriteBatchTest, AFailedWriteOfOneSliceStoresNoGrain) {
  for (const bool refuse_later : {true, false}) {
    SCOPED_TRACE(refuse_later ? "a later grain refused" : "every grain prepared");
    std::vector<core::Fact> facts;
    for (int i = 0; i < 1300; ++i) {
      facts.push_back(fact("s" + std::to_string(i % 200), "r", "t" + std::to_string(i), 1700000000000 + i));
    }
    if (refuse_later) facts[1200].common().namespace_ = "agent:attest";
    std::vector<const core::AddableDyn*> batch;
    for (const core::Fact& f : facts) batch.push_back(&f);
    TempMemory batched;
    ASSERT_TRUE(batched.store().db().execute("INSERT INTO grains(seq, hash, blob) VALUES (5, x'00', x'00')", {}));
    auto failed = add_batch_inner(batched.store(), batch);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string().find("reserved for attestations") != std::string::npos, refuse_later)
        << failed.error().to_string();
    EXPECT_EQ(batched.count("grains"), 1);
    EXPECT_EQ(batched.count("fts_post"), 0);
    EXPECT_EQ(batched.store().counters().next_seq, refuse_later ? 1 : 1301);
    ASSERT_TRUE(batched.store().db().execute("DELETE FROM grains", {}));
    if (!refuse_later) continue;
    batch.erase(batch.begin() + 1200);
    std::vector<core::Fact> kept = facts;
    kept.erase(kept.begin() + 1200);
    TempMemory single;
    store_in_batches(single, kept, kOneSlice);
    auto added = add_batch_inner(batched.store(), batch);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    const auto expected = dump_store(single);
    const auto got = dump_store(batched);
    for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
  }
}

// A sliced batch refused midway (a grain in the engine's own namespace)
// whose names are partly stored by an earlier batch and not cached (a cache
// of one entry, or a cleared one) and repeated within it: no grain, posting
// or op of it is stored, and the batch without the refused grain then
// stores what a memory that never saw the refusal stores, each name once.
TEST(WriteBatchTest, ABatchRefusedMidwayOverUncachedNamesStoresNoGrainAndThenTheSameRows) {
  std::vector<core::Fact> earlier;
  for (int i = 0; i < 300; ++i) {
    earlier.push_back(fact("s" + std::to_string(i), "r", "t" + std::to_string(i), 1700000000000 + i));
  }
  std::vector<core::Fact> facts;
  for (int i = 0; i < 1300; ++i) {
    facts.push_back(fact("s" + std::to_string(i % 400), i % 3 ? "r" : "q", "u" + std::to_string(i % 500),
                         1700000100000 + i));
  }
  facts[1200].common().namespace_ = "agent:attest";
  std::vector<core::Fact> kept = facts;
  kept.erase(kept.begin() + 1200);
  for (const std::size_t capacity : {std::size_t{1}, TermIdCache::kDefaultCapacity}) {
    SCOPED_TRACE("a cache of " + std::to_string(capacity));
    TempMemory single;
    store_in_batches(single, earlier, earlier.size());
    store_in_batches(single, kept, kept.size());
    TempMemory batched;
    batched.store().term_ids().set_capacity(capacity);
    store_in_batches(batched, earlier, earlier.size());
    batched.store().term_ids().clear();
    const std::int64_t postings = batched.count("fts_post");
    const std::int64_t ops = batched.count("oplog");
    std::vector<const core::AddableDyn*> batch;
    for (const core::Fact& f : facts) batch.push_back(&f);
    auto failed = add_batch_inner(batched.store(), batch);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().to_string().find("reserved for attestations"), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(batched.count("grains"), 300);
    EXPECT_EQ(batched.count("fts_post"), postings);
    EXPECT_EQ(batched.count("oplog"), ops);
    batched.store().term_ids().clear();
    batch.erase(batch.begin() + 1200);
    auto added = add_batch_inner(batched.store(), batch);
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
    const auto expected = dump_store(single);
    const auto got = dump_store(batched);
    for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
  }
}

// Random texts over a small vocabulary, in several namespaces, with repeats:
// large enough that serializing and tokenizing are split over the helper
// threads, and every row must still be the one-at-a-time row, whether a
// token is new to the vocabulary or already held by it.
TEST(WriteBatchTest, RandomBatchStoresExactlyTheRowsOfOneAddAtATime) {
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  auto next = [&x](std::uint64_t bound) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % bound;
  };
  static const char* kWords[] = {"tea", "Café", "river", "ΣΟΦΙΑ", "walk", "42", "blue", "north", "don't", "x1y2"};
  std::vector<core::Fact> facts;
  for (int i = 0; i < 500; ++i) {
    std::string text;
    const std::uint64_t words = 1 + next(30);
    for (std::uint64_t w = 0; w < words; ++w) {
      text += kWords[next(std::size(kWords))];
      text += next(4) == 0 ? std::to_string(next(500)) : "";
      text += ' ';
    }
    core::Fact f = fact("subject" + std::to_string(next(120)), next(2) ? "likes" : "says", text,
                        1700000000000 + static_cast<std::int64_t>(next(1000)));
    if (next(3) == 0) f.common().namespace_ = "team" + std::to_string(next(3));
    facts.push_back(std::move(f));
    if (next(50) == 0) facts.push_back(facts[next(facts.size())]);
  }
  // Two batches, so that the second one's tokens are mostly in the
  // vocabulary already.
  const auto half = facts.begin() + static_cast<std::ptrdiff_t>(facts.size() / 2);
  TempMemory single;
  TempMemory batched;
  expect_batch_matches_one_at_a_time(single, batched, std::vector<core::Fact>(facts.begin(), half));
  expect_batch_matches_one_at_a_time(single, batched, std::vector<core::Fact>(half, facts.end()));
}

// A batch of several slices into a memory whose vocabulary its handle has
// not read (a fresh open), naming stored tokens, new ones and repeats of
// both: it stores the rows a handle holding the whole vocabulary stores
// (the same ids, new ones in the same order), and what it learns of the
// vocabulary is its own tokens, not every stored one.
TEST(WriteBatchTest, ASlicedBatchLooksUpOnlyItsOwnTokensInAnUnreadVocabulary) {
  std::vector<core::Fact> earlier;
  for (int i = 0; i < 1500; ++i) {
    earlier.push_back(fact("e" + std::to_string(i), "says", "stored" + std::to_string(i) + " common" +
                          std::to_string(i % 7) + " Caf\u00e9", 1700000000000 + i));
  }
  std::vector<core::Fact> facts;
  for (int i = 0; i < 1300; ++i) {
    std::string text = "stored" + std::to_string((i * 7) % 300) + " fresh" + std::to_string(i % 600) + " common" +
                       std::to_string(i % 3) + " fresh" + std::to_string(i % 600);
    if (i % 5 == 0) text += " caf\u00c9 \u03a3\u039f\u03a6\u0399\u0391 stored" + std::to_string(1499 - i % 40);
    facts.push_back(fact("s" + std::to_string(i % 450), "says", text, 1700000100000 + i));
  }
  TempMemory whole;
  TempMemory looked_up;
  for (TempMemory* m : {&whole, &looked_up}) {
    store_in_batches(*m, earlier, earlier.size());
    m->reopen();
  }
  const std::int64_t stored_tokens = looked_up.count("fts_vocab");
  ASSERT_TRUE(load_vocabulary(whole.store()));
  store_in_batches(whole, facts, facts.size());
  store_in_batches(looked_up, facts, facts.size());
  const auto expected = dump_store(whole);
  const auto got = dump_store(looked_up);
  for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
  const std::int64_t batch_tokens =
      looked_up.scalar("SELECT COUNT(DISTINCT term) FROM fts_post WHERE seq > ?1", {pi(1500)});
  EXPECT_GT(looked_up.count("fts_vocab"), stored_tokens);
  EXPECT_EQ(static_cast<std::int64_t>(looked_up.store().fts_vocab_ids().size()), batch_tokens);
  EXPECT_LT(batch_tokens, stored_tokens);
}

TEST(WriteBatchTest, AnAddIsOneTransactionWithItsDictionaryRows) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), fact("alice", "likes", "green tea")).has_value());
  EXPECT_EQ(m.plan().begins, 1U);
  // Stored, not only cached: a reopened handle reads them from the file.
  m.reopen();
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('alice', 'likes', 'green tea', 'shared')"), 4);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM fts_vocab WHERE term IN ('alice', 'likes', 'green', 'tea')"), 4);

  const core::Fact bob = fact("bob", "likes", "tea");
  auto novel = add_dyn_if_novel(m.store(), bob);
  ASSERT_TRUE(novel.has_value()) << novel.error().to_string();
  auto superseding = fact("bob", "likes", "black tea");
  ASSERT_TRUE(supersede(m.store(), novel->first, superseding).has_value());
  EXPECT_EQ(m.plan().begins, 2U);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('bob', 'black tea')"), 2);
}

TEST(WriteBatchTest, VocabularyIdsContinueTheStoredOnesAfterReopen) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), fact("alice", "likes", "green tea")).has_value());
  const std::int64_t tea = m.scalar("SELECT id FROM fts_vocab WHERE term = 'tea'");
  m.reopen();
  ASSERT_TRUE(add(m.store(), fact("bob", "drinks", "tea")).has_value());
  EXPECT_EQ(m.scalar("SELECT id FROM fts_vocab WHERE term = 'tea'"), tea);
  // New tokens take the next ids, without gaps, in token order.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM fts_vocab"), 6);
  EXPECT_EQ(m.scalar("SELECT MAX(id) FROM fts_vocab"), 6);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM fts_post p JOIN fts_vocab v ON v.id = p.term WHERE v.term = 'tea'"), 2);
}

// A reopened handle looks its first vocabulary misses up one by one and
// reads the vocabulary whole only once they add up; the ids it gives, and
// every row, must be those of a handle that had the whole vocabulary all
// along. Misses here outnumber the look-ups allowed, and a batch of
// several slices (which reads the vocabulary whole first) comes between
// single adds.
TEST(WriteBatchTest, AReopenedHandleGivesTheVocabularyIdsOfOneThatNeverClosed) {
  auto facts_of = [](const std::string& tag, int first, int count) {
    std::vector<core::Fact> out;
    for (int i = first; i < first + count; ++i) {
      out.push_back(fact(tag + std::to_string(i % 37), "says",
                         "shared words " + tag + "w" + std::to_string(i) + " and w" + std::to_string(i % 50),
                         1700000000000 + i));
    }
    return out;
  };
  const std::vector<core::Fact> seed = facts_of("seed", 0, 400);
  const std::vector<core::Fact> singles = facts_of("single", 0, 40);
  const std::vector<core::Fact> sliced = facts_of("sliced", 0, 2 * kOneSlice + 300);
  const std::vector<core::Fact> after = facts_of("after", 0, 5);

  TempMemory whole;
  TempMemory reopened;
  for (TempMemory* m : {&whole, &reopened}) store_in_batches(*m, seed, seed.size());
  reopened.reopen();
  for (TempMemory* m : {&whole, &reopened}) {
    store_in_batches(*m, singles, 1);
    store_in_batches(*m, sliced, sliced.size());
    store_in_batches(*m, after, 1);
  }
  const auto expected = dump_store(whole);
  const auto got = dump_store(reopened);
  for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
}

TEST(WriteBatchTest, DictionaryRowsOfAFailedWriteStay) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), fact("seed", "r", "0")).has_value());
  // A write of the same shape runs as many statements: fail its last one.
  // The dictionary rows written before it roll back with the transaction
  // and are then stored on their own.
  m.plan().arm_statement(1'000'000);
  ASSERT_TRUE(add(m.store(), fact("probe", "r", "0")).has_value());
  const std::uint64_t statements = m.plan().statements;
  m.plan().disarm();
  m.plan().arm_statement(statements);
  auto failed = add(m.store(), fact("carol", "likes", "oolong"));
  m.plan().disarm();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains"), 2);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('carol', 'likes', 'oolong')"), 3);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM fts_vocab WHERE term = 'oolong'"), 1);
  auto retried = add(m.store(), fact("carol", "likes", "oolong"));
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term = 'carol'"), 1);
}

TEST(WriteBatchTest, AFailedCommitKeepsTheStoredTermsUsable) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), fact("alice", "likes", "tea")).has_value());
  // Every commit fails: the write and the dictionary rows it then tries to
  // store on their own. Only the new entries leave the caches; "alice" and
  // "likes" stay, so the retry does not try to insert them a second time.
  m.plan().fail_commit = true;
  ASSERT_FALSE(add(m.store(), fact("alice", "likes", "coffee")).has_value());
  m.plan().disarm();
  auto retried = add(m.store(), fact("alice", "likes", "coffee"));
  ASSERT_TRUE(retried.has_value()) << retried.error().to_string();
  EXPECT_EQ(m.count("grains"), 2);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('alice', 'likes', 'coffee')"), 3);
}

}  // namespace
}  // namespace kelno::store
