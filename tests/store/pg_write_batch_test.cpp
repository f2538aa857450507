// A batch on a PostgreSQL memory: its dictionary ids asked for a few
// statements at a time and its rows sent in pipelines and COPY runs, yet
// every stored row, id included, is the one of one add at a time.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/authz/audit_observation.hpp"
#include "pg_test_server.hpp"
#include "store/pg/bulk_write.hpp"
#include "store/pg/job_merge.hpp"
#include "store/pg/upsert_run.hpp"
#include "store/open.hpp"
#include "store/shared_schema_db.hpp"
#include "store/edges/bundle_insert.hpp"
#include "store/governance/append_audit.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/erase_where.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/shared_batch_write.hpp"
#include "store/write/supersede.hpp"
#include "store/write/write_versions.hpp"
#include "write_fixture.hpp"

namespace kelno::store::pg {
namespace {

using store::testing::fact;

// Every row of a query run outside the module, as text, sorted.
std::vector<std::string> rows_outside(const std::string& sql) {
  PGconn* c = PQconnectdb(testing::server_url().c_str());
  std::vector<std::string> out;
  EXPECT_EQ(PQstatus(c), CONNECTION_OK);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(c);
  for (int i = 0; i < PQntuples(r); ++i) {
    std::string line;
    for (int j = 0; j < PQnfields(r); ++j) line += std::string(PQgetvalue(r, i, j)) + "|";
    out.push_back(std::move(line));
  }
  PQclear(r);
  PQfinish(c);
  std::sort(out.begin(), out.end());
  return out;
}

// Expects no row of a grain's own tables in schema prefix `s` ("\"name\".")
// without its grain, and one document row per grain, `grains` in all.
void expect_rows_only_of_stored_grains(const std::string& s, std::size_t grains) {
  for (const char* table : {"fts_post", "fts_doc", "triples", "osp", "thread_idx", "run_idx", "prov_idx"}) {
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + table + " r WHERE NOT EXISTS (SELECT 1 FROM " + s +
                           "grains g WHERE g.seq = r.seq)"),
              std::vector<std::string>{"0|"})
        << table;
  }
  EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "fts_doc"),
            std::vector<std::string>{std::to_string(grains) + "|"});
}

// Whether, within five seconds, a query of one boolean answers true.
bool eventually(const std::string& sql) {
  for (int i = 0; i < 500; ++i) {
    if (rows_outside(sql) == std::vector<std::string>{"t|"}) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The lock rows of sessions whose current statement names `schema`. Tests
// of other schemas share the server and run beside this one (each test is a
// process of its own), so a count of waiting sessions leaves theirs out.
std::string in_schema(const std::string& schema) {
  return "l.pid IN (SELECT pid FROM pg_stat_activity WHERE position('\"" + schema + "\".' IN query) > 0)";
}

// Whether, within five seconds, some transaction in `schema` waits on
// another's lock.
bool a_writer_waits_on_another(const std::string& schema) {
  return eventually("SELECT count(*) > 0 FROM pg_locks l WHERE NOT l.granted AND l.locktype = 'transactionid' AND " +
                    in_schema(schema));
}

// Whether, within five seconds, exactly `n` sessions in `schema` wait on a
// lock.
bool sessions_wait(const std::string& schema, int n) {
  return eventually("SELECT count(DISTINCT l.pid) = " + std::to_string(n) + " FROM pg_locks l WHERE NOT l.granted AND " +
                    in_schema(schema));
}

// A connection of its own holding a new dictionary term in an open
// transaction, and the id the term took there (as a row of rows_outside);
// no id when the insert failed.
struct HeldTerm {
  PGconn* conn = nullptr;
  std::string id;
};
HeldTerm hold_new_term(const std::string& schema_prefix, const std::string& term) {
  HeldTerm held{PQconnectdb(testing::server_url().c_str()), {}};
  EXPECT_EQ(PQstatus(held.conn), CONNECTION_OK);
  PQclear(PQexec(held.conn, "BEGIN"));
  PGresult* r = PQexec(held.conn, ("INSERT INTO " + schema_prefix + "terms(term, term_hash) VALUES ('" + term +
                                   "', sha256(convert_to('" + term + "', 'UTF8'))) RETURNING id")
                                      .c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(held.conn);
  if (PQresultStatus(r) == PGRES_TUPLES_OK) held.id = std::string(PQgetvalue(r, 0, 0)) + "|";
  PQclear(r);
  return held;
}
// Commits or rolls back the held term's transaction and closes its
// connection.
void end_held(HeldTerm& held, bool commit) {
  PGresult* r = PQexec(held.conn, commit ? "COMMIT" : "ROLLBACK");
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(held.conn);
  PQclear(r);
  PQfinish(held.conn);
  held.conn = nullptr;
}

// Every term stored once with one id, every grain's ns, s, p and o naming a
// stored term, one grain with `subject`, and `grains` grains.
void expect_terms_once_and_named(const std::string& s, const std::string& subject, const std::string& grains) {
  EXPECT_EQ(rows_outside("SELECT count(*) = count(DISTINCT id) AND count(*) = count(DISTINCT term) FROM " + s +
                         "terms"),
            std::vector<std::string>{"t|"});
  for (const char* column : {"ns", "s", "p", "o"})
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "grains g LEFT JOIN " + s + "terms t ON t.id = g." + column +
                           " WHERE t.id IS NULL"),
              std::vector<std::string>{"0|"})
        << column;
  EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "grains g JOIN " + s + "terms t ON t.id = g.s WHERE t.term = '" +
                         subject + "'"),
            std::vector<std::string>{"1|"});
  EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "grains"), std::vector<std::string>{grains});
}

class PgWriteBatch : public ::testing::Test {
 protected:
  void SetUp() override { KELNO_REQUIRE_PG_SERVER(); }
  void TearDown() override {
    for (const std::string& s : schemas_) testing::run_outside("DROP SCHEMA IF EXISTS " + s + " CASCADE");
  }
  // A fresh memory.
  std::unique_ptr<Kelno> open() {
    schemas_.push_back(testing::fresh_schema("batch"));
    return open_again();
  }
  // Another handle on the memory made last (or on memory `which`), as a
  // second process has.
  std::unique_ptr<Kelno> open_again() { return open_on(schemas_.size() - 1); }
  std::unique_ptr<Kelno> open_on(std::size_t which) {
    auto m = open_postgres_internal(testing::server_url(), schemas_.at(which), std::nullopt, TelemetryMode::Off);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? std::move(*m) : nullptr;
  }
  // Every stored row but the clock values, which depend on when a write ran.
  std::map<std::string, std::vector<std::string>> dump(std::size_t which, bool dictionary_only = false) {
    const std::string s = "\"" + schemas_.at(which) + "\".";
    std::map<std::string, std::vector<std::string>> out;
    for (const char* table : {"terms", "fts_vocab", "grains", "fts_post", "fts_doc", "triples", "osp", "entity_latest",
                              "heads", "thread_idx", "run_idx", "prov_idx", "corpus_idx", "ns_reg"}) {
      if (dictionary_only && std::string_view(table) != "terms" && std::string_view(table) != "fts_vocab") continue;
      out[table] = rows_outside("SELECT * FROM " + s + table);
    }
    if (!dictionary_only) out["oplog"] = rows_outside("SELECT op_seq, op, hash, ns FROM " + s + "oplog");
    return out;
  }

  // Every stored row but the wall-clock times (when a version was retired,
  // the op log's clock), table by table.
  std::vector<std::vector<std::string>> stored_but_clocks(std::size_t which) {
    const std::string s = "\"" + schemas_.at(which) + "\".";
    std::vector<std::vector<std::string>> out;
    for (const std::string& rows : {"seq, hash, ns, s, p, o, superseded_by, supersedes, svt IS NULL FROM " + s + "grains",
                                    "* FROM " + s + "heads", "* FROM " + s + "entity_latest", "* FROM " + s + "triples",
                                    "* FROM " + s + "fts_doc", "op_seq, op, hash, ns FROM " + s + "oplog",
                                    "* FROM " + s + "terms", "* FROM " + s + "meta WHERE k = 'audit_head:tier2'"})
      out.push_back(rows_outside("SELECT " + rows));
    return out;
  }
  // How long a writer waits before the server's deadlock check has run for
  // it, and passed when no cycle was closed by then.
  static std::chrono::milliseconds past_the_deadlock_check() {
    const std::vector<std::string> timeout =
        rows_outside("SELECT setting FROM pg_settings WHERE name = 'deadlock_timeout'");
    EXPECT_EQ(timeout.size(), 1u);
    return std::chrono::milliseconds((timeout.empty() ? 1000 : std::stoi(timeout.front())) + 500);
  }

  std::vector<std::string> schemas_;
};

std::vector<const core::AddableDyn*> pointers(const std::vector<core::Fact>& facts) {
  std::vector<const core::AddableDyn*> out;
  for (const core::Fact& f : facts) out.push_back(&f);
  return out;
}

// More grains than one row slice and one dictionary statement take: new and
// repeated subjects (a later head replaces an earlier one within the
// batch), texts of more tokens than one posting statement holds, tokens
// outside ASCII, entity triples, links, sessions, runs and provenance.
std::vector<core::Fact> varied_facts(int first, int count) {
  std::string long_text;
  for (int i = 0; i < 45; ++i) long_text += "word" + std::to_string(i) + " ";
  std::vector<core::Fact> out;
  for (int i = first; i < first + count; ++i) {
    const std::string subject = i % 3 == 0 ? "user" + std::to_string(i % 11) : "doc-" + std::to_string(i);
    const std::string text = (i % 50 == 0 ? long_text : "") + "item " + std::to_string(i) + " caf\xC3\xA9 " +
                             (i % 2 == 0 ? "\xE6\x9D\xB1\xE4\xBA\xAC" : "tea") + " t" + std::to_string(i % 97);
    core::Fact f = fact(subject, i % 4 == 0 ? "knows" : "text", text, 1700000000000 + i);
    if (i % 4 == 0) f.common().extra_fields["session_id"] = "session-" + std::to_string(i % 8);
    if (i % 6 == 0) f.common().extra_fields["run_id"] = "run-" + std::to_string(i % 12);
    if (i % 9 == 0) f.common().derived_from = std::string(64, static_cast<char>('a' + i % 6));
    if (i % 10 == 0) f.common().related_to.push_back({std::string(64, 'c'), "cites", std::nullopt});
    out.push_back(std::move(f));
  }
  return out;
}

TEST_F(PgWriteBatch, BatchesStoreExactlyTheRowsAndIdsOfOneAddAtATime) {
  auto single = open();
  auto batched = open();
  ASSERT_TRUE(single && batched);
  // The second batch meets stored terms, tokens, heads and grains.
  std::vector<core::Fact> first = varied_facts(0, 700);
  std::vector<core::Fact> second = varied_facts(650, 300);
  for (const auto* facts : {&first, &second}) {
    std::vector<core::Hash> expected;
    for (const core::Fact& f : *facts) {
      auto h = add(*single, f);
      ASSERT_TRUE(h) << h.error().to_string();
      expected.push_back(*h);
    }
    auto added = add_batch_inner(*batched, pointers(*facts));
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(*added, expected);
  }
  const auto want = dump(0);
  const auto got = dump(1);
  for (const auto& [table, rows] : want) EXPECT_EQ(got.at(table), rows) << table;
  EXPECT_EQ(got.at("grains").size(), 950u);
  EXPECT_GT(got.at("terms").size(), 600u);
}

