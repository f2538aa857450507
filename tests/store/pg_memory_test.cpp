// PostgreSQL memories against the test run's server: open and bootstrap,
// the server-side counters and dictionary, vectors, and the drop.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "core/crypto/sha256.hpp"
#include "pg_test_server.hpp"
#include "store/open.hpp"
#include "store/pg/drop.hpp"
#include "store/pg/url.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/store_ddl.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/telemetry.hpp"

namespace kelno::store::pg {
namespace {

using testing::fresh_schema;
using testing::url_with;

// Exercises PostgreSQL-backed memories on a live server at two levels: PgDb handles opened
// directly with this stamp, and whole stores opened through open_postgres_internal. A PgMemory
// test works in a schema of its own, which the fixture names but does not create, so the first
// read-write open is what bootstraps it. Rows are often planted or inspected through run_outside,
// beside the handle under test, which separates what a handle has cached from what the server
// holds. The pool tests use no schema; they share process-wide state instead, the pool registry
// and the sweeping thread, so a pool test can meet a sweeper that an earlier one started.
constexpr SchemaStamp kStamp{.table = "meta", .key = "pg_schema", .value = "2"};

class PgMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    schema_ = fresh_schema("mem");
    dsn_ = url_with("application_name=pgmem");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped or failed; schema_ is then still empty
    // and no DROP may be built from it. The _meta schema exists only for the paired layout, which
    // IF EXISTS allows for.
    if (!schema_.empty())
      for (const std::string& s : {schema_, schema_ + "_meta"})
        testing::run_outside("DROP SCHEMA IF EXISTS " + s + " CASCADE");
  }
  // The extra text is appended to a DSN that already has a query part, so it must begin with "&".
  Result<std::unique_ptr<PgDb>> open(bool read_only = false, const std::string& extra = "") {
    return PgDb::open(dsn_ + extra, schema_, kPgStoreDdl, read_only, kStamp);
  }
  // Turns success into a text too, so a comparison with an expected error fails readably instead
  // of reading the error of a Result that holds none.
  std::string error_of(const Result<std::unique_ptr<PgDb>>& r) { return r ? "<ok>" : r.error().to_string(); }
  std::string q(const std::string& table) const { return "\"" + schema_ + "\"." + table; }

  std::string schema_;
  std::string dsn_;
};

// Walks one schema through its states in order: absent, present but empty, then bootstrapped and
// stamped. The order matters, since the first successful read-write open ends the states in which
// the earlier refusals can be seen.
TEST_F(PgMemory, OpenRefusalsNameWhatIsMissing) {
  const std::string s = "\"" + schema_ + "\"";
  EXPECT_EQ(error_of(open(false, "&provision=never")),
            "STO-E008: postgres schema " + s +
                " does not exist, and this DSN says provision=never \xE2\x80\x94 so no CREATE SCHEMA was attempted. "
                "Either a schema name is wrong, or the memory has never been created: have the memory open once "
                "read-write with provision=auto (the default) by a role that may create it, then retry");
  // A read-only open of an absent schema is refused with a code of its own, STO-E005, where
  // provision=never on a read-write open gives STO-E008.
  EXPECT_TRUE(error_of(open(true)).starts_with("STO-E005: postgres schema " + s + " does not exist"));
  // A bare schema without tables moves both refusals from "does not exist" to their second
  // wording: missing tables for the read-only open, a missing stamp for provision=never.
  ASSERT_TRUE(testing::run_outside("CREATE SCHEMA " + schema_));
  EXPECT_EQ(error_of(open(true)),
            "STO-E005: postgres schema " + s + " exists but is not fully initialized \xE2\x80\x94 missing table(s): " +
                q("meta") + ", " + q("terms") + ", " + q("grains") + ", " + q("oplog") + ", " + q("fts_doc") +
                " \xE2\x80\x94 a read-only open never runs bootstrap DDL to add them. Have the owning role open this "
                "memory read-write once to finish migrating it, then retry read-only");
  EXPECT_TRUE(error_of(open(false, "&provision=never")).starts_with("STO-E008: postgres schema " + s +
                                                                    " exists but is not stamped at schema version 2"));
  EXPECT_EQ(error_of(open(false, "&provision=bogus")),
            "VAL-E001: validation error: postgres URL: provision=\"bogus\" is not a mode (auto|never)");

  // Bootstrapped once; afterwards the stamp short-cuts every check, even an
  // unreadable provision value.
  auto first = open();
  ASSERT_TRUE(first) << error_of(first);
  // False because this handle found no stamp and did the bootstrap itself; the next open finds the
  // stamp and reports true.
  EXPECT_FALSE((*first)->stamp_current());
  auto again = open(false, "&provision=bogus");
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_TRUE((*again)->stamp_current());
  EXPECT_TRUE(open(true));

  // A paired DSN over a schema that keeps its metadata in-schema.
  EXPECT_TRUE(error_of(open(true, "&meta_schema=" + schema_ + "_meta"))
                  .starts_with("STO-E011: postgres schema " + s + " carries its engine metadata in-schema"));
}

