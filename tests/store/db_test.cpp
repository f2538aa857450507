/*
 * Exercises the embedded database through real files in temporary folders: how values are read
 * back, its settings, its reuse of prepared statements, transactions, term scrubbing and the
 * vector functions. Most tests open a database with the shared helper, create a small table of
 * their own and check what a query returns. The transaction tests put a fault-injecting wrapper
 * around that database and steer it through a plan they keep a shared pointer to, disarming it
 * before they check the recovery.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "store/ddl.hpp"
#include "store/embedded_db.hpp"
#include "store/fault_db.hpp"
#include "store/vector_sql.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

using testing::TempDir;

// Hands over sole ownership, so a test closes its database by letting the pointer go out of scope.
std::unique_ptr<EmbeddedDb> open_db(const std::string& path) {
  auto db = EmbeddedDb::open(path, std::nullopt);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().to_string());
  return std::move(*db);
}

TEST(DbRow, BlobAccessorNeverConverts) {
  Row row{{nullptr, std::int64_t{7}, 1.5, std::string("text"), Bytes{}, Bytes{1, 2}}};
  // Null, integer, real and text hold no blob, and index 6 lies one past the last of the six
  // values: that too answers no value instead of reading outside the row.
  for (std::size_t i : {0u, 1u, 2u, 3u, 6u}) EXPECT_FALSE(row.blob(i).has_value()) << i;
  ASSERT_TRUE(row.blob(4).has_value());  // an empty blob is present
  EXPECT_TRUE(row.blob(4)->empty());
  EXPECT_EQ(*row.blob(5), (Bytes{1, 2}));
}

TEST(DbEmbedded, CreatesReopensAndRoundTripsEveryValueKind) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  {
    // This handle lives only in the inner block. It is closed before the path is opened again, so
    // the rows read below come from the file and not from the first connection.
    auto db = open_db(path);
    ASSERT_TRUE(db->execute("CREATE TABLE t(a, b, c, d, e)", {}));
    // A NUL inside a text or blob must survive: lengths are always passed.
    auto n = db->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)",
                         {nullptr, pi(-5), 2.25, pt(std::string_view("a\0b", 3)), pb(std::string_view("\0\1", 2))});
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1u);
    // An empty text sits beside an empty blob here; the blob is bound as a parameter and must not
    // come back as NULL.
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 2, 3, '', ?1)", {Bytes{}}));
  }
  auto db = open_db(path);
  auto rows = db->query("SELECT a, b, c, d, e FROM t ORDER BY rowid", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const Row& r = (*rows)[0];
  EXPECT_TRUE(r.is_null(0));
  EXPECT_EQ(r.integer(1), -5);
  EXPECT_EQ(r.real(2), 2.25);
  // The length 3 is given explicitly, since a view built from the bare literal would end at the
  // NUL and compare only "a".
  EXPECT_EQ(r.text(3), std::string_view("a\0b", 3));
  EXPECT_EQ(*r.blob(4), (Bytes{0, 1}));
  ASSERT_TRUE((*rows)[1].blob(4).has_value()) << "an empty blob stays a blob, not NULL";

  // A query that matches nothing succeeds with an empty list; it is not an error.
  auto none = db->query("SELECT a FROM t WHERE 0", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Integer rows keep exactly the rows whose every value reads as an
// integer from the row objects, in order; a width other than the
// statement's answers none, and the fault wrapper answers none too.
TEST(DbEmbedded, IntegerRowsKeepTheRowsEveryValueOfWhichIsAnInteger) {
  TempDir dir;
  auto db = open_db(dir.path("m.db"));
  ASSERT_TRUE(db->execute("CREATE TABLE t(a, b)", {}));
  // Three rows qualify: (1, 2), (-8, 9) and the pair of 64-bit limits. The others each hold a
  // NULL, a real, a text or a blob. The columns are declared without a type, so the engine keeps
  // '6' as text instead of converting it to an integer.
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1, 2), (3, NULL), (4.5, 5), ('6', 7), (-8, 9), (10, x'0b'), "
                          "(9223372036854775807, -9223372036854775808)",
                          {}));
  // With NULL bound, the condition holds for all seven rows, as no a is NULL. It gives the
  // statement a parameter to bind without filtering anything out.
  constexpr std::string_view kAll = "SELECT a, b FROM t WHERE a IS NOT ?1 ORDER BY rowid";
  auto rows = db->query_hot(kAll, {nullptr});
  ASSERT_TRUE(rows);
  IntRun want;
  for (const Row& r : *rows) {
    if (r.integer(0) && r.integer(1)) {
      want.push_back(*r.integer(0));
      want.push_back(*r.integer(1));
    }
  }
  // The answer has two layers: the outer one tells whether the query failed, the inner one whether
  // integer rows could be given at all. Both are checked before the run is read.
  auto got = db->query_hot_ints(kAll, {nullptr}, 2);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, want);
  // Three rows of two integers each. Without this count the comparison above would also pass if
  // both sides were empty.
  EXPECT_EQ(want.size(), 6u);
  auto wrong = db->query_hot_ints(kAll, {nullptr}, 3);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->has_value());
  // The wrapper takes over the database here, so db is empty from this point and this check has to
  // come last.
  FaultDb faults(std::move(db), std::make_shared<FaultPlan>());
  auto wrapped = faults.query_hot_ints(kAll, {nullptr}, 2);
  ASSERT_TRUE(wrapped);
  EXPECT_FALSE(wrapped->has_value()) << "the wrapper leaves reads to the statements it counts";
}

TEST(DbEmbedded, CommitsGoToASyncedWriteAheadLog) {
  // A returned COMMIT must survive a power loss: the log is synced at every
  // commit (FULL or above), and in the rollback mode of a file not yet
  // converted the journal's deletion is the commit point, so the directory
  // is synced too (EXTRA).
  TempDir dir;
  auto db = open_db(dir.path("m.db"));
  auto mode = db->query("PRAGMA journal_mode", {});
  ASSERT_TRUE(mode && !mode->empty());
  EXPECT_EQ(mode->front().text(0), "wal");
  auto sync = db->query("PRAGMA synchronous", {});
  ASSERT_TRUE(sync && !sync->empty());
  // The engine numbers its levels OFF 0, NORMAL 1, FULL 2 and EXTRA 3.
  EXPECT_EQ(sync->front().integer(0), 3);
}

TEST(DbEmbedded, DeletedRowsAreOverwrittenWhateverTheLibraryDefault) {
  // Erasure relies on freed cells and pages being zeroed; the library's
  // build default must not decide that.
  TempDir dir;
  auto db = open_db(dir.path("m.db"));
  auto secure = db->query("PRAGMA secure_delete", {});
  ASSERT_TRUE(secure && !secure->empty());
  // The value 1 is full overwriting. The engine's FAST setting reads back as 2 and may leave old
  // content in free pages, so a check for merely nonzero would be too weak.
  EXPECT_EQ(secure->front().integer(0), 1);
}

TEST(DbEmbedded, HotStatementsAreReusedAndFailuresNotCached) {
  TempDir dir;
  auto db = open_db(dir.path("m.db"));
  ASSERT_TRUE(db->execute("CREATE TABLE t(k, v)", {}));
  static constexpr std::string_view kInsert = "INSERT INTO t VALUES (?1, ?2)";
  ASSERT_TRUE(db->execute_hot(kInsert, {pi(1), pt("one")}));
  // The same statement text runs again with other parameters, so the cache must still count one
  // entry afterwards.
  ASSERT_TRUE(db->execute_hot(kInsert, {pi(2), nullptr}));
  EXPECT_EQ(db->hot_cache_size(), 1u);
  auto rows = db->query_hot("SELECT v FROM t WHERE k = ?1", {pi(2)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].is_null(0)) << "the second run must not see the first run's parameters";

  static constexpr std::string_view kBad = "SELECT nope FROM missing";
  auto bad = db->query_hot(kBad, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "STO-E001");
  EXPECT_EQ(db->hot_cache_size(), 2u) << "the insert and the select";
  // Creating the table makes the very same text valid. Had the failure been cached, the retry
  // below would still fail.
  ASSERT_TRUE(db->execute("CREATE TABLE missing(nope)", {}));
  EXPECT_TRUE(db->query_hot(kBad, {})) << "a failed preparation is retried";
}

TEST(DbEmbedded, CapabilityAnswersAndVectorIndexRefusals) {
  TempDir dir;
  auto db = open_db(dir.path("m.db"));
  auto ann = db->ensure_ann_index(16, 64, 40);
  ASSERT_FALSE(ann);
  EXPECT_EQ(ann.error().to_string(),
            "STO-E007: no approximate vector index on this backend: the embedded engine stores vectors as BLOBs "
            "and scans them exactly; scope the query by namespace or subject instead, or use the postgres backend");
  auto ef = db->set_ann_ef_search(10);
  ASSERT_FALSE(ef);
  EXPECT_EQ(ef.error().to_string(),
            "STO-E007: no approximate vector index on this backend: no ANN index on this backend to tune");
  // Dropping an index and asking for exact scans succeed, while building or tuning an index is
  // refused: the engine already scans exactly, so there is nothing to undo.
  EXPECT_TRUE(db->drop_ann_index());
  EXPECT_TRUE(db->ensure_embeddings(384));
  EXPECT_TRUE(db->set_exact_vector_scan(true));
  // The dictionary's look-ups over the store's own tables: a result is
  // read only once it holds a value (an error read as one is undefined).
  for (std::string_view ddl : kStoreDdl) ASSERT_TRUE(db->execute(ddl, {}));
  // An unknown term is a successful answer holding nothing, which keeps "not there" apart from a
  // failed query.
  auto absent = db->lookup_term("x");
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_EQ(*absent, std::nullopt);
  auto absent_id = db->lookup_term_str(1);
  ASSERT_TRUE(absent_id) << absent_id.error().to_string();
  EXPECT_EQ(*absent_id, std::nullopt);
  ASSERT_TRUE(db->execute("INSERT INTO terms(id, term) VALUES (1, 'x')", {}));
  // An error would turn into an empty optional here and fail the comparison, so no value is read
  // out of a failed result.
  EXPECT_EQ(db->lookup_term("x").value_or(std::nullopt), std::optional<std::int64_t>(1));
  EXPECT_EQ(db->lookup_term_str(1).value_or(std::nullopt), std::optional<std::string>("x"));
  EXPECT_FALSE(db->prefers_batched_reads());
  EXPECT_TRUE(db->seeds_state_at_open());
  EXPECT_EQ(db->for_update(), "");
}

TEST(DbTxn, WorkFailureRollsBackAndCommitFailureLeavesNoTransaction) {
  TempDir dir;
  auto plan = std::make_shared<FaultPlan>();
  // The wrapper owns the database but only shares the plan, which lets the test arm and disarm
  // faults while the wrapper is in use.
  FaultDb db(open_db(dir.path("m.db")), plan);
  ASSERT_TRUE(db.execute("CREATE TABLE t(x)", {}));

  auto failed = with_txn(db, [](Db& d) -> Result<int> {
    // The insert itself succeeds; it is the error returned after it that must make the transaction
    // roll back.
    EXPECT_TRUE(d.execute("INSERT INTO t VALUES (1)", {}));
    return std::unexpected(KelnoError::validation("work failed"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "VAL-E001");

  plan->fail_commit = true;
  auto committed = with_txn(db, [](Db& d) -> Result<int> {
    EXPECT_TRUE(d.execute("INSERT INTO t VALUES (2)", {}));
    return 5;
  });
  ASSERT_FALSE(committed);
  EXPECT_NE(committed.error().payload().find("injected fault: commit"), std::string::npos);
  plan->disarm();

  // No transaction was left open: a new one begins and commits.
  auto ok = with_txn(db, [](Db& d) -> Result<int> {
    KELNO_TRY_VOID(d.execute("INSERT INTO t VALUES (3)", {}));
    return 1;
  });
  ASSERT_TRUE(ok) << ok.error().to_string();
  auto rows = db.query("SELECT x FROM t", {});
  ASSERT_TRUE(rows);
  // Only the 3 may remain. A surviving 1 would mean the failed work was not rolled back, a
  // surviving 2 that the failed commit was kept.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].integer(0), 3);
}

TEST(DbTxn, NthStatementFaultAndRealCommitFailureRecover) {
  TempDir dir;
  auto plan = std::make_shared<FaultPlan>();
  FaultDb db(open_db(dir.path("m.db")), plan);
  ASSERT_TRUE(db.execute("CREATE TABLE t(x UNIQUE)", {}));
  plan->arm_statement(2);
  auto r = with_txn(db, [](Db& d) -> Result<void> {
    KELNO_TRY_VOID(d.execute("INSERT INTO t VALUES (1)", {}));
    KELNO_TRY_VOID(d.execute("INSERT INTO t VALUES (2)", {}));
    return {};
  });
  ASSERT_FALSE(r);
  // Confirms that the transaction failed through the injected fault, once, and not through an SQL
  // error of its own.
  EXPECT_EQ(plan->faults, 1u);
  plan->disarm();
  EXPECT_TRUE(db.query("SELECT x FROM t", {})->empty());

  // A deferred constraint fails at COMMIT itself; the engine would keep the
  // transaction open, the backend must not.
  ASSERT_TRUE(db.execute("PRAGMA foreign_keys=ON", {}));
  ASSERT_TRUE(db.execute("CREATE TABLE p(id INTEGER PRIMARY KEY)", {}));
  // Being deferred, the constraint lets the insert of 42 pass although p is empty, and is checked
  // only at commit.
  ASSERT_TRUE(db.execute("CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)", {}));
  ASSERT_TRUE(db.begin());
  ASSERT_TRUE(db.execute("INSERT INTO c VALUES (42)", {}));
  EXPECT_FALSE(db.commit());
  // The engine refuses a BEGIN inside an open transaction, so success here proves the failed
  // commit closed it.
  EXPECT_TRUE(db.begin()) << "a failed commit left the transaction open";
  EXPECT_TRUE(db.rollback());
}

TEST(DbEmbedded, ScrubTermOnlyOverwritesUnreferencedTermsOnce) {
  TempDir dir;
  auto db = open_db(dir.path("m.db"));
  // Term 1 is used as the namespace of the one grain, while term 2 is used by no row in these
  // tables.
  for (auto sql : {"CREATE TABLE terms(id INTEGER PRIMARY KEY, term TEXT UNIQUE)",
                   "CREATE TABLE triples(ns, s, p, o, seq, cur)", "CREATE TABLE thread_idx(ns, session, seq)",
                   "CREATE TABLE run_idx(ns, run, seq)", "CREATE TABLE grains(seq, ns)",
                   "INSERT INTO terms VALUES (1, 'ns'), (2, 'alice')", "INSERT INTO grains VALUES (1, 1)"})
    ASSERT_TRUE(db->execute(sql, {}));
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the e of "erased" is one.
  const std::string erased = std::string("\x01") + "erased:2";
  EXPECT_EQ(*db->scrub_term(1, "\x01" "erased:1"), 0u) << "still a grain's namespace";
  EXPECT_EQ(*db->scrub_term(2, erased), 1u);
  // The result counts the terms changed, so repeating a scrub gives 0, as does the unknown id 99
  // below; neither is an error.
  EXPECT_EQ(*db->scrub_term(2, erased), 0u) << "scrubbed once already";
  EXPECT_EQ(*db->scrub_term(99, erased), 0u);
}

// Returns the raw bytes of the floats, four for each in the machine's own byte order, not hex
// digits.
std::string float_blob_hex(const std::vector<float>& v) {
  std::string s(v.size() * 4, '\0');
  std::memcpy(s.data(), v.data(), s.size());
  return s;
}

TEST(DbVector, Vector32AndCosineDistance) {
  TempDir dir;
  auto db = open_db(dir.path("m.db"));
  // The second vector is at right angles to the first, so their distance is 1. The third is twice
  // the first: the dot product is 14.5 and the norms multiply to the square root of 7.25 * 29,
  // also 14.5, giving 1 - 1 = 0. The text form allows outer spaces and exponents, and a NULL
  // argument yields NULL.
  auto rows = db->query("SELECT vector32(?1), vector_distance_cos(vector32(?1), vector32(?2)), "
                        "vector_distance_cos(vector32(?1), vector32(?3)), vector_distance_cos(NULL, vector32(?1))",
                        {pt(" [1, 0, 2.5e0] "), pt("[0,1,0]"), pt("[2,0,5]")});
  ASSERT_TRUE(rows) << rows.error().to_string();
  const Row& r = (*rows)[0];
  EXPECT_EQ(*r.blob(0), std::get<Bytes>(pb(float_blob_hex({1, 0, 2.5f}))));
  EXPECT_NEAR(*r.real(1), 1.0, 1e-9);
  EXPECT_NEAR(*r.real(2), 0.0, 1e-6);
  EXPECT_TRUE(r.is_null(3));

  // Refused are an empty list, a trailing or missing comma, missing brackets, a NaN, a number too
  // large, a leading plus and text after the closing bracket.
  for (const char* bad : {"[]", "[1,]", "[1 2]", "1,2", "[nan]", "[1e999]", "[+1]", "[1] x"}) {
    EXPECT_FALSE(db->query("SELECT vector32(?1)", {pt(bad)})) << bad;
  }
  EXPECT_FALSE(db->query("SELECT vector_distance_cos(vector32('[1,2]'), vector32('[1,2,3]'))", {}));
}

TEST(DbVector, DistanceKernelMatchesDoubleReference) {
  // The lengths 15, 16 and 17 lie on both sides of a multiple of 16, where a kernel working in
  // blocks would switch to handling leftovers.
  for (std::size_t n : {1u, 15u, 16u, 17u, 384u}) {
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The offset 0.5 keeps the first element from being zero. At length 1, sin(0) would give a
      // zero norm and the reference below would divide zero by zero.
      a[i] = std::sin(static_cast<float>(i) + 0.5f);
      b[i] = std::cos(static_cast<float>(i) * 0.3f);
    }
    // The sums are kept in double so that the reference's own rounding stays far below the 1e-5
    // allowed.
    double d = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < n; ++i) {
      d += double(a[i]) * b[i];
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    const double want = 1.0 - d / std::sqrt(na * nb);
    EXPECT_NEAR(cosine_distance(reinterpret_cast<const std::uint8_t*>(a.data()),
                                reinterpret_cast<const std::uint8_t*>(b.data()), n),
                want, 1e-5)
        << n;
  }
  // A zero vector has no direction and the formula would give 0 / 0; the kernel must answer
  // exactly 1.0, the distance of unrelated vectors, and not NaN.
  const float zero[4] = {0, 0, 0, 0};
  const float one[4] = {1, 0, 0, 0};
  EXPECT_EQ(cosine_distance(reinterpret_cast<const std::uint8_t*>(zero), reinterpret_cast<const std::uint8_t*>(one), 4),
            1.0);
}

}  // namespace
}  // namespace kelno::store