// A handle that has not met a stored key asks for it again. A batch takes
// an id for it all the same, unused, as one add at a time does, so the keys
// after it get the same ids either way.
TEST_F(PgWriteBatch, KeysStoredBeforeTheHandleOpenedLeaveTheIdsOfOneAddAtATime) {
  auto single = open();
  auto batched = open();
  ASSERT_TRUE(single && batched);
  const std::vector<core::Fact> first = varied_facts(0, 200);
  const std::vector<core::Fact> second = varied_facts(150, 200);
  for (const core::Fact& f : first) ASSERT_TRUE(add(*single, f));
  ASSERT_TRUE(add_batch_inner(*batched, pointers(first)));
  auto single_again = open_on(0);
  auto batched_again = open_on(1);
  ASSERT_TRUE(single_again && batched_again);
  for (const core::Fact& f : second) ASSERT_TRUE(add(*single_again, f));
  auto added = add_batch_inner(*batched_again, pointers(second));
  ASSERT_TRUE(added) << added.error().to_string();
  const auto want = dump(0);
  const auto got = dump(1);
  for (const auto& [table, rows] : want) EXPECT_EQ(got.at(table), rows) << table;
}

// A handle whose dictionary writes met no stored key sends its next keys
// without looking them up first. Keys another handle stored meanwhile,
// among new ones, then make that COPY fail; the batch still stores every
// row and id of one add at a time, and so does the batch after it.
TEST_F(PgWriteBatch, KeysAnotherHandleStoredAfterOnlyNewOnesLeaveTheIdsOfOneAddAtATime) {
  auto single = open();
  auto single_other = open_again();
  auto batched = open();
  auto batched_other = open_again();
  ASSERT_TRUE(single && single_other && batched && batched_other);
  // New subjects, texts and tokens in each; the third also holds new facts
  // on the keys of the other handle's, which `batched` never cached.
  const std::vector<core::Fact> first = varied_facts(0, 200);
  const std::vector<core::Fact> others = varied_facts(1000, 150);
  std::vector<core::Fact> third = varied_facts(2000, 150);
  for (std::size_t i = 0; i < others.size(); i += 2) {
    third.push_back(others[i]);
    third.back().common().created_at = *third.back().common().created_at + 7;
  }
  const std::vector<core::Fact> fourth = varied_facts(3000, 150);
  using Step = std::tuple<const std::vector<core::Fact>*, Kelno*, Kelno*>;
  for (const auto& [facts, single_writer, batch_writer] :
       {Step{&first, single.get(), batched.get()}, Step{&others, single_other.get(), batched_other.get()},
        Step{&third, single.get(), batched.get()}, Step{&fourth, single.get(), batched.get()}}) {
    std::vector<core::Hash> expected;
    for (const core::Fact& f : *facts) {
      auto h = add(*single_writer, f);
      ASSERT_TRUE(h) << h.error().to_string();
      expected.push_back(*h);
    }
    auto added = add_batch_inner(*batch_writer, pointers(*facts));
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(*added, expected);
  }
  const auto want = dump(0);
  const auto got = dump(1);
  for (const auto& [table, rows] : want) EXPECT_EQ(got.at(table), rows) << table;
  EXPECT_EQ(got.at("grains").size(), 725u);
}

// A key another writer is storing while the batch's dictionary rows go in:
// they wait for it, then meet it stored. The key keeps the other writer's
// id, every other key is stored once, and the grains name the stored ids.
TEST_F(PgWriteBatch, ADictionaryKeyAnotherWriterStoresMeanwhileKeepsItsId) {
  auto m = open();
  ASSERT_TRUE(m);
  const std::string s = "\"" + schemas_.back() + "\".";
  HeldTerm held = hold_new_term(s, "doc-1");
  ASSERT_FALSE(held.id.empty());

  const std::vector<core::Fact> facts = varied_facts(0, 100);
  Result<std::vector<core::Hash>> hashes = std::vector<core::Hash>{};
  std::thread adding([&] { hashes = add_batch_inner(*m, pointers(facts)); });
  EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
  end_held(held, true);
  adding.join();
  ASSERT_TRUE(hashes) << hashes.error().to_string();

  EXPECT_EQ(rows_outside("SELECT id FROM " + s + "terms WHERE term = 'doc-1'"), std::vector<std::string>{held.id});
  expect_terms_once_and_named(s, "doc-1", "100|");
}

// The handle keeps the names of the dictionary's id sequences. Renamed
// meanwhile (as a sequence made anew would be), the kept name no longer
// resolves: the batch reads the name again and takes its ids from the same
// sequence, so the dictionary ends as it would have with no rename.
TEST_F(PgWriteBatch, ABatchAfterTheDictionarysSequencesWereRenamedTakesItsIdsFromThemStill) {
  auto plain = open();
  auto renamed = open();
  ASSERT_TRUE(plain && renamed);
  const std::vector<core::Fact> first = varied_facts(0, 300);
  const std::vector<core::Fact> second = varied_facts(300, 300);
  ASSERT_TRUE(add_batch_inner(*plain, pointers(first)));
  ASSERT_TRUE(add_batch_inner(*renamed, pointers(first)));
  const std::string s = "\"" + schemas_.back() + "\".";
  for (const char* table : {"terms", "fts_vocab"}) {
    const auto name = rows_outside("SELECT pg_get_serial_sequence('" + s + table + "', 'id')");
    ASSERT_EQ(name.size(), 1u);
    ASSERT_TRUE(testing::run_outside("ALTER SEQUENCE " + name.front().substr(0, name.front().size() - 1) +
                                     " RENAME TO moved_" + table + "_ids"));
  }
  ASSERT_TRUE(add_batch_inner(*plain, pointers(second)));
  auto added = add_batch_inner(*renamed, pointers(second));
  ASSERT_TRUE(added) << added.error().to_string();
  const auto want = dump(0, true);
  const auto got = dump(1, true);
  for (const auto& [table, rows] : want) EXPECT_EQ(got.at(table), rows) << table;
  EXPECT_GT(got.at("terms").size(), 600u);
  EXPECT_EQ(rows_outside("SELECT last_value = (SELECT max(id) FROM " + s + "terms) FROM " + s + "moved_terms_ids"),
            std::vector<std::string>{"t|"});
}

// A batch of several slices, whose later slices' ids are asked for while
// the rows of the earlier ones go in: subjects first met in one slice and
// repeated in later ones (their heads replaced across slices), tokens
// first met in a later slice, and every row and id still those of one add
// at a time.
TEST_F(PgWriteBatch, ABatchOfSeveralSlicesStoresTheRowsAndIdsOfOneAddAtATime) {
  auto single = open();
  auto batched = open();
  ASSERT_TRUE(single && batched);
  const std::vector<core::Fact> facts = varied_facts(0, 1300);
  std::vector<core::Hash> expected;
  for (const core::Fact& f : facts) {
    auto h = add(*single, f);
    ASSERT_TRUE(h) << h.error().to_string();
    expected.push_back(*h);
  }
  auto added = add_batch_inner(*batched, pointers(facts));
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, expected);
  const auto want = dump(0);
  const auto got = dump(1);
  for (const auto& [table, rows] : want) EXPECT_EQ(got.at(table), rows) << table;
  EXPECT_EQ(got.at("grains").size(), 1300u);
}

// A batch of several slices whose addresses are looked up while its later
// grains are still being serialized: a few hundred at a time until its
// first slice is known, then a lookup's worth at a time. Grains stored
// before it and grains it repeats sit on both sides of every such bound
// (the first slice starts only after many stored ones, and the batch is
// longer than the first slice and a whole lookup together). It answers one
// address per input, in order, and stores each new grain once with its
// rows.
TEST_F(PgWriteBatch, ASlicedBatchOfStoredAndRepeatedGrainsAnswersEveryInputAndStoresEachNewOneOnce) {
  auto m = open();
  ASSERT_TRUE(m);
  const std::string s = "\"" + schemas_.back() + "\".";
  const std::vector<core::Fact> facts = varied_facts(0, 5200);
  std::vector<core::Fact> stored_before;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    // Every grain of the first 900 but one in four, every third after.
    if (i < 900 ? i % 4 != 0 : i % 3 == 0) stored_before.push_back(facts[i]);
  }
  ASSERT_TRUE(add_batch_inner(*m, pointers(stored_before)));
  std::vector<const core::AddableDyn*> batch;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    batch.push_back(&facts[i]);
    // Repeats of a grain a few hundred before, new or stored alike.
    if (i % 500 == 499) batch.push_back(&facts[i - 300]);
    if (i % 700 == 11) batch.push_back(&facts[i]);
  }
  std::vector<core::Hash> expected;
  for (const core::AddableDyn* grain : batch) {
    auto record = grain->serialize_dyn();
    ASSERT_TRUE(record) << record.error().to_string();
    expected.push_back(record->hash);
  }
  auto added = add_batch_inner(*m, batch);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(*added, expected);
  EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash), count(DISTINCT seq), max(seq) FROM " + s + "grains"),
            std::vector<std::string>{"5200|5200|5200|5200|"});
  for (const char* table : {"fts_doc", "oplog"})
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + table), std::vector<std::string>{"5200|"}) << table;
  EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "fts_post f LEFT JOIN " + s +
                         "fts_vocab v ON v.id = f.term WHERE v.id IS NULL"),
            std::vector<std::string>{"0|"});
  expect_terms_once_and_named(s, "doc-5", "5200|");
}

// A key first met in a later slice that another connection is storing,
// uncommitted, while the batch's transaction is open: asking for its id
// waits for that writer's outcome, off the transaction. Committed, the key
// keeps the other writer's id; rolled back, the batch stores it. Either way
// each key is stored once and every grain names a stored id.
TEST_F(PgWriteBatch, AKeyOfALaterSliceAnotherWriterIsStoringWaitsForItsOutcome) {
  for (const bool other_commits : {true, false}) {
    SCOPED_TRACE(other_commits ? "the other writer commits" : "the other writer rolls back");
    auto m = open();
    ASSERT_TRUE(m);
    const std::string s = "\"" + schemas_.back() + "\".";
    // The subject of fact 1000, in the second slice.
    HeldTerm held = hold_new_term(s, "doc-1000");
    ASSERT_FALSE(held.id.empty());

    const std::vector<core::Fact> facts = varied_facts(0, 1300);
    Result<std::vector<core::Hash>> hashes = std::vector<core::Hash>{};
    std::thread adding([&] { hashes = add_batch_inner(*m, pointers(facts)); });
    EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
    // The batch's own transaction is open meanwhile, its first postings sent.
    EXPECT_TRUE(eventually("SELECT count(*) > 0 FROM pg_locks l JOIN pg_class c ON c.oid = l.relation JOIN "
                           "pg_namespace n ON n.oid = c.relnamespace WHERE l.granted AND c.relname = 'fts_post' "
                           "AND n.nspname = '" + schemas_.back() + "'"));
    end_held(held, other_commits);
    adding.join();
    ASSERT_TRUE(hashes) << hashes.error().to_string();

    const auto stored_id = rows_outside("SELECT id FROM " + s + "terms WHERE term = 'doc-1000'");
    ASSERT_EQ(stored_id.size(), 1u);
    if (other_commits) {
      EXPECT_EQ(stored_id.front(), held.id);
    } else {
      EXPECT_NE(stored_id.front(), held.id);
    }
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "fts_post f LEFT JOIN " + s +
                           "fts_vocab v ON v.id = f.term WHERE v.id IS NULL"),
              std::vector<std::string>{"0|"});
    expect_terms_once_and_named(s, "doc-1000", "1300|");
  }
}