// Each reservation advances the stored counters by the counts asked for and returns the first
// value of each range. The clock also jumps ahead to satisfy the floor or the minimum.
TEST_F(PgMemory, CountersReserveRangesUnderTheirRowLocks) {
  auto db = open();
  ASSERT_TRUE(db) << error_of(db);
  // Three distinct starting values, so that a range taken from the wrong counter row shows up in
  // the result.
  ASSERT_TRUE((*db)->execute("UPDATE counters SET v = CASE name WHEN 'seq' THEN 10 WHEN 'op' THEN 20 ELSE 1000 END", {}));
  struct Case {
    std::int64_t n_seq, n_op, n_hlc, floor, min;
    ReservedRange first;
  };
  // (10, 20, 1000) then each reservation in turn.
  const std::vector<Case> cases = {
      {5, 5, 5, 2000, 0, {11, 21, 2000}},       // hlc = max(1005, 2004) = 2004; first = 2004 - 4
      {0, 0, 0, 100, 0, {16, 26, 2004}},        // nothing reserved: one past seq/op, the clock itself
      {0, 1, 0, 100, 9000, {16, 26, 9000}},     // a clock minimum raises the clock to it
      {1, 1, 1, 0, 0, {16, 27, 9001}},
  };
  // The cases build on one another and cannot be reordered. The counters stand at (15, 25, 2004)
  // after the first, unchanged after the second, (15, 26, 9000) after the third and (16, 27, 9001)
  // after the last.
  for (const Case& c : cases) {
    auto r = (*db)->reserve_write(c.n_seq, c.n_op, c.n_hlc, c.floor, c.min);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->first_seq, c.first.first_seq);
    EXPECT_EQ((*r)->first_op_seq, c.first.first_op_seq);
    EXPECT_EQ((*r)->first_hlc, c.first.first_hlc);
  }
  // With one of the three rows gone the reservation must fail as a whole rather than hand out the
  // two ranges it could still take.
  ASSERT_TRUE((*db)->execute("DELETE FROM counters WHERE name = 'op'", {}));
  auto missing = (*db)->reserve_write(1, 1, 1, 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "STO-E001: storage error: counters rows missing (2 of 3) \xE2\x80\x94 schema not seeded?");
}

TEST_F(PgMemory, StatisticsAreCachedUntilTheNextReservation) {
  auto db = open();
  ASSERT_TRUE(db) << error_of(db);
  auto empty = (*db)->collection_stats();
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->doc_count, 0);
  // Another process writes behind this handle's back.
  ASSERT_TRUE(testing::run_outside("INSERT INTO " + q("fts_doc") + " VALUES (1, 7)"));
  // Still 0 although the row is committed on the server: the handle answers from the statistics it
  // read before the insert.
  EXPECT_EQ((*(*db)->collection_stats())->doc_count, 0);
  // Reserves nothing, yet still drops the cached statistics, so the next call reads the row of
  // length 7.
  ASSERT_TRUE((*db)->reserve_write(0, 0, 0, 0, 0));
  auto fresh = (*db)->collection_stats();
  EXPECT_EQ((*fresh)->doc_count, 1);
  EXPECT_EQ((*fresh)->total_doc_len, 7);
}

