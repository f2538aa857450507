// The batched write: rows written several per statement, dictionary rows
// stored by the write's own transaction.
#include <gtest/gtest.h>

#include <map>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "store/write/add_batch.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;

// Every row of a table with its rowid, as text, in rowid order.
std::vector<std::string> dump(TempMemory& m, const std::string& table, const std::string& columns) {
  auto rows = m.store().db().query("SELECT rowid, " + columns + " FROM " + table + " ORDER BY rowid", {});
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

// Adds `facts` to `single` one at a time and to `batched` as one batch, and
// expects the same addresses and the same rows in every table.
void expect_batch_matches_one_at_a_time(TempMemory& single, TempMemory& batched, const std::vector<core::Fact>& facts) {
  std::vector<core::Hash> expected_hashes;
  for (const core::Fact& f : facts) {
    auto h = add(single.store(), f);
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    expected_hashes.push_back(*h);
  }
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
TEST(WriteBatchTest, ASerializationFailureStoresNoGrain) {
  TempMemory m;
  std::vector<core::Fact> facts;
  for (int i = 0; i < 300; ++i) facts.push_back(fact("s" + std::to_string(i), "r", "o" + std::to_string(i)));
  facts[280] = fact("bad", "r", std::string("\xff\xfe"));
  std::vector<const core::AddableDyn*> batch;
  for (const core::Fact& f : facts) batch.push_back(&f);
  ASSERT_FALSE(add_batch_inner(m.store(), batch).has_value());
  EXPECT_EQ(m.count("grains"), 0);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('s0', 's256', 's279')"), 3);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM terms WHERE term IN ('bad', 's281')"), 0);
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

// A large batch (decoded beside its preparation) whose middle grain is
// refused: the dictionary and vocabulary rows are those of one add at a
// time up to that grain, and the tokens the failed write created keep their
// ids, so the writes after it store exactly the one-at-a-time rows.
TEST(WriteBatchTest, ARefusedGrainLeavesTheVocabularyOfOneAddAtATime) {
  std::vector<core::Fact> facts;
  for (int i = 0; i < 300; ++i) {
    // A token new at each grain, one shared with later grains, one held back
    // for the grains after the refused one.
    std::string text = "fresh" + std::to_string(i) + " shared" + std::to_string(i / 40);
    if (i > 150) text += " late" + std::to_string(i % 3);
    facts.push_back(fact("s" + std::to_string(i % 90), "r", text, 1700000000000 + i));
  }
  facts[150].common().namespace_ = "agent:attest";
  std::vector<const core::AddableDyn*> batch;
  for (const core::Fact& f : facts) batch.push_back(&f);

  TempMemory single;
  TempMemory batched;
  for (std::size_t i = 0; i < 150; ++i) ASSERT_TRUE(add(single.store(), facts[i]).has_value());
  auto refused = add_batch_inner(batched.store(), batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(batched.count("grains"), 0);
  for (const char* table : {"terms", "fts_vocab"}) {
    EXPECT_EQ(dump(batched, table, "*"), dump(single, table, "*")) << table;
  }

  batch.erase(batch.begin() + 150);
  for (std::size_t i = 151; i < facts.size(); ++i) ASSERT_TRUE(add(single.store(), facts[i]).has_value());
  auto added = add_batch_inner(batched.store(), batch);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  const auto expected = dump_store(single);
  const auto got = dump_store(batched);
  for (const auto& [table, rows] : expected) EXPECT_EQ(got.at(table), rows) << table;
  EXPECT_EQ(batched.store().counters().doc_count, single.store().counters().doc_count);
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