// A batch of several slices holds two pooled connections for its
// transaction, taken at once. Handles of one process share a pool (its own
// here, by a connection setting no other test names); more such batches at
// once than the pool can serve in pairs take turns (three here, on a pool of
// three), and none waits forever on a connection another holds.
TEST_F(PgWriteBatch, SlicedBatchesOnASmallPoolTakeTurns) {
  constexpr int kWriters = 3;
  std::vector<std::unique_ptr<Kelno>> handles;
  for (int w = 0; w < kWriters; ++w) {
    schemas_.push_back(testing::fresh_schema("batch"));
    auto m = open_postgres_internal(testing::url_with("pool=3&application_name=kelno_pool_of_three"), schemas_.back(),
                                    std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(m) << m.error().to_string();
    handles.push_back(std::move(*m));
  }
  std::vector<std::vector<core::Fact>> facts;
  for (int w = 0; w < kWriters; ++w) facts.push_back(varied_facts(1000 * w, 700));
  std::vector<Result<std::vector<core::Hash>>> added(kWriters, std::vector<core::Hash>{});
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] { added[w] = add_batch_inner(*handles[w], pointers(facts[w])); });
  for (std::thread& t : writers) t.join();
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_TRUE(added[w]) << added[w].error().to_string();
    EXPECT_EQ(rows_outside("SELECT count(*) FROM \"" + schemas_[w] + "\".grains"), std::vector<std::string>{"700|"});
  }
}

TEST_F(PgWriteBatch, ARefusedGrainLeavesTheDictionaryOfOneAddAtATime) {
  // A batch written whole; one of slices whose first slice's ids are asked
  // for while the rest decode, refused inside that slice and after it.
  struct Case {
    int grains;
    int refused_at;
  };
  for (const Case c : {Case{40, 25}, Case{1300, 300}, Case{1300, 900}}) {
    SCOPED_TRACE("grain " + std::to_string(c.refused_at) + " of " + std::to_string(c.grains));
    auto single = open();
    auto batched = open();
    ASSERT_TRUE(single && batched);
    std::vector<core::Fact> facts = varied_facts(0, c.grains);
    facts[static_cast<std::size_t>(c.refused_at)].common().namespace_ = "agent:attest";
    for (const core::Fact& f : facts) {
      if (!add(*single, f)) break;
    }
    auto added = add_batch_inner(*batched, pointers(facts));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().to_string().find("reserved for attestations"), std::string::npos)
        << added.error().to_string();
    const std::size_t s = schemas_.size() - 1;
    EXPECT_EQ(dump(s, true), dump(s - 1, true));
    EXPECT_TRUE(rows_outside("SELECT seq FROM \"" + schemas_[s] + "\".grains").empty());
    // The refusal took no sequence numbers: the next batch's grains take
    // the first ones.
    ASSERT_TRUE(add_batch_inner(*batched, pointers(varied_facts(5000, 600))));
    EXPECT_EQ(rows_outside("SELECT min(seq), max(seq), count(*) FROM \"" + schemas_[s] + "\".grains"),
              std::vector<std::string>{"1|600|600|"});
  }
}

// What the caller built the grains from is freed once. A batch of several
// slices frees it while its transaction is still open (beside the second
// slice's preparation, the server busy with the first slice's rows), not
// beside its commit, which on this backend waits for little and would be
// held up by it; a batch refused before it writes never frees it.
TEST_F(PgWriteBatch, TheCallersInputIsReleasedOnceWhileASlicedBatchIsStillWriting) {
  struct Case {
    const char* name;
    int grains;
    int refused_at;
    int releases;
  };
  for (const Case c : {Case{"in slices", 1300, -1, 1}, Case{"whole", 40, -1, 1}, Case{"refused", 1300, 900, 0}}) {
    SCOPED_TRACE(c.name);
    auto m = open();
    ASSERT_TRUE(m);
    const std::string schema = schemas_.back();
    std::vector<core::Fact> facts = varied_facts(0, c.grains);
    if (c.refused_at >= 0) facts[static_cast<std::size_t>(c.refused_at)].common().namespace_ = "agent:attest";
    int releases = 0;
    bool before_the_last_rows = false;
    auto added = add_batch_inner(*m, pointers(facts), [&] {
      ++releases;
      // The batch's transaction is open and has not sent its op-log rows,
      // which go after every slice: no session of the handle has named
      // the op log.
      before_the_last_rows =
          rows_outside("SELECT EXISTS (SELECT 1 FROM pg_stat_activity WHERE xact_start IS NOT NULL AND pid <> "
                       "pg_backend_pid() AND position('\"" + schema + "\".' IN query) > 0) AND NOT EXISTS (SELECT 1 "
                       "FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND position('\"" + schema +
                           "\".oplog' IN query) > 0)") ==
          std::vector<std::string>{"t|"};
    });
    EXPECT_EQ(added.has_value(), c.refused_at < 0);
    EXPECT_EQ(releases, c.releases);
    if (c.grains > 512 && c.refused_at < 0) {
      EXPECT_TRUE(before_the_last_rows);
    }
    EXPECT_EQ(rows_outside("SELECT count(*) FROM \"" + schema + "\".grains"),
              std::vector<std::string>{std::to_string(c.refused_at < 0 ? c.grains : 0) + "|"});
  }
}

// A grain another writer stores while a batch of slices is writing (its
// own look-ups done, found nothing stored) is stored once: the batch's
// grain rows meet the other's row, and the rows the batch wrote for the
// grain at its own seq are taken back, so every row left belongs to a
// stored grain and the op log has one entry per grain.
TEST_F(PgWriteBatch, AGrainStoredByAnotherWriterWhileASlicedBatchWritesIsStoredOnce) {
  auto batch_writer = open();
  ASSERT_TRUE(batch_writer);
  auto other = open_again();
  ASSERT_TRUE(other);
  const std::string s = "\"" + schemas_.back() + "\".";
  const std::vector<core::Fact> facts = varied_facts(0, 1300);
  // In the batch's last slice, prepared after the other writer's commit.
  const core::Fact& both = facts[1250];
  std::optional<Result<core::Hash>> stored_by_other;
  auto added = add_batch_inner(*batch_writer, pointers(facts), [&] { stored_by_other = add(*other, both); });
  ASSERT_TRUE(added) << added.error().to_string();
  ASSERT_TRUE(stored_by_other && *stored_by_other) << (stored_by_other ? stored_by_other->error().to_string() : "");
  EXPECT_EQ((*added)[1250], **stored_by_other);
  EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash) FROM " + s + "grains"),
            std::vector<std::string>{"1300|1300|"});
  expect_rows_only_of_stored_grains(s, 1300);
  EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash) FROM " + s + "oplog WHERE op = 1"),
            std::vector<std::string>{"1300|1300|"});
}

// A slice whose grains come in parts, the first part's own rows queued
// before the rest is prepared, in a batch the transaction looks up again:
// a grain of that slice another writer stored before the look-up leaves
// the slice with no own rows at the batch's seq, while the other grains'
// rows, queued in parts, are those of the whole slice.
TEST_F(PgWriteBatch, AGrainFoundStoredBeforeItsSliceIsPreparedInPartsGetsNoRowsOfItsOwn) {
  auto late = open();
  ASSERT_TRUE(late);
  auto other = open_again();
  ASSERT_TRUE(other);
  const std::string s = "\"" + schemas_.back() + "\".";
  const std::vector<core::Fact> facts = varied_facts(0, 20);
  SharedSchemaDb* shared = shared_schema(late->db());
  ASSERT_NE(shared, nullptr);
  auto prepared = prep_and_reserve(*late, pointers(facts));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  auto first_seq = shared->reserve_seqs_apart(prepared->preps.size());
  ASSERT_TRUE(first_seq && *first_seq) << (first_seq ? "none" : first_seq.error().to_string());
  // In the second slice's first part.
  auto stored_by_other = add(*other, facts[12]);
  ASSERT_TRUE(stored_by_other) << stored_by_other.error().to_string();

  std::vector<core::Hash> hashes;
  for (const GrainPrep& g : prepared->preps) hashes.push_back(g.hash);
  std::vector<GrainPrep>& preps = prepared->preps;
  int slices = 0;
  const NextSlice next = [&](std::vector<GrainPrep>& slice, const SlicePrepared& ready) -> Result<bool> {
    ++slices;
    if (slices == 1) {
      std::move(preps.begin(), preps.begin() + 10, std::back_inserter(slice));
    } else if (slices == 2) {
      slice.reserve(10);
      std::move(preps.begin() + 10, preps.begin() + 15, std::back_inserter(slice));
      ready(slice);
      std::move(preps.begin() + 15, preps.end(), std::back_inserter(slice));
      ready(slice);
    }
    return slices <= 2;
  };
  std::vector<GrainPrep> written;
  auto open_txn = write_shared_slices(late->db(), *shared, hashes, **first_seq, *prepared->dictionary, next, written,
                                      true, LookUpAgain::Yes);
  ASSERT_TRUE(open_txn) << open_txn.error().to_string();
  ASSERT_TRUE(*open_txn);
  ASSERT_TRUE(late->db().commit());
  EXPECT_EQ(written.size(), 19u);
  EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash) FROM " + s + "grains"),
            std::vector<std::string>{"20|20|"});
  expect_rows_only_of_stored_grains(s, 20);
}

// Two processes on one schema, the first taking its seqs before the second
// but committing after it, with a grain both write and a key both write:
// the grain is stored once (the first writer's own rows for it are taken
// back), the key keeps the head and latest entity of the larger seq, and
// the op log has the first writer's entries after the second's, in commit
// order; whether the transaction looks the grains up again (and leaves
// the one both write before its rows) or leaves it to the grain rows' COPY
// (which meets the other's row and takes the first writer's rows back).
TEST_F(PgWriteBatch, AWriterCommittingAfterALaterOneLeavesItsNewerRowsAndStoresEachGrainOnce) {
  for (const LookUpAgain again : {LookUpAgain::Yes, LookUpAgain::No}) {
    SCOPED_TRACE(again == LookUpAgain::Yes ? "looked up again" : "left to the COPY");
    auto late = open();
    ASSERT_TRUE(late);
    auto early = open_again();
    ASSERT_TRUE(early);
    const std::string s = "\"" + schemas_.back() + "\".";

    core::Fact both = fact("shared", "text", "the same words", 1700000000001);
    both.common().extra_fields["session_id"] = "session-1";
    both.common().extra_fields["run_id"] = "run-1";
    both.common().derived_from = std::string(64, 'd');
    both.common().related_to.push_back({std::string(64, 'c'), "cites", std::nullopt});
    const std::vector<core::Fact> late_facts = {fact("key", "status", "from late", 1700000000002),
                                                fact("own", "text", "late alone", 1700000000003), both};
    const std::vector<core::Fact> early_facts = {fact("key", "status", "from early", 1700000000004), both};

    SharedSchemaDb* shared = shared_schema(late->db());
    ASSERT_NE(shared, nullptr);
    auto prepared = prep_and_reserve(*late, pointers(late_facts));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto first_seq = shared->reserve_seqs_apart(prepared->preps.size());
    ASSERT_TRUE(first_seq && *first_seq) << (first_seq ? "none" : first_seq.error().to_string());

    auto early_hashes = add_batch_inner(*early, pointers(early_facts));
    ASSERT_TRUE(early_hashes) << early_hashes.error().to_string();
    auto open_txn = write_shared_batch(late->db(), *shared, prepared->preps, **first_seq, *prepared->dictionary, again);
    ASSERT_TRUE(open_txn) << open_txn.error().to_string();
    ASSERT_TRUE(*open_txn);
    ASSERT_TRUE(late->db().commit());
    EXPECT_EQ(prepared->preps.size(), 2u);

    const std::string late_key_seq = std::to_string(**first_seq);
    const std::string late_both_seq = std::to_string(**first_seq + 2);
    EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash) FROM " + s + "grains"),
              std::vector<std::string>{"4|4|"});
    // Of the grain both wrote, only the early writer's rows stay.
    for (const char* table : {"grains", "fts_post", "fts_doc", "triples", "osp", "thread_idx", "run_idx", "prov_idx"})
      EXPECT_TRUE(rows_outside("SELECT * FROM " + s + table + " WHERE seq = " + late_both_seq).empty()) << table;
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "thread_idx"), std::vector<std::string>{"1|"});
    // The key: the early writer's grain has the larger seq and stays its head;
    // the late one is stored and current, as if written first.
    const std::string early_key_seq = "(SELECT seq FROM " + s + "grains WHERE hash = '\\x" +
                                      (*early_hashes)[0].to_hex() + "')";
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "heads h JOIN " + s + "terms t ON t.id = h.s WHERE t.term = "
                           "'key' AND h.seq = " + early_key_seq),
              std::vector<std::string>{"1|"});
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "heads h JOIN " + s +
                           "terms t ON t.id = h.s WHERE t.term = 'key'"),
              std::vector<std::string>{"1|"});
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "entity_latest WHERE seq = " + early_key_seq),
              std::vector<std::string>{"1|"});
    EXPECT_EQ(rows_outside("SELECT svt IS NULL FROM " + s + "grains WHERE seq = " + late_key_seq),
              std::vector<std::string>{"t|"});
    EXPECT_GT(**first_seq, 0);
    // Commit order in the op log: the early writer's two entries first.
    std::vector<std::string> ops =
        rows_outside("SELECT op_seq::text || ':' || (g.seq >= " + late_key_seq + " AND g.seq <= " + late_both_seq +
                     ")::text FROM " + s + "oplog o JOIN " + s + "grains g ON g.hash = o.hash WHERE o.op = 1");
    std::sort(ops.begin(), ops.end(), [](const std::string& a, const std::string& b) {
      return std::stoll(a) < std::stoll(b);
    });
    EXPECT_EQ(ops, (std::vector<std::string>{"1:false|", "2:false|", "3:true|", "4:true|"}));
  }
}