TEST_F(PgMemory, TheDictionaryLivesOnTheServer) {
  auto db = open();
  ASSERT_TRUE(db) << error_of(db);
  PgDb& d = **db;
  // A lookup of an unknown term gives an empty optional, not an error, and a lookup alone does not
  // intern it.
  EXPECT_EQ(*d.lookup_term("alice"), std::nullopt);
  auto a = d.intern_term("alice");
  ASSERT_TRUE(a && a->has_value()) << (a ? "" : a.error().to_string());
  EXPECT_EQ(*d.intern_term("alice"), *a);  // same id, one row
  EXPECT_EQ(*d.lookup_term("alice"), *a);
  EXPECT_EQ(*d.lookup_term_str(**a), "alice");
  // The prefix holds both LIKE wildcards. Were it used as a raw pattern, "_" would also match
  // "axb%x" and "%" would also match "a_bx"; taken literally, "a_b%" fits just the first of the
  // three.
  for (std::string_view t : {"a_b%x", "axb%x", "a_bx"}) ASSERT_TRUE(d.intern_term(t));
  auto listed = d.terms_with_prefix("a_b%");
  ASSERT_TRUE(listed && listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->front().second, "a_b%x");

  // A term a triple uses is never scrubbed; an unused one once.
  auto used = *d.intern_term("used");
  // Makes the term the object of a triple, which is the reference that has to keep it from being
  // scrubbed below.
  ASSERT_TRUE(d.execute("INSERT INTO triples(ns, s, p, o, seq, cur) VALUES (0, 0, 0, ?1, 1, 1)", {pi(*used)}));
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the "e" of "erased" is one. The returned count is 0 since a triple still names the term.
  EXPECT_EQ(*d.scrub_term(*used, "\x01" "erased:" + std::to_string(*used)), 0u);
  const std::string replacement = "\x01" "erased:" + std::to_string(**a);
  EXPECT_EQ(*d.scrub_term(**a, replacement), 1u);
  // The second scrub finds the term already carrying the replacement text and changes no row.
  EXPECT_EQ(*d.scrub_term(**a, replacement), 0u);
  EXPECT_EQ(*d.lookup_term(replacement), *a);  // the digest follows the text
}

TEST_F(PgMemory, DropRefusesLiveHoldsAndDropsEverythingElse) {
  EXPECT_TRUE(drop_postgres_schema_with(dsn_, schema_, {}));  // nothing there: nothing to do
  auto db = open();
  ASSERT_TRUE(db) << error_of(db);
  // Key order; a repeated prefix is removed whole.
  for (const char* k : {"hold:case-b", "hold:hold:case-a"})
    ASSERT_TRUE((*db)->execute("INSERT INTO meta(k, v) VALUES (?1, '{}')", {pt(k)}));
  // Destroys the handle before the drop, so that what refuses the drop is the stored holds and not
  // a session still using the schema.
  db->reset();
  // The holds are listed by stored key, not by displayed name: "hold:case-b" sorts before
  // "hold:hold:case-a", hence case-b first, although case-a would lead if the stripped names were
  // sorted.
  auto refused = drop_postgres_schema_with(dsn_, schema_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "STO-E009: schema \"" + schema_ + "\" carries live legal holds on case-b, case-a \xE2\x80\x94 dropping it "
            "would destroy held records; release the holds or drop with an explicit override");
  ASSERT_TRUE(drop_postgres_schema_with(dsn_, schema_, {.hold_override = HoldOverride{"court order", "admin"}}));
  // Checked with a read-only open because a read-write one would bootstrap the schema again and
  // hide whether the drop took place.
  EXPECT_TRUE(open(true).error().to_string().starts_with("STO-E005"));
}

// Gives every text the same three-component vector, so no model is needed. Its model name and
// dimension form the "command@3" of the warning expected below.
class ThreeDims final : public EmbedBackend {
 public:
  std::size_t dim() const override { return 3; }
  Result<Vector> embed(std::string_view) override { return Vector{1, 0, 0}; }
  std::string model() const override { return "command"; }
  Result<Vector> embed_as(std::string_view, bool) override { return Vector{1, 0, 0}; }
  Result<std::vector<Vector>> embed_batch(std::span<const std::string> t, bool) override {
    return std::vector<Vector>(t.size(), Vector{1, 0, 0});
  }
};

// Turns a yes-or-no query into one that succeeds or fails, which is all the callers here take from
// run_outside: a count of 1 gives 1/1, a count of 0 raises a division error.
bool server_has_pgvector() {
  // Fails (no row to divide by) when the extension is not available.
  return testing::run_outside(
      "SELECT 1 / (SELECT count(*)::int FROM pg_available_extensions WHERE name = 'vector')");
}

