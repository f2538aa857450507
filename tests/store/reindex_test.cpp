/*
 * Proves that the text and link indexes of a store can be built again from its stored grains. The
 * main path is to add grains, dump the index tables as the reference, damage them with raw SQL,
 * rebuild or reopen, and compare a new dump with the reference. The rollback tests first count the
 * statements of a good run, then use that number to place a fault in the store's fault plan, which
 * they disarm before going on. The document counters sit on the store object, outside the dumped
 * tables, so they are checked apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/grain/event.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/rebuild_links.hpp"
#include "store/write/rebuild_text.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using testing::fact;
using ::testing::HasSubstr;

// Every row of an index table, values as stored, ordered by all columns.
using Rows = std::vector<std::vector<SqlValue>>;
// The first query only serves to learn the column count; the second sorts by column position, so
// two dumps compare equal whatever order the rows were written in. The table name is pasted into
// the SQL, so pass literal names only.
Rows dump_table(TempMemory& m, const std::string& table) {
  auto rows = m.store().db().query("SELECT * FROM " + table, {});
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().to_string());
  if (rows && !rows->empty()) {
    std::string order;
    // Three columns give "1,2,3", which ORDER BY reads as column positions, so no column names are
    // needed.
    for (std::size_t i = 1; i <= rows->front().size(); ++i) order += (i > 1 ? "," : "") + std::to_string(i);
    rows = m.store().db().query("SELECT * FROM " + table + " ORDER BY " + order, {});
  }
  Rows out;
  if (rows) {
    for (auto& row : *rows) out.push_back(row.values);
  }
  return out;
}

std::map<std::string, Rows> dump_all(TempMemory& m, const std::vector<std::string>& tables) {
  std::map<std::string, Rows> out;
  for (const auto& t : tables) out[t] = dump_table(m, t);
  return out;
}

// ASSERT_TRUE needs a void function and returns from this helper alone: after a failed statement
// the calling test still runs on.
void exec(TempMemory& m, const std::string& sql) {
  auto r = m.store().db().execute(sql, {});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
}

// A missing key and a failed read both give nullopt, but the failed read also marks the test as
// failed.
std::optional<std::string> meta_value(TempMemory& m, std::string_view key) {
  auto v = m.store().meta_get(key);
  EXPECT_TRUE(v.has_value());
  return v ? *v : std::nullopt;
}

// Returns a value, so it can't use ASSERT; a failed add is recorded and a zero-filled hash stands
// in, which lets the LinkMemory constructor call it.
core::Hash must_add(TempMemory& m, const core::AddableDyn& g) {
  auto h = add(m.store(), g);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
  return h ? *h : core::Hash(core::Hash::Bytes{});
}

// Statements one run of `call` issues; the rebuilds are deterministic, so a
// second run issues the same number.
template <class Call>
std::uint64_t statements_of(TempMemory& m, Call call) {
  // The limit is far above what a rebuild here issues, so no fault fires and the plan merely
  // counts. The count is read before disarming.
  m.plan().arm_statement(1'000'000);
  EXPECT_TRUE(call().has_value());
  const std::uint64_t n = m.plan().statements;
  m.plan().disarm();
  return n;
}

const std::vector<std::string> kTextTables = {"fts_post", "fts_doc"};
// The run_link_idx table is rebuilt by the same call but is not listed here; its own test dumps it
// separately.
const std::vector<std::string> kLinkTables = {"prov_idx", "run_idx", "corpus_idx", "triples", "osp"};

class ReindexTest : public ::testing::Test {
 protected:
  void SetUp() override { install_write_path_rebuilders(); }
};

// With no grains the rebuild succeeds with a count of zero rather than reporting an error.
TEST_F(ReindexTest, TextEmptyMemory) {
  TempMemory m;
  auto n = m.store().rebuild_text_index();
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(m.count("fts_post"), 0);
  EXPECT_EQ(m.count("fts_doc"), 0);
  EXPECT_EQ(m.store().counters().doc_count, 0);
  EXPECT_EQ(m.store().counters().total_doc_len, 0);
}

TEST_F(ReindexTest, TextRebuildGivesTheRowsOfAFreshAdd) {
  TempMemory m;
  must_add(m, fact("alice", "likes", "tea"));
  must_add(m, fact("bob", "likes", "alpha beta alpha"));
  core::Event punct("?! ... --");
  must_add(m, punct);
  core::Event words("alpha beta alpha");
  // This makes the stored text exactly the three words, so the queries on g.text below pick this
  // grain and not bob's fact, whose text holds more words.
  words.common().embedding_text = "alpha beta alpha";
  must_add(m, words);
  const auto fresh = dump_all(m, kTextTables);
  const auto docs = m.store().counters().doc_count;
  const auto len = m.store().counters().total_doc_len;
  ASSERT_GT(fresh.at("fts_post").size(), 0U);
  EXPECT_EQ(fresh.at("fts_doc").size(), 3U);  // the punctuation-only grain is no document

  exec(m, "DELETE FROM fts_post");
  // Deleting rows by SQL leaves the counters as they were, so they are zeroed by hand below;
  // otherwise the old, correct values would satisfy the checks even if the rebuild never set them.
  exec(m, "DELETE FROM fts_doc");
  exec(m, "UPDATE grains SET text = NULL");
  m.store().counters().doc_count = 0;
  m.store().counters().total_doc_len = 0;

  auto n = m.store().rebuild_text_index();
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  // The result counts the grains whose missing text was filled in, not the documents indexed: 4
  // here against 3 rows in fts_doc, and 0 on the second run although the index is complete.
  EXPECT_EQ(*n, 4);  // the punctuation-only grain gets its text back too
  EXPECT_EQ(dump_all(m, kTextTables), fresh);
  EXPECT_EQ(m.store().counters().doc_count, docs);
  EXPECT_EQ(m.store().counters().total_doc_len, len);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE text IS NULL"), 0);
  // A repeated word counts each time towards the length but has one posting per grain: "alpha beta
  // alpha" gives len 3 and 2 rows in fts_post.
  EXPECT_EQ(m.scalar("SELECT len FROM fts_doc d JOIN grains g ON g.seq = d.seq WHERE g.text = 'alpha beta alpha'"), 3);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM fts_post p JOIN grains g ON g.seq = p.seq "
                     "WHERE g.text = 'alpha beta alpha'"),
            2);

  // Again: nothing to backfill, same rows, same statistics.
  auto again = m.store().rebuild_text_index();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(dump_all(m, kTextTables), fresh);
  EXPECT_EQ(m.store().counters().doc_count, docs);
  EXPECT_EQ(m.store().counters().total_doc_len, len);
}

TEST_F(ReindexTest, TextRebuildIsOneTransaction) {
  TempMemory m;
  must_add(m, fact("alice", "likes", "green tea"));
  must_add(m, fact("bob", "drinks", "coffee"));
  const std::uint64_t n = statements_of(m, [&] { return m.store().rebuild_text_index(); });
  // The damage makes a rollback visible. With fts_doc empty and one text missing, work that
  // survived a failed rebuild would show up as a new row or a filled text.
  exec(m, "DELETE FROM fts_doc");
  exec(m, "UPDATE grains SET text = NULL WHERE seq = (SELECT MIN(seq) FROM grains)");
  const auto before = dump_all(m, kTextTables);
  const auto docs = m.store().counters().doc_count;

  // The last posting insert fails: the backfill and the deletes roll back.
  m.plan().arm_statement(n - 1);
  auto failed = m.store().rebuild_text_index();
  m.plan().disarm();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(dump_all(m, kTextTables), before);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE text IS NULL"), 1);
  EXPECT_EQ(m.store().counters().doc_count, docs);

  // Here all statements succeed and only the commit fails, which must leave the same state as a
  // failing statement.
  m.plan().fail_commit = true;
  ASSERT_FALSE(m.store().rebuild_text_index().has_value());
  m.plan().disarm();
  EXPECT_EQ(dump_all(m, kTextTables), before);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM grains WHERE text IS NULL"), 1);

  // The store has to stay usable after two failed attempts. The result is 1 because a single text
  // was set to NULL, while both grains are indexed again.
  auto ok = m.store().rebuild_text_index();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 1);
  EXPECT_EQ(m.count("fts_doc"), 2);
}

TEST_F(ReindexTest, TextRefusals) {
  KelnoOptions off;
  off.index_text = false;
  TempMemory m(off);
  must_add(m, fact("alice", "likes", "tea"));
  auto r = m.store().rebuild_text_index();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "VAL-E001");
  EXPECT_THAT(r.error().to_string(), HasSubstr("text indexing is off for this file"));
  EXPECT_THAT(r.error().to_string(), HasSubstr("before rebuilding the FTS index"));

  // Both reasons to refuse the text rebuild now hold, and the expected code is the read-only one,
  // so that check has to come before the check of the text option.
  KelnoOptions ro;
  ro.read_only = true;
  ro.index_text = false;
  m.reopen(ro);
  for (bool text : {true, false}) {
    auto e = text ? m.store().rebuild_text_index().error() : m.store().rebuild_link_indexes().error();
    EXPECT_EQ(e.code(), "STO-E004");
    EXPECT_THAT(e.to_string(), HasSubstr(text ? "cannot reindex the text index" : "cannot reindex the link indexes"));
  }
}

TEST_F(ReindexTest, LinksEmptyMemoryStamps) {
  TempMemory m;
  // Removing the stamp first means that the "4" found afterwards can only come from the rebuild,
  // which writes it even when there are no rows to build.
  exec(m, "DELETE FROM meta WHERE k = 'link_index'");
  auto n = m.store().rebuild_link_indexes();
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  EXPECT_EQ(*n, 0U);
  EXPECT_EQ(meta_value(m, "link_index"), "4");
}

// A parent, a child with run, derived_from and two links, a subject-only
// event, a bad derived_from, an entity fact and a plain one.
struct LinkMemory {
  // Tests keep a reference to this member, so the LinkMemory object has to outlive its use.
  TempMemory m;
  core::Hash parent = core::Hash(core::Hash::Bytes{});
  core::Hash child = core::Hash(core::Hash::Bytes{});
  core::Hash subject_only = core::Hash(core::Hash::Bytes{});

  LinkMemory() {
    // The parent goes in first because the later grains refer to it by its hash. Its relation
    // "likes" gets no reverse row in osp.
    parent = must_add(m, fact("alice", "likes", "tea"));
    core::Event e("worked on it");
    e.run_id = "r1";
    e.common().derived_from = parent.to_hex();
    // The second target is well formed but belongs to no grain here; its link still gets rows, so
    // a rebuild must not demand that the target exists.
    e.common().related_to = {{.hash = parent.to_hex(), .relation_type = "supports"},
                             {.hash = std::string(64, 'a'), .relation_type = "contradicts"}};
    child = must_add(m, e);
    core::Event s("about bob");
    s.subject = "bob";
    s.common().related_to = {{.hash = parent.to_hex(), .relation_type = "mentions"}};
    subject_only = must_add(m, s);
    core::Event bad("odd lineage");
    // The add accepts this malformed address and simply writes no prov_idx row for it; the rebuild
    // has to skip it too instead of failing.
    bad.common().derived_from = "not-an-address";
    must_add(m, bad);
    must_add(m, fact("alice", "mg:harness", "h1"));
    must_add(m, fact("alice", "delegates_to", "carol"));
  }
  std::int64_t seq_of(const core::Hash& h) {
    return m.scalar("SELECT seq FROM grains WHERE hash = ?1", {Bytes(h.bytes().begin(), h.bytes().end())});
  }
  // Leaves the grains and the stamp alone, so tests change the stamp themselves. Subject-only rows
  // in triples have a NULL p, and comparing with NULL is not true in SQL, so the NOT EXISTS filter
  // deletes them as well.
  void drop_link_rows() {
    exec(m, "DELETE FROM prov_idx");
    exec(m, "DELETE FROM run_idx");
    exec(m, "DELETE FROM corpus_idx");
    exec(m, "DELETE FROM osp");
    // Keep only the full-triple rows, which the rebuild does not write.
    exec(m, "DELETE FROM triples WHERE NOT EXISTS (SELECT 1 FROM grains g WHERE g.seq = triples.seq AND "
            "g.s = triples.s AND g.p = triples.p AND g.o = triples.o)");
  }
};

TEST_F(ReindexTest, LinkRebuildGivesTheRowsOfAFreshAdd) {
  LinkMemory lm;
  TempMemory& m = lm.m;
  const auto fresh = dump_all(m, kLinkTables);
  EXPECT_EQ(fresh.at("prov_idx").size(), 1U);  // the bad derived_from gives none
  EXPECT_EQ(fresh.at("run_idx").size(), 1U);
  lm.drop_link_rows();

  // A related_to link counts once in the result although it has a row in triples and another in
  // osp, so the total is lower than the number of rows written.
  auto n = m.store().rebuild_link_indexes();
  ASSERT_TRUE(n.has_value()) << n.error().to_string();
  // child: run + parent + 2 links = 4; subject-only event: subject + 1 link;
  // the reverse rows of the harness and the delegates_to facts.
  EXPECT_EQ(*n, 8U);
  EXPECT_EQ(dump_all(m, kLinkTables), fresh);
  EXPECT_EQ(meta_value(m, "link_index"), "4");
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM prov_idx WHERE parent = ?1 AND seq = ?2",
                     {Bytes(lm.parent.bytes().begin(), lm.parent.bytes().end()), lm.seq_of(lm.child)}),
            1);

  auto again = m.store().rebuild_link_indexes();
  ASSERT_TRUE(again.has_value());
  // Unlike the text rebuild, this one counts the entries it writes rather than the gaps it fills,
  // so a second run over intact tables returns the same 8.
  EXPECT_EQ(*again, *n);
  EXPECT_EQ(dump_all(m, kLinkTables), fresh);
}

TEST_F(ReindexTest, LinkRebuildKeepsSupersededRowsRetiredAndDropsStaleReverseRows) {
  LinkMemory lm;
  TempMemory& m = lm.m;
  const std::int64_t seq = lm.seq_of(lm.subject_only);
  // The grain is marked superseded by hand in grains and triples, while its osp row keeps cur = 1.
  // The rebuild must therefore work out cur from svt and not carry over what the index held.
  exec(m, "UPDATE grains SET svt = 1 WHERE seq = " + std::to_string(seq));
  exec(m, "UPDATE triples SET cur = 0 WHERE seq = " + std::to_string(seq));
  // A reverse row for a triple outside the entity relations is stale.
  exec(m, "INSERT INTO osp(ns,o,s,p,seq,cur) SELECT ns, o, s, p, seq, 1 FROM grains WHERE p = "
          "(SELECT id FROM terms WHERE term = 'likes')");
  // One reverse row too many and one too few: the rebuild has to clear osp as well as fill it.
  exec(m, "DELETE FROM osp WHERE p = (SELECT id FROM terms WHERE term = 'mg:harness')");
  ASSERT_TRUE(m.store().rebuild_link_indexes().has_value());

  EXPECT_EQ(m.scalar("SELECT cur FROM triples WHERE seq = ?1 AND p IS NULL", {seq}), 0);
  // Its link rows come back too, retired like every row of a superseded grain.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM triples WHERE seq = ?1 AND p IS NOT NULL AND cur = 0", {seq}), 1);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM osp WHERE seq = ?1 AND cur = 0", {seq}), 1);
  // No current row may remain beside the retired ones, or the superseded grain would appear twice,
  // once as live.
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM triples WHERE seq = ?1 AND cur = 1", {seq}), 0);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM osp WHERE p = (SELECT id FROM terms WHERE term = 'likes')"), 0);
  EXPECT_EQ(m.scalar("SELECT COUNT(*) FROM osp WHERE p = (SELECT id FROM terms WHERE term = 'mg:harness')"), 1);
}

TEST_F(ReindexTest, LinkRebuildIsOneTransactionAndStampsAfterCommit) {
  LinkMemory lm;
  TempMemory& m = lm.m;
  // Counted while the tables are intact. The number still fits after the rows are dropped, because
  // the inserts follow from the grains and not from the old index rows.
  const std::uint64_t n = statements_of(m, [&] { return m.store().rebuild_link_indexes(); });
  lm.drop_link_rows();
  // An older value shows whether a failed rebuild touched the stamp, which a "4" already in place
  // would hide.
  exec(m, "UPDATE meta SET v = '2' WHERE k = 'link_index'");
  const auto before = dump_all(m, kLinkTables);

  // n is the stamp after the commit; n - 1 the last link insert.
  m.plan().arm_statement(n - 1);
  ASSERT_FALSE(m.store().rebuild_link_indexes().has_value());
  m.plan().disarm();
  EXPECT_EQ(dump_all(m, kLinkTables), before);
  EXPECT_EQ(meta_value(m, "link_index"), "2");

  m.plan().fail_commit = true;
  ASSERT_FALSE(m.store().rebuild_link_indexes().has_value());
  m.plan().disarm();
  EXPECT_EQ(dump_all(m, kLinkTables), before);
  EXPECT_EQ(meta_value(m, "link_index"), "2");

  // A failing stamp keeps the committed rows and reports the error.
  m.plan().arm_statement(n);
  ASSERT_FALSE(m.store().rebuild_link_indexes().has_value());
  m.plan().disarm();
  // The rows are back while the stamp still reads "2". As the stamp is written after the commit, a
  // failure can leave it behind the rows but not ahead of them.
  EXPECT_EQ(m.count("run_idx"), 1);
  EXPECT_EQ(meta_value(m, "link_index"), "2");
}

TEST_F(ReindexTest, RunLinkRowsAreRebuiltAsAnAddWritesThem) {
  // Two runs' manifest links (one stored twice over time), and facts of
  // the relation that are no run link: one without a run id, and one in
  // another namespace.
  TempMemory m;
  // Without a run id the fact lacks the run_id field altogether, and "x" only fills its subject.
  // The MachineryWrite object lives until the lambda returns, so it is in place during the add.
  auto link = [&](const std::string& ns, std::optional<std::string> run, std::int64_t at) {
    core::Fact f = fact("run:" + run.value_or("x"), "mg:harness", "manifest", at);
    f.common().namespace_ = ns;
    if (run) f.common().extra_fields.emplace("run_id", *run);
    MachineryWrite machinery;
    must_add(m, f);
  };
  link("agent:harness", "r1", 1'000);
  link("agent:harness", "r2", 2'000);
  link("agent:harness", "r1", 3'000);
  link("agent:harness", std::nullopt, 4'000);
  link("agent:other", "r3", 5'000);
  const Rows fresh = dump_table(m, "run_link_idx");
  // Of the five facts three count: r1 at 1,000 and 3,000 and r2 at 2,000. Links of the same run
  // are not merged, and the warning text checked at the end repeats this number.
  ASSERT_EQ(fresh.size(), 3U);

  exec(m, "DELETE FROM run_link_idx");
  ASSERT_TRUE(m.store().rebuild_link_indexes().has_value());
  EXPECT_EQ(dump_table(m, "run_link_idx"), fresh);
  EXPECT_EQ(meta_value(m, "link_index"), "4");

  // An open that finds an older version's stamp builds them alone.
  exec(m, "DELETE FROM run_link_idx");
  ASSERT_TRUE(m.store().meta_put("link_index", "3").has_value());
  m.reopen();
  EXPECT_EQ(dump_table(m, "run_link_idx"), fresh);
  EXPECT_EQ(meta_value(m, "link_index"), "4");
  // Exactly one warning: the open reports the run list and no rebuild of the other link tables.
  ASSERT_EQ(m.store().open_warnings().size(), 1U);
  EXPECT_THAT(m.store().open_warnings()[0], ::testing::StartsWith("run list index built on open (3 run links)"));
}

// No rebuild is called here; the reopen has to notice the absent stamp and the empty text tables
// by itself. The grains keep their texts, so only index rows are missing.
TEST_F(ReindexTest, OpenHealsMissingIndexes) {
  LinkMemory lm;
  TempMemory& m = lm.m;
  const auto links = dump_all(m, kLinkTables);
  const auto text = dump_all(m, kTextTables);
  lm.drop_link_rows();
  exec(m, "DELETE FROM fts_post");
  exec(m, "DELETE FROM fts_doc");
  exec(m, "DELETE FROM meta WHERE k = 'link_index'");
  m.reopen();
  EXPECT_EQ(dump_all(m, kLinkTables), links);
  EXPECT_EQ(dump_all(m, kTextTables), text);
  EXPECT_EQ(meta_value(m, "link_index"), "4");
}

}  // namespace
}  // namespace kelno::store