// Two writers of one key at once: the one that reaches the key's rows
// second waits there for the other's outcome (not for the counter locks,
// which only the op log needs), whether the key had rows before or the
// other is storing its first ones. Whichever commits first, the key ends
// with one head, the grain of the larger seq, as its head and its latest
// entity, and the op log in commit order. Writes of a few keys and of
// many go different ways, so both are met.
TEST_F(PgWriteBatch, TwoWritersOfOneKeyLeaveItToTheGrainOfTheLargerSeq) {
  for (const int own : {0, 20}) {
    for (const bool stored_before : {true, false}) {
      for (const bool first_is_newer : {true, false}) {
        SCOPED_TRACE(std::to_string(own) + " other keys each, " + (stored_before ? "a stored key" : "a new key") +
                     (first_is_newer ? ", the first to commit is newer" : ", the first to commit is older"));
        auto first = open();
        ASSERT_TRUE(first);
        auto second = open_again();
        ASSERT_TRUE(second);
        const std::string s = "\"" + schemas_.back() + "\".";
        // Every term the two use is stored, so that they meet only at the key.
        const std::vector<core::Fact> before =
            stored_before ? std::vector<core::Fact>{fact("key", "status", "before", 1700000000001)}
                          : std::vector<core::Fact>{fact("key", "note", "before", 1700000000001),
                                                    fact("other", "status", "before", 1700000000001)};
        ASSERT_TRUE(add_batch_inner(*first, pointers(before)));
        // The key's grain comes last in each batch; the first writer's own
        // grain first, so that its seqs are first_seq + 1 + own.
        std::vector<core::Fact> first_facts = {fact("first-own", "text", "first alone", 1700000000002)};
        std::vector<core::Fact> second_facts;
        for (int i = 0; i < own; ++i) {
          first_facts.push_back(fact("first-" + std::to_string(i), "text", "first alone", 1700000000002));
          second_facts.push_back(fact("second-" + std::to_string(i), "text", "second alone", 1700000000002));
        }
        first_facts.push_back(fact("key", "status", "before", 1700000000003));
        second_facts.push_back(fact("key", "status", "before", 1700000000004));

        SharedSchemaDb* first_shared = shared_schema(first->db());
        SharedSchemaDb* second_shared = shared_schema(second->db());
        ASSERT_TRUE(first_shared && second_shared);
        auto first_prepared = prep_and_reserve(*first, pointers(first_facts));
        auto second_prepared = prep_and_reserve(*second, pointers(second_facts));
        ASSERT_TRUE(first_prepared && second_prepared);
        Result<std::optional<std::int64_t>> first_seq = std::optional<std::int64_t>{};
        Result<std::optional<std::int64_t>> second_seq = std::optional<std::int64_t>{};
        if (first_is_newer) second_seq = second_shared->reserve_seqs_apart(second_prepared->preps.size());
        first_seq = first_shared->reserve_seqs_apart(first_prepared->preps.size());
        if (!first_is_newer) second_seq = second_shared->reserve_seqs_apart(second_prepared->preps.size());
        ASSERT_TRUE(first_seq && *first_seq && second_seq && *second_seq);

        auto open_txn = write_shared_batch(first->db(), *first_shared, first_prepared->preps, **first_seq,
                                           *first_prepared->dictionary);
        ASSERT_TRUE(open_txn && *open_txn) << (open_txn ? "committed" : open_txn.error().to_string());
        Result<void> second_done;
        std::thread writing([&] {
          auto written = write_shared_batch(second->db(), *second_shared, second_prepared->preps, **second_seq,
                                            *second_prepared->dictionary);
          if (!written) {
            second_done = std::unexpected(written.error());
            return;
          }
          second_done = second->db().commit();
        });
        EXPECT_TRUE(eventually("SELECT count(*) > 0 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query "
                               "LIKE '%entity_latest%'"));
        ASSERT_TRUE(first->db().commit());
        writing.join();
        ASSERT_TRUE(second_done) << second_done.error().to_string();

        const std::int64_t first_key_seq = **first_seq + 1 + own;
        const std::int64_t second_key_seq = **second_seq + own;
        const std::string newer = std::to_string(first_is_newer ? first_key_seq : second_key_seq);
        const std::string key = " WHERE s = (SELECT id FROM " + s + "terms WHERE term = 'key') AND p = " +
                                "(SELECT id FROM " + s + "terms WHERE term = 'status')";
        EXPECT_EQ(rows_outside("SELECT seq FROM " + s + "heads" + key), std::vector<std::string>{newer + "|"});
        EXPECT_EQ(rows_outside("SELECT seq FROM " + s + "entity_latest" + key), std::vector<std::string>{newer + "|"});
        EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash) FROM " + s + "grains"),
                  std::vector<std::string>{std::to_string((stored_before ? 4 : 5) + 2 * own) + "|" +
                                           std::to_string((stored_before ? 4 : 5) + 2 * own) + "|"});
        // The first to commit took the op-log numbers first.
        EXPECT_EQ(rows_outside("SELECT max(o.op_seq) < (SELECT min(op_seq) FROM " + s + "oplog o2 JOIN " + s +
                               "grains g2 ON g2.hash = o2.hash WHERE g2.seq BETWEEN " + std::to_string(**second_seq) +
                               " AND " + std::to_string(second_key_seq) + ") FROM " + s + "oplog o JOIN " + s +
                               "grains g ON g.hash = o.hash WHERE g.seq BETWEEN " + std::to_string(**first_seq) +
                               " AND " + std::to_string(first_key_seq)),
                  std::vector<std::string>{"t|"});
      }
    }
  }
}

// Two processes adding the same new grain at once: the second one's grain
// row waits for the first writer's outcome (the first holds its grain rows
// and the write lock, its transaction still open). When the first commits,
// the second leaves the grain to it and takes back its own rows for it;
// when the first rolls back, the second stores the grain. Either way the
// grain is stored once, every index row has its grain, and every grain one
// op-log entry.
TEST_F(PgWriteBatch, AGrainAnotherWriterIsStoringWaitsForThatWritersOutcome) {
  for (const bool first_commits : {true, false}) {
    SCOPED_TRACE(first_commits ? "the first writer commits" : "the first writer rolls back");
    auto second = open();
    ASSERT_TRUE(second);
    auto first = open_again();
    ASSERT_TRUE(first);
    const std::string s = "\"" + schemas_.back() + "\".";

    core::Fact both = fact("shared", "text", "the same words", 1700000000001);
    both.common().extra_fields["session_id"] = "session-1";
    const std::vector<core::Fact> first_facts = {fact("one", "text", "first alone", 1700000000002), both};
    const std::vector<core::Fact> second_facts = {both, fact("two", "text", "second alone", 1700000000003)};

    SharedSchemaDb* shared = shared_schema(first->db());
    ASSERT_NE(shared, nullptr);
    auto prepared = prep_and_reserve(*first, pointers(first_facts));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    auto first_seq = shared->reserve_seqs_apart(prepared->preps.size());
    ASSERT_TRUE(first_seq && *first_seq);
    auto open_txn = write_shared_batch(first->db(), *shared, prepared->preps, **first_seq, *prepared->dictionary);
    ASSERT_TRUE(open_txn && *open_txn) << (open_txn ? "committed" : open_txn.error().to_string());

    Result<std::vector<core::Hash>> second_hashes = std::vector<core::Hash>{};
    std::thread adding([&] { second_hashes = add_batch_inner(*second, pointers(second_facts)); });
    // The second writer waits on the first one's grain row.
    EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
    ASSERT_TRUE(first_commits ? first->db().commit() : first->db().rollback());
    adding.join();
    ASSERT_TRUE(second_hashes) << second_hashes.error().to_string();

    const std::string both_seq = "(SELECT seq FROM " + s + "grains WHERE hash = '\\x" + (*second_hashes)[0].to_hex() + "')";
    EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash) FROM " + s + "grains"),
              std::vector<std::string>{first_commits ? "3|3|" : "2|2|"});
    // The grain keeps the seq of the writer that stored it.
    EXPECT_EQ(rows_outside("SELECT " + both_seq + " BETWEEN " + std::to_string(**first_seq) + " AND " +
                           std::to_string(**first_seq + 1)),
              std::vector<std::string>{first_commits ? "t|" : "f|"});
    for (const char* table : {"fts_post", "fts_doc", "triples", "thread_idx", "heads", "entity_latest"})
      EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + table + " x LEFT JOIN " + s +
                             "grains g ON g.seq = x.seq WHERE g.seq IS NULL"),
                std::vector<std::string>{"0|"})
          << table;
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "thread_idx"), std::vector<std::string>{"1|"});
    EXPECT_EQ(rows_outside("SELECT (SELECT count(*) FROM " + s + "oplog WHERE op = 1) = (SELECT count(*) FROM " + s +
                           "grains)"),
              std::vector<std::string>{"t|"});
  }
}