TEST_F(PgMemory, VectorsNeedPgvectorAndIndexBoundsAreCheckedFirst) {
  auto db = open();
  ASSERT_TRUE(db) << error_of(db);
  struct Bounds {
    std::uint32_t m, efc, efs;
    std::string error;
  };
  const std::string v = "VAL-E001: validation error: ";
  // Each entry puts one parameter just past a limit and keeps the other two in range, so the
  // message shows which check fired. The bounds are refused the same way whether or not the server
  // has pgvector.
  for (const Bounds& b : std::vector<Bounds>{{1, 64, 40, v + "hnsw m must be 2..=100, got 1"},
                                             {16, 1001, 40, v + "hnsw ef_construction must be 4..=1000, got 1001"},
                                             {16, 64, 0, v + "hnsw ef_search must be 1..=1000, got 0"}}) {
    auto r = (*db)->ensure_ann_index(b.m, b.efc, b.efs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), b.error);
  }
  EXPECT_FALSE((*db)->set_ann_ef_search(1001));
  ASSERT_TRUE((*db)->set_ann_ef_search(40));
  EXPECT_EQ(*(*db)->ann_ef_search(), 40u);
  // Setting the search width builds nothing, so there is still no index to name.
  EXPECT_EQ(*(*db)->ann_index_name(), std::nullopt);
  db->reset();

  auto opened = open_postgres_internal(dsn_, schema_, std::nullopt, TelemetryMode::Off);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto installed = set_embedder(**opened, std::make_shared<ThreeDims>());
  ASSERT_TRUE(installed) << installed.error().to_string();
  // Failure to install the embedder is not a failure of the call: set_embedder succeeds and
  // carries the reason as an optional warning, leaving the store open without vector recall.
  const std::optional<std::string>& warning = *installed;
  if (server_has_pgvector()) {
    EXPECT_FALSE(warning) << *warning;
    GTEST_SKIP() << "the server has pgvector: the HNSW build runs in the vector tests";
  }
  ASSERT_TRUE(warning);
  EXPECT_TRUE(warning->starts_with("vector recall disabled \xE2\x80\x94 embedder command@3 not installed: STO-E001: "
                                   "storage error: cannot add vector(3) column (is the pgvector extension "
                                   "available?): "))
      << *warning;
}

TEST_F(PgMemory, StoreOpenRefusesAPageKeyAndDowngradesTelemetryOnReadOnly) {
  KelnoOptions keyed;
  // Engages the option without choosing a key; having one at all is what the postgres open
  // refuses.
  keyed.encryption_key.emplace();
  auto refused = open_postgres_internal(dsn_, schema_, keyed, TelemetryMode::Off);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "VAL-E001: validation error: encryption_key is a file-backend capability (page cipher); on the postgres "
      "backend use TDE/pgcrypto at the deployment layer."));
  // This read-write open creates the schema and its tables, which the read-only open below needs
  // and cannot make itself.
  ASSERT_TRUE(open_postgres_internal(dsn_, schema_, std::nullopt, TelemetryMode::Aggregate));
  KelnoOptions ro;
  ro.read_only = true;
  auto reader = open_postgres_internal(dsn_, schema_, ro, TelemetryMode::Aggregate);
  ASSERT_TRUE(reader) << reader.error().to_string();
  // A read-only store that asked for telemetry opens without it, so callers must expect a null
  // pointer here; the reason is left in open_warnings.
  EXPECT_EQ((*reader)->telemetry(), nullptr);
  ASSERT_FALSE((*reader)->open_warnings().empty());
  EXPECT_TRUE((*reader)->open_warnings().front().starts_with("telemetry disabled:"));
}

// The aggregate rows a flush writes on the server are those it writes in a
// file: a query's runs summed under one key, each listed grain counted.
TEST_F(PgMemory, TelemetryFlushAggregatesQueriesAndGrains) {
  for (TelemetryMode mode : {TelemetryMode::Aggregate, TelemetryMode::AggregateHashed}) {
    SCOPED_TRACE(mode == TelemetryMode::Aggregate ? "aggregate" : "hashed");
    auto store = open_postgres_internal(dsn_, schema_, std::nullopt, mode);
    ASSERT_TRUE(store) << store.error().to_string();
    Telemetry& tel = *(*store)->telemetry();
    const core::Hash x(core::sha256(std::string("x")));
    tel.record({.ns = "a", .top_hashes = {x}, .subject = "bob", .query = " Who ", .ts_ms = 10, .n_results = 2});
    // Differs from the first query only in case and surrounding spaces, so both fall under one
    // key: 2 runs, 1 of them empty, 2 + 0 = 2 results. It lists no grain, so x is counted once.
    tel.record({.ns = "a", .top_hashes = {}, .subject = "bob", .query = "who", .ts_ms = 20, .n_results = 0});
    auto flushed = tel.flush();
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    auto q = tel.query_stats(std::string("a"));
    ASSERT_TRUE(q) << q.error().to_string();
    ASSERT_EQ(q->size(), 1u);
    EXPECT_EQ((*q)[0].run_count, 2);
    EXPECT_EQ((*q)[0].empty_count, 1);
    EXPECT_EQ((*q)[0].sum_results, 2);
    auto access = tel.access_stats(std::string("a"));
    ASSERT_TRUE(access) << access.error().to_string();
    ASSERT_EQ(access->size(), 1u);
    EXPECT_EQ((*access)[0].recall_count, 1);
    // Both modes run in the same schema, so the rows are cleared for the second to start from
    // empty tables and find its own single row.
    ASSERT_TRUE((*store)->db().execute("DELETE FROM telem_query_stat", {}));
    ASSERT_TRUE((*store)->db().execute("DELETE FROM telem_grain_access", {}));
  }
}