// A supersede writes its new version's own rows before it takes the counter
// locks, then locks the old version. Another writer holding the old
// version, uncommitted: when that writer commits a supersede of it, this one
// is refused (MEM-E002) and leaves none of its rows; when it rolls back,
// this one stores the new version with every row of it.
TEST_F(PgWriteBatch, ASupersedeWaitsForAnotherWriterHoldingTheOldVersion) {
  for (const bool other_commits : {true, false}) {
    SCOPED_TRACE(other_commits ? "the other writer commits" : "the other writer rolls back");
    auto m = open();
    ASSERT_TRUE(m);
    const std::string s = "\"" + schemas_.back() + "\".";
    auto old = add(*m, fact("key-1", "status", "first words", 1700000000001));
    ASSERT_TRUE(old) << old.error().to_string();

    PGconn* other = PQconnectdb(testing::server_url().c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    PQclear(PQexec(other, "BEGIN"));
    PGresult* r = PQexec(other, ("UPDATE " + s + "grains SET svt = 1, superseded_by = hash WHERE hash = '\\x" +
                                 old->to_hex() + "'").c_str());
    ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(other);
    PQclear(r);

    core::Fact next = fact("key-1", "status", "second words", 1700000000002);
    Result<core::Hash> superseded = *old;
    std::thread writing([&] { superseded = supersede(*m, *old, next); });
    EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
    // Its own rows are in meanwhile.
    EXPECT_TRUE(eventually("SELECT count(*) > 0 FROM pg_locks l JOIN pg_class c ON c.oid = l.relation JOIN "
                           "pg_namespace n ON n.oid = c.relnamespace WHERE l.granted AND c.relname = 'fts_post' "
                           "AND n.nspname = '" + schemas_.back() + "'"));
    r = PQexec(other, other_commits ? "COMMIT" : "ROLLBACK");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(other);
    PQclear(r);
    PQfinish(other);
    writing.join();

    if (other_commits) {
      ASSERT_FALSE(superseded);
      EXPECT_EQ(superseded.error().to_string().rfind("MEM-E002", 0), 0u) << superseded.error().to_string();
    } else {
      ASSERT_TRUE(superseded) << superseded.error().to_string();
    }
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "grains"),
              std::vector<std::string>{other_commits ? "1|" : "2|"});
    for (const char* table : {"fts_post", "fts_doc", "triples", "heads", "entity_latest"})
      EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + table + " x LEFT JOIN " + s +
                             "grains g ON g.seq = x.seq WHERE g.seq IS NULL"),
                std::vector<std::string>{"0|"})
          << table;
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "oplog WHERE op = 2"),
              std::vector<std::string>{other_commits ? "0|" : "1|"});
    if (!other_commits) {
      // The new version is the key's head and latest entity, and the two
      // versions name each other.
      const std::string now = "'\\x" + superseded->to_hex() + "'";
      EXPECT_EQ(rows_outside("SELECT (SELECT hash FROM " + s + "heads) = " + now + ", (SELECT hash FROM " + s +
                             "entity_latest) = " + now + ", (SELECT superseded_by FROM " + s +
                             "grains WHERE hash = '\\x" + old->to_hex() + "') = " + now + ", (SELECT supersedes FROM " +
                             s + "grains WHERE hash = " + now + ") = '\\x" + old->to_hex() + "'"),
                std::vector<std::string>{"t|t|t|t|"});
    }
  }
}

// New grain rows go by one COPY; a grain another writer stored after the
// batch last looked makes that COPY fail, and the insert that skips stored
// addresses then stores the others, in the same transaction, which goes on
// serving. With none stored, every grain is inserted; either way each grain
// row holds the seq it was given.
TEST_F(PgWriteBatch, NewGrainRowsGoByCopyUnlessAnotherWriterStoredOne) {
  for (const bool stored_meanwhile : {false, true}) {
    SCOPED_TRACE(stored_meanwhile ? "one stored meanwhile" : "none stored");
    auto m = open();
    ASSERT_TRUE(m);
    auto other = open_again();
    ASSERT_TRUE(other);
    const std::string s = "\"" + schemas_.back() + "\".";
    const std::vector<core::Fact> facts = {fact("one", "text", "first", 1700000000001),
                                           fact("two", "text", "second", 1700000000002),
                                           fact("three", "text", "third", 1700000000003)};
    auto prepared = prep_and_reserve(*m, pointers(facts));
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    if (stored_meanwhile) {
      const core::AddableDyn* middle[] = {&facts[1]};
      ASSERT_TRUE(add_batch_inner(*other, middle));
    }
    SharedSchemaDb* shared = shared_schema(m->db());
    ASSERT_NE(shared, nullptr);
    const std::vector<std::int64_t> seqs = {101, 102, 103};
    ASSERT_TRUE(m->db().begin());
    auto inserted = shared->insert_new_grains(prepared->preps, seqs);
    ASSERT_TRUE(inserted) << inserted.error().to_string();
    EXPECT_EQ(*inserted, (std::vector<std::uint8_t>{1, stored_meanwhile ? std::uint8_t{0} : std::uint8_t{1}, 1}));
    auto counted = m->db().query("SELECT count(*) FROM grains WHERE seq > 100", {});
    ASSERT_TRUE(counted) << counted.error().to_string();
    ASSERT_TRUE(m->db().commit());
    EXPECT_EQ(rows_outside("SELECT seq FROM " + s + "grains WHERE seq > 100"),
              (stored_meanwhile ? std::vector<std::string>{"101|", "103|"}
                                : std::vector<std::string>{"101|", "102|", "103|"}));
    EXPECT_EQ(rows_outside("SELECT count(*), count(DISTINCT hash) FROM " + s + "grains"),
              std::vector<std::string>{"3|3|"});
  }
}

// Two writers superseding the same head at once: both write their new
// version's own rows, then meet at the counter locks, under which each
// checks that the old version is still current. The first to take them
// stores its version; the other is refused (MEM-E002) and leaves nothing,
// and the op log stays dense and in commit order.
TEST_F(PgWriteBatch, TwoSupersedesOfOneHeadStoreOneVersionAndRefuseTheOther) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open_again();
  ASSERT_TRUE(second);
  const std::string s = "\"" + schemas_.back() + "\".";
  auto old = add(*first, fact("key-1", "status", "first words", 1700000000001));
  ASSERT_TRUE(old) << old.error().to_string();

  // The counter locks, held elsewhere until both supersedes wait for them.
  PGconn* holder = PQconnectdb(testing::server_url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "BEGIN"));
  PGresult* r = PQexec(holder, ("SELECT v FROM " + s + "counters WHERE name IN ('hlc','op') ORDER BY name FOR UPDATE")
                                   .c_str());
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(holder);
  PQclear(r);

  core::Fact by_first = fact("key-1", "status", "second words", 1700000000002);
  core::Fact by_second = fact("key-1", "status", "other words", 1700000000003);
  Result<core::Hash> one = *old, two = *old;
  std::thread first_writing([&] { one = supersede(*first, *old, by_first); });
  std::thread second_writing([&] { two = supersede(*second, *old, by_second); });
  EXPECT_TRUE(sessions_wait(schemas_.back(), 2));
  PQclear(PQexec(holder, "COMMIT"));
  PQfinish(holder);
  first_writing.join();
  second_writing.join();

  ASSERT_NE(one.has_value(), two.has_value());
  const Result<core::Hash>& stored = one ? one : two;
  const Result<core::Hash>& refused = one ? two : one;
  EXPECT_EQ(refused.error().to_string().rfind("MEM-E002", 0), 0u) << refused.error().to_string();
  const std::string now = "'\\x" + stored->to_hex() + "'";
  const std::string was = "'\\x" + old->to_hex() + "'";
  EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "grains"), std::vector<std::string>{"2|"});
  for (const char* table : {"fts_post", "fts_doc", "triples", "osp", "heads", "entity_latest"})
    EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + table + " x LEFT JOIN " + s +
                           "grains g ON g.seq = x.seq WHERE g.seq IS NULL"),
              std::vector<std::string>{"0|"})
        << table;
  // The stored version is the key's one head and its latest entity, the
  // two versions name each other, and the old one is no longer current.
  EXPECT_EQ(rows_outside("SELECT (SELECT count(*) FROM " + s + "heads) = 1, (SELECT hash FROM " + s + "heads) = " +
                         now + ", (SELECT hash FROM " + s + "entity_latest) = " + now +
                         ", (SELECT superseded_by FROM " + s + "grains WHERE hash = " + was + ") = " + now +
                         ", (SELECT supersedes FROM " + s + "grains WHERE hash = " + now + ") = " + was +
                         ", (SELECT count(*) FROM " + s + "triples t JOIN " + s + "grains g ON g.seq = t.seq WHERE "
                         "g.hash = " + was + " AND t.cur <> 0) = 0"),
            std::vector<std::string>{"t|t|t|t|t|t|"});
  // One add entry for each grain and one supersede entry, numbered with no
  // gap: the refused writer's numbers went back with its transaction.
  EXPECT_EQ(rows_outside("SELECT op, count(*) FROM " + s + "oplog GROUP BY op"),
            (std::vector<std::string>{"1|2|", "2|1|"}));
  EXPECT_EQ(rows_outside("SELECT max(op_seq) - min(op_seq) + 1 = count(*), max(op_seq) = (SELECT v FROM " + s +
                         "counters WHERE name = 'op') FROM " + s + "oplog"),
            std::vector<std::string>{"t|t|"});
}

// A single write holds the counter locks for its whole transaction and
// stores its grain row under them; a batch holds its new grain rows while it
// waits for the counter locks. Both storing the same grain at once close a
// cycle that the server breaks by rolling one of them back. The batch, which
// waited first, is the one rolled back: it runs again and finds the grain
// stored, so the caller sees its add succeed.
TEST_F(PgWriteBatch, ABatchRolledBackToBreakADeadlockRunsAgain) {
  auto second = open();
  ASSERT_TRUE(second);
  auto first = open_again();
  ASSERT_TRUE(first);
  const std::string s = "\"" + schemas_.back() + "\".";
  const std::vector<core::Fact> facts = {fact("shared", "text", "the same words", 1700000000001)};

  SharedSchemaDb* shared = shared_schema(first->db());
  ASSERT_NE(shared, nullptr);
  auto prepared = prep_and_reserve(*first, pointers(facts));
  ASSERT_TRUE(prepared) << prepared.error().to_string();
  auto first_seq = shared->reserve_seqs_apart(1);
  ASSERT_TRUE(first_seq && *first_seq);
  const std::vector<std::int64_t> seqs = {**first_seq};
  // The single writer: the counter locks first.
  ASSERT_TRUE(first->db().begin());
  ASSERT_TRUE(shared->reserve_commit_order(1, 0, {}));

  Result<std::vector<core::Hash>> second_hashes = std::vector<core::Hash>{};
  std::thread adding([&] { second_hashes = add_batch_inner(*second, pointers(facts)); });
  EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
  // Then its grain row, which waits on the batch's until the server breaks
  // the cycle.
  auto inserted = shared->insert_new_grains(prepared->preps, seqs);
  ASSERT_TRUE(inserted ? first->db().commit() : first->db().rollback());
  adding.join();
  ASSERT_TRUE(second_hashes) << second_hashes.error().to_string();
  EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "grains"), std::vector<std::string>{"1|"});
}

// A single write takes the counter locks when it begins and holds them to
// its end; a batch writes its keys' rows before it waits for them. A single
// write that, holding the counters, then needs a key's rows a batch holds
// closes a cycle. Here the batch has waited past the server's deadlock check
// before the cycle closes, so the server rolls the single write back: the
// call runs again once the batch has committed, and stores what it would
// have stored after it. Each case holds the row the single write needs
// first elsewhere, so that it waits there, counters held, while the batch
// writes the key. An audited erasure loses its record with the rest of the
// attempt: the rerun claims the chain's head afresh and interns the
// record's terms again.
TEST_F(PgWriteBatch, ASingleWriteRolledBackToBreakADeadlockWithABatchRunsAgain) {
  struct Case {
    const char* name;
    // Whether the write stores the single grain (else it removes `before`).
    bool adds;
    // Whether the single grain is a new version of `before`.
    bool supersedes;
    std::function<Result<void>(Kelno&, core::Fact& single, const core::Hash& before)> write;
  };
  // Built once, so that every run chains a record of the same bytes.
  const core::Observation erasure_record =
      core::audit_observation("svc:cleaner", "erase", "by-age", std::nullopt, 1, 1700000000007);
  const ErasureAudit erasure_audit = [&](std::uint64_t, const std::optional<HoldRecord>&,
                                         std::span<const core::Hash>) { return erasure_record; };
  const std::vector<Case> cases = {
      {"add if novel", true, false,
       [](Kelno& m, core::Fact& single, const core::Hash&) -> Result<void> {
         KELNO_TRY(auto added, add_dyn_if_novel(m, single));
         if (!added.second) return std::unexpected(core::KelnoError::storage("not added"));
         return {};
       }},
      {"a new version with no old one", true, false,
       [](Kelno& m, core::Fact& single, const core::Hash&) -> Result<void> {
         const NextVersion one[] = {{std::nullopt, &single}};
         KELNO_TRY_VOID(write_versions(m, one));
         return {};
       }},
      {"a new version of the key's old grain", true, true,
       [](Kelno& m, core::Fact& single, const core::Hash& before) -> Result<void> {
         const NextVersion one[] = {{before, &single}};
         KELNO_TRY_VOID(write_versions(m, one));
         return {};
       }},
      {"a bundle's grain", true, false,
       [](Kelno& m, core::Fact& single, const core::Hash&) -> Result<void> {
         KELNO_TRY(auto record, single.serialize_dyn());
         return insert_blob(m, std::move(record.bytes), record.hash, 1, 1700000000005LL << 16);
       }},
      {"forget", false, false, [](Kelno& m, core::Fact&, const core::Hash& before) { return forget(m, before); }},
      {"erase by age", false, false,
       [](Kelno& m, core::Fact&, const core::Hash&) -> Result<void> {
         KELNO_TRY_VOID(erase_where(m, AgeScope{std::nullopt, 1700000000002, std::nullopt, std::nullopt, std::nullopt}));
         return {};
       }},
      {"erase by age, with its audit record", false, false,
       [&](Kelno& m, core::Fact&, const core::Hash&) -> Result<void> {
         KELNO_TRY_VOID(
             erase_where(m, AgeScope{std::nullopt, 1700000000002, std::nullopt, std::nullopt, std::nullopt}, &erasure_audit));
         return {};
       }},
  };
  const auto past_the_check = past_the_deadlock_check();
  const auto stored = [&](std::size_t which) { return stored_but_clocks(which); };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writes racing, then one after the other in the order the race
    // committed them. Woken by the single write's rollback, the batch may
    // lose the race for the counter locks to the single write's rerun and
    // then the next deadlock; it then runs again as every batch does, after
    // the single write.
    bool batch_ran_again = false;
    for (const bool racing : {true, false}) {
      SCOPED_TRACE(racing ? "racing" : "one after the other");
      auto single_writer = open();
      ASSERT_TRUE(single_writer);
      auto batch_writer = open_again();
      auto holder = open_again();
      ASSERT_TRUE(batch_writer && holder);
      const std::string s = "\"" + schemas_.back() + "\".";
      auto before = add(*single_writer, fact("key", "status", "before", 1700000000001));
      ASSERT_TRUE(before) << before.error().to_string();
      core::Fact single = fact("key", "status", "single", 1700000000003);
      if (c.supersedes) single.common().derived_from = before->to_hex();
      const std::vector<core::Fact> batch = {fact("key", "status", "batch", 1700000000004)};

      // The row the single write needs first: its new grain's, or the grain
      // it removes or supersedes. The writes one after the other take the
      // same dictionary ids and seqs.
      const bool holds_new_grain = c.adds && !c.supersedes;
      PGconn* raw = PQconnectdb(testing::server_url().c_str());
      ASSERT_EQ(PQstatus(raw), CONNECTION_OK);
      SharedSchemaDb* holder_shared = shared_schema(holder->db());
      ASSERT_NE(holder_shared, nullptr);
      if (holds_new_grain) {
        const std::vector<core::Fact> held = {single};
        auto prepared = prep_and_reserve(*holder, pointers(held));
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        auto seq = holder_shared->reserve_seqs_apart(1);
        ASSERT_TRUE(seq && *seq);
        const std::vector<std::int64_t> seqs = {**seq};
        if (racing) {
          ASSERT_TRUE(holder->db().begin());
          ASSERT_TRUE(holder_shared->insert_new_grains(prepared->preps, seqs));
        }
      } else if (racing) {
        PQclear(PQexec(raw, "BEGIN"));
        PGresult* r = PQexec(raw, ("SELECT seq FROM " + s + "grains WHERE hash = '\\x" + before->to_hex() +
                                   "' FOR UPDATE").c_str());
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(raw);
        PQclear(r);
      }

      // The batch takes its seqs before the single write locks the counters.
      SharedSchemaDb* batch_shared = shared_schema(batch_writer->db());
      ASSERT_NE(batch_shared, nullptr);
      auto batch_prepared = prep_and_reserve(*batch_writer, pointers(batch));
      ASSERT_TRUE(batch_prepared) << batch_prepared.error().to_string();
      auto batch_seq = batch_shared->reserve_seqs_apart(1);
      ASSERT_TRUE(batch_seq && *batch_seq);
      Result<void> batch_done;
      const auto write_batch = [&] {
        auto written = write_shared_batch(batch_writer->db(), *batch_shared, batch_prepared->preps, **batch_seq,
                                          *batch_prepared->dictionary);
        batch_done = !written ? Result<void>(std::unexpected(written.error()))
                     : *written ? batch_writer->db().commit()
                                : Result<void>();
      };
      const auto write_batch_again = [&] {
        auto added = add_batch_inner(*batch_writer, pointers(batch));
        batch_done = added ? Result<void>() : Result<void>(std::unexpected(added.error()));
      };
      Result<void> single_done;
      if (!racing) {
        if (!batch_ran_again) write_batch();
        single_done = c.write(*single_writer, single, *before);
        if (batch_ran_again) write_batch_again();
      } else {
        std::thread single_writing([&] { single_done = c.write(*single_writer, single, *before); });
        EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
        std::thread batch_writing([&] {
          write_batch();
          batch_ran_again = !batch_done && shared_schema(batch_writer->db())->lost_to_deadlock(batch_done.error());
          if (batch_ran_again) write_batch_again();
        });
        EXPECT_TRUE(sessions_wait(schemas_.back(), 2));
        // The batch's deadlock check passes while the single write still
        // waits on the held row; the cycle closes once it is released.
        std::this_thread::sleep_for(past_the_check);
        if (holds_new_grain) {
          EXPECT_TRUE(holder->db().rollback());
        } else {
          PQclear(PQexec(raw, "ROLLBACK"));
        }
        single_writing.join();
        batch_writing.join();
      }
      PQfinish(raw);
      ASSERT_TRUE(batch_done) << batch_done.error().to_string();
      EXPECT_TRUE(single_done) << single_done.error().to_string();
    }
    const std::size_t in_turn = schemas_.size() - 1;
    EXPECT_EQ(stored(in_turn - 1), stored(in_turn));
  }
}

// Two more writes that run again when the server rolls them back to break
// a deadlock, each holding what the other writer needs next: a bundle's
// supersede flip holds the counter locks, then needs the old version's
// head, which a batch writing the key holds while it waits for them; a
// supersede holds its new key's rows, then needs the old key's, which a
// batch writing both keys (the old key locked first) holds while it waits
// for the new one, or holds the old version while it waits for the counter
// locks, which a flip of that version holds while it waits for the old
// version. Each case holds the row the write needs next elsewhere, so that
// it waits there while the other writer takes what it holds and waits past
// the server's deadlock check; released, the write closes the cycle and is
// the one rolled back. Run again once the other has committed, it stores
// what it would have coming after it (or is refused as it would be then),
// as the same writes one after the other in that order leave.
TEST_F(PgWriteBatch, AFlipOrASupersedeRolledBackToBreakADeadlockRunsAgain) {
  struct Given {
    core::Hash before;
    core::Hash child;  // a stored new version of `before`, not flipped yet
    std::string before_seq;
  };
  enum class Other { Batch, Flip };
  struct Case {
    const char* name;
    Other other;
    // What the write needs next, held elsewhere while the other writer
    // closes in: rows locked by a query (of schema prefix `s`).
    std::function<std::string(const std::string& s, const Given&)> lock_rows;
    std::function<Result<void>(Kelno&, const Given&)> write;
    // Seqs taken apart that a lost attempt leaves unused, as every write
    // the server rolls back does.
    std::uint64_t lost_seqs;
    // Whether the write is refused (MEM-E002) coming after the other.
    bool refused;
  };
  const auto old_version_row = [](const std::string& s, const Given& g) {
    return "SELECT seq FROM " + s + "grains WHERE hash = '\\x" + g.before.to_hex() + "' FOR UPDATE";
  };
  const auto old_triple_rows = [](const std::string& s, const Given& g) {
    return "SELECT seq FROM " + s + "triples WHERE seq = " + g.before_seq + " FOR UPDATE";
  };
  const auto flip = [](Kelno& m, const Given& g) -> Result<void> {
    KELNO_TRY(bool flipped, apply_supersede_flip(m, g.before, g.child));
    if (!flipped) return std::unexpected(core::KelnoError::storage("not flipped"));
    return {};
  };
  // The new version has a key of its own, whose subject took the smaller id.
  const auto supersede_onto_alpha = [](Kelno& m, const Given& g) -> Result<void> {
    core::Fact next = fact("alpha", "status", "single", 1700000000003);
    KELNO_TRY_VOID(supersede(m, g.before, next));
    return {};
  };
  const std::vector<Case> cases = {
      {"a bundle's supersede flip, with a batch writing the key", Other::Batch, old_version_row, flip, 0, false},
      {"a supersede onto another key, with a batch writing both keys", Other::Batch, old_triple_rows,
       supersede_onto_alpha, 1, false},
      {"a supersede, with a bundle's flip of the same version", Other::Flip, old_triple_rows, supersede_onto_alpha, 1,
       true},
  };
  const auto past_the_check = past_the_deadlock_check();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool other_ran_again = false;
    for (const bool racing : {true, false}) {
      SCOPED_TRACE(racing ? "racing" : "one after the other");
      auto writer = open();
      ASSERT_TRUE(writer);
      auto other = open_again();
      ASSERT_TRUE(other);
      const std::string s = "\"" + schemas_.back() + "\".";
      // Every term is stored first, in one order.
      const std::string_view terms[] = {"alpha", "key", "status", "before", "single", "batch", "child"};
      ASSERT_TRUE(writer->intern_terms(terms));
      auto before = add(*writer, fact("key", "status", "before", 1700000000001));
      ASSERT_TRUE(before) << before.error().to_string();
      core::Fact child = fact("key", "status", "child", 1700000000002);
      child.common().derived_from = before->to_hex();
      auto record = child.serialize_dyn();
      ASSERT_TRUE(record);
      const core::Hash child_hash = record->hash;
      ASSERT_TRUE(insert_blob(*writer, std::move(record->bytes), child_hash, kOpSupersede, 1700000000002LL << 16));
      const auto seq = rows_outside("SELECT seq FROM " + s + "grains WHERE hash = '\\x" + before->to_hex() + "'");
      ASSERT_EQ(seq.size(), 1u);
      const Given given{*before, child_hash, seq.front().substr(0, seq.front().size() - 1)};

      // What the write needs next.
      PGconn* raw = PQconnectdb(testing::server_url().c_str());
      ASSERT_EQ(PQstatus(raw), CONNECTION_OK);
      if (racing) {
        PQclear(PQexec(raw, "BEGIN"));
        PGresult* r = PQexec(raw, c.lock_rows(s, given).c_str());
        ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(raw);
        PQclear(r);
      }

      // A batch takes its seqs before the write begins.
      const std::vector<core::Fact> batch = {fact("key", "status", "batch", 1700000000004),
                                             fact("alpha", "status", "batch", 1700000000004)};
      SharedSchemaDb* other_shared = shared_schema(other->db());
      ASSERT_NE(other_shared, nullptr);
      std::optional<PreparedBatch> batch_prepared;
      std::int64_t batch_seq = 0;
      if (c.other == Other::Batch) {
        auto prepared = prep_and_reserve(*other, pointers(batch));
        ASSERT_TRUE(prepared) << prepared.error().to_string();
        batch_prepared = std::move(*prepared);
        auto first = other_shared->reserve_seqs_apart(batch.size());
        ASSERT_TRUE(first && *first);
        batch_seq = **first;
      }
      Result<void> other_done;
      const auto write_other = [&] {
        switch (c.other) {
          case Other::Batch: {
            auto written = write_shared_batch(other->db(), *other_shared, batch_prepared->preps, batch_seq,
                                              *batch_prepared->dictionary);
            other_done = !written ? Result<void>(std::unexpected(written.error()))
                         : *written ? other->db().commit()
                                    : Result<void>();
            break;
          }
          case Other::Flip:
            other_done = flip(*other, given);
            break;
        }
      };
      const auto write_other_again = [&] {
        if (c.other != Other::Batch) return write_other();
        auto added = add_batch_inner(*other, pointers(batch));
        other_done = added ? Result<void>() : Result<void>(std::unexpected(added.error()));
      };
      // The unused seqs of the lost attempt, taken where it took them:
      // after the batch's seqs, before the other writer's rows.
      const auto as_the_lost_attempt = [&] {
        if (c.lost_seqs > 0) {
          ASSERT_TRUE(shared_schema(writer->db())->reserve_seqs_apart(c.lost_seqs));
        }
      };

      Result<void> done;
      if (!racing) {
        as_the_lost_attempt();
        if (!other_ran_again) write_other();
        done = c.write(*writer, given);
        if (other_ran_again) write_other_again();
      } else {
        std::thread writing([&] { done = c.write(*writer, given); });
        EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
        std::thread other_writing([&] {
          write_other();
          other_ran_again = c.other == Other::Batch && !other_done &&
                            shared_schema(other->db())->lost_to_deadlock(other_done.error());
          if (other_ran_again) write_other_again();
        });
        EXPECT_TRUE(sessions_wait(schemas_.back(), 2));
        std::this_thread::sleep_for(past_the_check);
        PQclear(PQexec(raw, "ROLLBACK"));
        writing.join();
        other_writing.join();
      }
      PQfinish(raw);
      ASSERT_TRUE(other_done) << other_done.error().to_string();
      if (c.refused) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().to_string().rfind("MEM-E002", 0), 0u) << done.error().to_string();
      } else {
        EXPECT_TRUE(done) << done.error().to_string();
      }
      // No stored row names a term or token id the lost attempt took.
      for (const char* table : {"grains", "triples"})
        for (const char* column : {"ns", "s", "p", "o"})
          EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + table + " g LEFT JOIN " + s + "terms t ON t.id = g." +
                                 column + " WHERE g." + column + " IS NOT NULL AND t.id IS NULL"),
                    std::vector<std::string>{"0|"})
              << table << "." << column;
      EXPECT_EQ(rows_outside("SELECT count(*) FROM " + s + "fts_post f LEFT JOIN " + s +
                             "fts_vocab v ON v.id = f.term WHERE v.id IS NULL"),
                std::vector<std::string>{"0|"});
    }
    const std::size_t in_turn = schemas_.size() - 1;
    EXPECT_EQ(stored_but_clocks(in_turn - 1), stored_but_clocks(in_turn));
  }
}