TEST_F(PgMemory, PairedLayoutKeepsMetadataApartAndPasswordsBelowVerifyCaAreNamed) {
  const std::string paired = "&meta_schema=" + schema_ + "_meta&password=not-checked-by-a-trust-server";
  auto opened = open_postgres_internal(dsn_ + paired, schema_, std::nullopt, TelemetryMode::Off);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Kelno& k = **opened;
  ASSERT_TRUE(k.meta_put("k", "v"));
  // The division fails when the count is 0, so success proves that the row is in the paired
  // schema. The next check expects the opposite of the main schema, where even the table must be
  // absent.
  EXPECT_TRUE(testing::run_outside("SELECT 1 / count(*)::int FROM \"" + schema_ + "_meta\".meta WHERE k = 'k'"));
  EXPECT_FALSE(testing::run_outside("SELECT 1 FROM \"" + schema_ + "\".meta"));
  ASSERT_FALSE(k.open_warnings().empty());
  EXPECT_EQ(k.open_warnings().back(),
            "postgres: a password is sent to the server under sslmode=prefer, which does not verify the server's "
            "certificate \xE2\x80\x94 whoever answers at that address can read it; use sslmode=verify-full (or "
            "verify-ca) with sslrootcert");
}

TEST(PgPoolReaper, IdlePoolsAreClosedAndForgotten) {
  KELNO_REQUIRE_PG_SERVER();
  const std::string dsn = url_with("application_name=reaped&pool_idle_secs=1");
  {
    auto pool = PgPool::for_url(dsn);
    ASSERT_TRUE(pool);
    // The checked-out connection is a temporary, so it goes back to the pool at the end of this
    // statement and is counted as idle on the next line.
    ASSERT_TRUE(PgPool::checkout(pool->first));  // opened, then returned idle
    EXPECT_EQ(pool->first->idle_count(), 1u);
    EXPECT_TRUE(reaper_running());
  }
  // The reaper sweeps every 500 ms: the idle connection outlives its second
  // and the unused pool is forgotten. Polled, not timed.
  const std::string key = pool_key(dsn);
  // Gives up after 100 waits of 50 ms, about 5 seconds, well beyond the one-second idle limit plus
  // a sweep. The pool must already be out of scope, since one still held here would not be unused.
  for (int i = 0; i < 100 && pool_registered(key); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(pool_registered(key));
}

// The sweep only closes idle sessions early: a pool whose sweeping thread
// cannot start still hands out connections, and a later pool starts it.
TEST(PgPoolReaper, APoolWhoseSweeperCannotStartStillServes) {
  KELNO_REQUIRE_PG_SERVER();
  int asked = 0;
  // Throws what std::thread throws when the system cannot create a thread, and counts how often it
  // was asked.
  const StartThread refuse = [&](std::function<void()>) -> std::thread {
    ++asked;
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  };
  auto pool = PgPool::for_url(url_with("application_name=unswept&pool_idle_secs=1"), refuse);
  ASSERT_TRUE(pool) << pool.error().to_string();
  ASSERT_TRUE(PgPool::checkout(pool->first));
  EXPECT_EQ(pool->first->idle_count(), 1u);
  // The starter is asked only when no sweeper is running. If an earlier test left one alive, asked
  // stays 0 and nothing can be said about the sweeper being absent.
  if (asked > 0) {
    EXPECT_FALSE(reaper_running());
  }
  // Uses the default starter: the earlier refusal must not be remembered as a sweeper already
  // started.
  auto later = PgPool::for_url(url_with("application_name=swept&pool_idle_secs=1"));
  ASSERT_TRUE(later);
  EXPECT_TRUE(reaper_running());
}

TEST(PgMemoryNames, SamePostgresMemory) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The provision parameter does not tell memories apart, but a different pool size or schema
  // does. The scheme is compared as written, and an upper-case one does not match even itself.
  for (const Case& c : std::vector<Case>{
           {"postgres://h/db?schema=s", "postgres://h/db?schema=s&provision=never", true},
           {"postgres://h/db?schema=s", "postgresql://h/db?schema=s", false},
           {"POSTGRES://h/db?schema=s", "POSTGRES://h/db?schema=s", false},
           {"postgres://h/db?schema=s&pool=2", "postgres://h/db?schema=s", false},
           {"postgres://h/db?schema=s", "postgres://h/db?schema=t", false},
       })
    EXPECT_EQ(same_postgres_memory(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace kelno::store::pg