// An audit record and an audited erasure started so that, were the locks
// taken in two orders, each would hold what the other needs next: the
// record's transaction waits for a term of its own that another connection
// is storing, and the erasure begins meanwhile. Both take the counter locks
// before the chain's head, so the erasure waits for the record's commit and
// the server finds no cycle: neither is rolled back and run again. Every
// attempt asks the server for its dictionary ids (the handles are fresh),
// and an identity id an insert there takes is never handed out again, so a
// rerun would leave the identities further on than the same writes one
// after the other do; the erasure builds its record once per attempt. The
// race stores what the record and then the erasure store, the erasure's
// record chained after the other.
TEST_F(PgWriteBatch, AnAuditRecordAndAnAuditedErasureQueueInsteadOfDeadlocking) {
  // Built once, so that both runs chain records of the same bytes.
  const core::Observation record =
      core::audit_observation("svc:cleaner", "erase", "held-target", std::nullopt, 0, 1700000000006);
  const core::Observation erasure_record =
      core::audit_observation("svc:cleaner", "erase", "by-age", std::nullopt, 1, 1700000000007);
  // The last identity ids the dictionary and the vocabulary handed out.
  const auto identities_taken = [&](std::size_t which) {
    const std::string table = "'\"" + schemas_.at(which) + "\".";
    return rows_outside("SELECT pg_sequence_last_value(pg_get_serial_sequence(" + table +
                        "terms', 'id')), pg_sequence_last_value(pg_get_serial_sequence(" + table + "fts_vocab', 'id'))");
  };

  for (const bool racing : {true, false}) {
    SCOPED_TRACE(racing ? "racing" : "one after the other");
    auto writer = open();
    ASSERT_TRUE(writer);
    auto eraser = open_again();
    ASSERT_TRUE(eraser);
    const std::string s = "\"" + schemas_.back() + "\".";
    const std::string_view terms[] = {"key", "status", "before", "agent:authz", "svc:cleaner", "erase", "by-age"};
    ASSERT_TRUE(writer->intern_terms(terms));
    auto before = add(*writer, fact("key", "status", "before", 1700000000001));
    ASSERT_TRUE(before) << before.error().to_string();
    HeldTerm held = hold_new_term(s, "held-target");
    ASSERT_FALSE(held.id.empty());
    if (!racing) end_held(held, true);

    int erasure_attempts = 0;
    const ErasureAudit erasure_audit = [&](std::uint64_t erased, const std::optional<HoldRecord>&,
                                           std::span<const core::Hash>) {
      ++erasure_attempts;
      EXPECT_EQ(erased, 1u);
      return erasure_record;
    };
    Result<core::Hash> appended = std::unexpected(core::KelnoError::storage("not run"));
    Result<ErasureReport> erased = std::unexpected(core::KelnoError::storage("not run"));
    const auto append = [&] { appended = append_audit(*writer, record); };
    const auto erase = [&] {
      erased = erase_where(*eraser, AgeScope{std::nullopt, 1700000000002, std::nullopt, std::nullopt, std::nullopt}, &erasure_audit);
    };
    if (!racing) {
      append();
      erase();
    } else {
      std::thread appending(append);
      EXPECT_TRUE(a_writer_waits_on_another(schemas_.back()));
      std::thread erasing(erase);
      EXPECT_TRUE(sessions_wait(schemas_.back(), 2));
      // The erasure's wait outlasts the server's deadlock check before the
      // record goes on.
      std::this_thread::sleep_for(past_the_deadlock_check());
      end_held(held, true);
      appending.join();
      erasing.join();
    }
    ASSERT_TRUE(appended) << appended.error().to_string();
    ASSERT_TRUE(erased) << erased.error().to_string();
    EXPECT_EQ(erased->erased_hashes, std::vector<std::string>{before->to_hex()});
    EXPECT_EQ(erasure_attempts, 1);
    auto head = writer->meta_get(kAuditHeadKey);
    ASSERT_TRUE(head && *head);
    EXPECT_TRUE((*head)->starts_with("2:")) << **head;
  }
  const std::size_t in_turn = schemas_.size() - 1;
  EXPECT_EQ(stored_but_clocks(in_turn - 1), stored_but_clocks(in_turn));
  EXPECT_EQ(identities_taken(in_turn - 1), identities_taken(in_turn));
}

// A failing statement, in a COPY run or in a pipeline, fails the
// transaction with the server's error (the call itself may return before
// the server answers: then the commit reports it and rolls back); nothing
// is stored and the connection goes on serving.
TEST_F(PgWriteBatch, AFailingStatementFailsTheCallAndLeavesTheConnectionUsable) {
  auto m = open();
  ASSERT_TRUE(m);
  constexpr std::string_view kPosting = "INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)";
  constexpr std::string_view kCorpus = "INSERT INTO corpus_idx(seq) VALUES (?1)";
  constexpr std::string_view kMeta = "INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)";
  const std::vector<std::vector<HotStatement>> cases = {
      // The repeated key inside a run of plain inserts (sent by COPY).
      {{kPosting, {pi(1), pi(999999), pi(1), pi(1)}}, {kCorpus, {pi(5000)}}, {kCorpus, {pi(5000)}}},
      // The repeated key between other statements (pipelined).
      {{kCorpus, {pi(5000)}}, {kMeta, {pt("k"), pt("v")}}, {kCorpus, {pi(5000)}}, {kPosting, {pi(1), pi(999999), pi(1), pi(1)}}},
  };
  for (std::vector<HotStatement> statements : cases) {
    Db& db = m->db();
    ASSERT_TRUE(db.begin());
    auto done = db.execute_hot_all(statements);
    if (done) done = db.commit();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().to_string().find("postgres error 23505"), std::string::npos) << done.error().to_string();
    EXPECT_TRUE(db.rollback());
    for (const char* table : {"fts_post", "corpus_idx"})
      EXPECT_TRUE(rows_outside("SELECT * FROM \"" + schemas_[0] + "\"." + table + " WHERE seq > 1000").empty())
          << table;
    auto h = add(*m, fact("after", "is", "stored"));
    EXPECT_TRUE(h) << h.error().to_string();
  }
}

// A write whose answer comes after its call returned: whatever the
// transaction does next reports the write's own failure, not the one of a
// transaction already aborted, and the commit stores nothing.
TEST_F(PgWriteBatch, ALaterFailureIsReportedByTheTransactionsNextStep) {
  auto m = open();
  ASSERT_TRUE(m);
  constexpr std::string_view kCorpus = "INSERT INTO corpus_idx(seq) VALUES (?1)";
  constexpr std::string_view kCorpus2 = "INSERT INTO corpus_idx(seq) VALUES (?1),(?2)";
  const std::string count = "SELECT count(*) FROM corpus_idx";
  enum class Next { Write, Query, Commit };
  for (Next next : {Next::Write, Next::Query, Next::Commit}) {
    Db& db = m->db();
    ASSERT_TRUE(db.begin());
    // Enough statements that they go to the writer thread, the last one
    // repeating the first one's key.
    std::vector<HotStatement> failing;
    for (int i = 0; i < 100; ++i) failing.push_back({kCorpus, {pi(7100 + i)}});
    failing.push_back({kCorpus, {pi(7100)}});
    std::vector<HotStatement> fine = {{kCorpus2, {pi(7001), pi(7002)}}, {kCorpus, {pi(7003)}}};
    auto done = db.execute_hot_all(failing);
    if (done && next == Next::Write) done = db.execute_hot_all(fine);
    if (done && next == Next::Query) {
      if (auto rows = db.query(count, {}); !rows) done = std::unexpected(rows.error());
    }
    if (done) done = db.commit();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().to_string().find("postgres error 23505"), std::string::npos) << done.error().to_string();
    EXPECT_TRUE(db.rollback());
    EXPECT_TRUE(rows_outside("SELECT * FROM \"" + schemas_[0] + "\".corpus_idx WHERE seq >= 7000").empty());
    auto h = add(*m, fact("after", "is", "stored"));
    EXPECT_TRUE(h) << h.error().to_string();
  }
}

// The COMMIT goes with the transaction's last writes, in whatever form they
// take: the end of a pipeline, the query of a COPY, or alone after the
// writer thread's jobs. A COMMIT the server refuses (a deferred check
// fails only then) reports the server's error, stores nothing, and leaves
// the connection usable; a COMMIT that goes through stores every row.
TEST_F(PgWriteBatch, ACommitSentWithTheLastWritesReportsItsOwnRefusal) {
  auto m = open();
  ASSERT_TRUE(m);
  const std::string s = "\"" + schemas_[0] + "\".";
  testing::run_outside("CREATE FUNCTION " + s +
                       "refuse_seq() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.seq = 9999 THEN "
                       "RAISE EXCEPTION 'refused at commit'; END IF; RETURN NULL; END $$");
  testing::run_outside("CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON " + s +
                       "corpus_idx DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + s + "refuse_seq()");
  constexpr std::string_view kCorpus = "INSERT INTO corpus_idx(seq) VALUES (?1)";
  constexpr std::string_view kMeta = "INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)";
  struct Case {
    const char* form;
    int statements;  // corpus rows, from seq 9000 on
    bool meta_last;  // a pipelined statement ends the writes
  };
  const std::vector<Case> cases = {
      {"held, pipelined", 2, true},
      {"held, ending in a COPY", 3, false},
      {"on the writer thread", 200, false},
      {"on the writer thread, pipelined", 200, true},
  };
  for (const Case& c : cases) {
    for (bool refused : {true, false}) {
      SCOPED_TRACE(std::string(c.form) + (refused ? ", refused" : ", stored"));
      Db& db = m->db();
      ASSERT_TRUE(db.begin());
      std::vector<HotStatement> statements;
      for (int i = 0; i < c.statements; ++i) statements.push_back({kCorpus, {pi(i == 1 && refused ? 9999 : 9000 + i)}});
      if (c.meta_last) statements.push_back({kMeta, {pt("commit-test"), pt(c.form)}});
      auto done = db.execute_hot_all(statements);
      if (done) done = db.commit();
      const auto stored = rows_outside("SELECT count(*) FROM " + s + "corpus_idx WHERE seq >= 9000");
      if (refused) {
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().to_string().find("refused at commit"), std::string::npos) << done.error().to_string();
        EXPECT_TRUE(db.rollback());
        EXPECT_EQ(stored, std::vector<std::string>{"0|"});
      } else {
        ASSERT_TRUE(done) << done.error().to_string();
        EXPECT_EQ(stored, std::vector<std::string>{std::to_string(c.statements) + "|"});
        testing::run_outside("DELETE FROM " + s + "corpus_idx WHERE seq >= 9000");
      }
      auto h = add(*m, fact("after", "is", "stored"));
      EXPECT_TRUE(h) << h.error().to_string();
    }
  }
}

// A batch whose rows collide on the server after some slices were sent
// fails whole: no row of it stays, and a later batch stores as usual.
// A row already holding a key the batch will write makes the server refuse
// one of its COPYs: in a slice's rows, sent from the helper thread while
// the caller prepares the next slice (fts_doc); in the grain rows, encoded
// while the last slices were still being sent (grains, whose seq collides,
// so the insert that skips stored addresses is refused too); in the op log
// after the counter locks (oplog). Each time the call fails with the
// server's code, leaves nothing of the batch, and the same batch, once the
// row is gone, stores it whole.
TEST_F(PgWriteBatch, ABatchFailingMidStreamLeavesNothingOfItself) {
  struct Case {
    const char* table;
    const char* planted;
  };
  // The batch's seqs and op sequence numbers start at 1; 700 belongs to its
  // second slice of rows.
  const Case cases[] = {
      {"fts_doc", "INSERT INTO {s}fts_doc(seq) VALUES (700)"},
      {"grains", "INSERT INTO {s}grains(seq, hash, blob) VALUES (700, '\\x00', '\\x00')"},
      {"oplog", "INSERT INTO {s}oplog(op_seq) VALUES (700)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    auto m = open();
    ASSERT_TRUE(m);
    const std::string s = "\"" + schemas_.back() + "\".";
    std::string planted = c.planted;
    planted.replace(planted.find("{s}"), 3, s);
    testing::run_outside(planted);
    std::vector<core::Fact> facts = varied_facts(0, 1500);
    auto added = add_batch_inner(*m, pointers(facts));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().to_string().find("postgres error 23505"), std::string::npos) << added.error().to_string();
    const auto stored = dump(schemas_.size() - 1);
    for (const auto& [table, rows] : stored) {
      if (table == "terms" || table == "fts_vocab") continue;  // the dictionary is kept, as on every failed write
      EXPECT_EQ(rows.size(), table == c.table ? 1u : 0u) << table;
    }
    testing::run_outside("DELETE FROM " + s + c.table);
    auto again = add_batch_inner(*m, pointers(facts));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(rows_outside("SELECT seq FROM " + s + "grains").size(), 1500u);
    EXPECT_EQ(rows_outside("SELECT seq FROM " + s + "fts_doc").size(), 1500u);
    EXPECT_EQ(rows_outside("SELECT op_seq FROM " + s + "oplog").size(), 1500u);
  }
}

// Which statements may go by COPY and which are key deletes: anything
// else must keep its own statement.
TEST(PgBulkForms, OnlyPlainInsertsGoByCopyAndOnlyKeyEqualityDeletesBatch) {
  // The placeholders a row of a copied form holds; 0: the form is not copied.
  const std::vector<std::pair<std::string_view, std::size_t>> copies = {
      {"INSERT INTO t(a,b) VALUES (?1,?2)", 2},
      {"INSERT OR ROLLBACK INTO t(a,b) VALUES (?1,?2),(?3,?4)", 2},
      {"INSERT INTO t(a,b,c) VALUES (?,NULL,1),(?,NULL,1)", 1},     // constants filled in
      {"INSERT INTO t(a,b) VALUES (?,NULL),(?,1)", 0},              // rows that differ
      {"INSERT INTO t(a,b) VALUES (NULL,1)", 0},                    // no placeholder
      {"INSERT INTO t(a,b) VALUES (?1,'x')", 0},                    // a text constant
      {"INSERT INTO t(a,b) VALUES (?1, ?2)", 0},                    // not the store's own layout
      {"INSERT INTO t(a,b) VALUES (?1,vector32(?2))", 0},           // an expression
      {"INSERT INTO t(a,b,c) VALUES (?1,?2)", 0},                   // columns and fields differ
      {"INSERT OR REPLACE INTO t(a,b) VALUES (?1,?2)", 0},          // an upsert
      {"INSERT INTO t(a,b) VALUES (?1,?2) ON CONFLICT DO NOTHING", 0},
  };
  for (const auto& [sql, width] : copies) {
    auto target = copy_target(sql);
    EXPECT_EQ(target.has_value(), width > 0) << sql;
    if (target) {
      EXPECT_EQ(target->width, width) << sql;
    }
  }
  const auto constants = copy_target("INSERT INTO t(a,b,c) VALUES (?,NULL,-1)");
  ASSERT_TRUE(constants);
  ASSERT_EQ(constants->fields.size(), 3u);
  EXPECT_TRUE(constants->fields[0].placeholder);
  EXPECT_FALSE(constants->fields[1].placeholder || constants->fields[1].constant);
  EXPECT_EQ(constants->fields[2].constant, std::optional<std::int64_t>(-1));

  const auto heads = key_delete("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3");
  ASSERT_TRUE(heads);
  EXPECT_EQ(heads->table, "heads");
  EXPECT_EQ(heads->columns, (std::vector<std::string>{"ns", "s", "p"}));
  for (std::string_view other : {"DELETE FROM heads WHERE ns=?1 AND s=?2 AND p<?3", "DELETE FROM heads WHERE ns=?2",
                                 "DELETE FROM heads WHERE ns=?1 OR s=?2", "DELETE FROM heads",
                                 "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 RETURNING seq"})
    EXPECT_FALSE(key_delete(other)) << other;
}

// Upserts whose rows are bare placeholders go as arrays, the conflict key
// found among the columns; anything else stays a statement.
TEST(PgBulkForms, OnlyUpsertsOfBarePlaceholdersGoAsArrays) {
  const auto latest = upsert_form(
      "INSERT INTO \"s\".entity_latest(ns,s,p,o,seq,hash) VALUES ($1,$2,$3,$4,$5,$6),($7,$8,$9,$10,$11,$12) "
      "ON CONFLICT (ns,s,p) DO UPDATE SET o = EXCLUDED.o, seq = EXCLUDED.seq, hash = EXCLUDED.hash");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->width, 6u);
  EXPECT_EQ(latest->key, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(latest->head, "INSERT INTO \"s\".entity_latest(ns,s,p,o,seq,hash)");
  EXPECT_EQ(latest->tail, " ON CONFLICT (ns,s,p) DO UPDATE SET o = EXCLUDED.o, seq = EXCLUDED.seq, hash = EXCLUDED.hash");
  for (std::string_view other : {
           "INSERT INTO t(a,b) VALUES ($1,$2)",                                          // no conflict clause
           "INSERT INTO t(a,b) VALUES ($1,$2) ON CONFLICT DO NOTHING",                   // nothing to update
           "INSERT INTO t(a,b) VALUES ($1,NULL) ON CONFLICT (a) DO UPDATE SET b = 1",    // a constant
           "INSERT INTO t(a,b) VALUES ($1,$2,$3) ON CONFLICT (a) DO UPDATE SET b = 1",   // fields and columns differ
           "INSERT INTO t(a,b) VALUES ($1,$2) ON CONFLICT (c) DO UPDATE SET b = 1",      // key not among the columns
           "INSERT INTO t(a,b) SELECT $1, $2 ON CONFLICT (a) DO UPDATE SET b = 1",
       })
    EXPECT_FALSE(upsert_form(other)) << other;
}

// Merged jobs bring each table's statements together, in their order,
// only between statements that write one table alone.
TEST(PgBulkForms, MergedJobsGroupEachTablesStatementsBetweenOthers) {
  const std::vector<std::pair<std::string_view, std::string_view>> tables = {
      {"INSERT INTO fts_post(term,seq,ns,tf) VALUES (?1,?2,?3,?4)", "fts_post"},
      {"INSERT OR REPLACE INTO fts_doc(seq,len) VALUES (?1,?2)", "fts_doc"},
      {"INSERT OR ROLLBACK INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)", "oplog"},
      {"DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3", "heads"},
      {"INSERT INTO t(a) VALUES ((SELECT max(a) FROM u))", ""},
      {"INSERT INTO t(a) SELECT a FROM u", ""},
      {"UPDATE ns_reg SET n = n + ?2 WHERE ns = ?1", ""},
      {"DELETE FROM heads WHERE ns=?1 OR s=?2", ""},
  };
  for (const auto& [sql, table] : tables) EXPECT_EQ(sole_table(sql), table) << sql;

  auto job = [](std::vector<std::pair<std::string, std::int64_t>> rows) {
    std::vector<BulkStatement> out;
    for (auto& [table, v] : rows) out.push_back({table + std::to_string(v), {}, {}, {v}, table});
    return out;
  };
  std::vector<std::vector<BulkStatement>> jobs;
  jobs.push_back(job({{"a", 1}, {"b", 2}, {"a", 3}}));
  jobs.push_back(job({{"b", 4}, {"", 5}, {"b", 6}}));
  jobs.push_back(job({{"a", 7}, {"b", 8}}));
  std::vector<std::int64_t> order;
  for (const BulkStatement& s : merge_jobs(std::move(jobs))) order.push_back(std::get<std::int64_t>(s.params.at(0)));
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 3, 2, 4, 5, 6, 8, 7}));
}

}  // namespace
}  // namespace kelno::store::pg
