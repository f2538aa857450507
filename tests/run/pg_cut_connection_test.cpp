// A PostgreSQL memory whose connection is cut mid-write, through a proxy on
// loopback: before each statement of the write in turn, and after the
// write's COMMIT ran on the server but before its answer came back. After
// each cut: the verb answers with a coded error (or has done all of its
// work), the memory holds all of the write or none of it, the same handle
// answers, and the same write run again stores each grain exactly once,
// leaving what a write never cut leaves.
//
// CI runs a sample of the statements; KELNO_IO_FAULT_ALL=1 cuts at every
// one, and KELNO_CUT_ONLY=<verb name> runs one verb.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "core/json/json_value.hpp"
#include "run/journal/checkpoint_chain.hpp"
#include "run/manifest/persist.hpp"
#include "run_core/decision_record.hpp"
#include "store/blob/blob_store.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_import.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/governance/verify.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/pg_cut_proxy.hpp"
#include "store/pg_test_server.hpp"
#include "store/store_test_util.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/capture.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/forget_subject.hpp"
#include "store/write/supersede.hpp"
#include "store/write/write_versions.hpp"

namespace kelno::run::pg_cut_test {
namespace {

namespace pgt = store::pg::testing;

core::Fact cut_fact(std::string s, std::string o, std::int64_t at = 1700000000000) {
  core::Fact f(std::move(s), "likes", std::move(o));
  f.common().namespace_ = "team";
  f.common().created_at = at;
  return f;
}

// What a memory holds, as seen from outside the module: each grain's address
// (so a grain stored twice shows twice) and every derived table's rows but
// the numbers and clocks a retry takes afresh.
using Held = std::map<std::string, std::vector<std::string>>;

std::vector<std::string> rows_of(const std::string& sql) {
  PGconn* c = PQconnectdb(pgt::server_url().c_str());
  std::vector<std::string> out;
  EXPECT_EQ(PQstatus(c), CONNECTION_OK);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c);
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

Held held(const std::string& schema) {
  const std::string s = "\"" + schema + "\".";
  const std::string g = s + "grains";
  Held out;
  out["grains"] = rows_of("SELECT encode(hash, 'hex'), encode(superseded_by, 'hex'), encode(supersedes, 'hex') FROM " + g);
  // Rows that name a grain by its number, named by its address instead.
  // Dictionary ids are numbers a retry may take afresh: named by their terms.
  const auto term = [&](const std::string& column) {
    return "(SELECT t.term FROM " + s + "terms t WHERE t.id = " + column + ")";
  };
  out["heads"] = rows_of("SELECT " + term("h.ns") + ", " + term("h.s") + ", " + term("h.p") +
                         ", encode(h.hash, 'hex') FROM " + s + "heads h");
  out["entity_latest"] = rows_of("SELECT " + term("e.ns") + ", " + term("e.s") + ", " + term("e.p") + ", " +
                                 term("e.o") + ", encode(e.hash, 'hex') FROM " + s + "entity_latest e");
  out["terms"] = rows_of("SELECT term, count(*) FROM " + s + "terms GROUP BY term");
  for (const char* t : {"triples", "osp", "fts_doc", "fts_post", "prov_idx", "run_idx", "thread_idx", "embeddings"})
    out[t] = rows_of("SELECT encode(g.hash, 'hex'), count(*) FROM " + s + t + " x JOIN " + g +
                     " g ON g.seq = x.seq GROUP BY g.hash");
  out["oplog"] = rows_of("SELECT op, encode(hash, 'hex'), ns FROM " + s + "oplog");
  out["blobs"] = rows_of("SELECT encode(hash, 'hex'), length(body) FROM " + s + "blobs");
  out["declared embedding"] = rows_of("SELECT k, v FROM " + s + "meta WHERE k LIKE 'embedding\\_%'");
  out["(indexes)"] = rows_of("SELECT indexname FROM pg_indexes WHERE schemaname = '" + schema + "'");
  return out;
}

std::string held_differences(const Held& want, const Held& got, bool with_dictionary = true,
                             const std::set<std::string>& skip = {}) {
  std::string out;
  for (const auto& [t, rows] : want) {
    // Dictionary ids are asked for apart from the write, and kept whatever becomes of it.
    if (!with_dictionary && t == "terms") continue;
    if (skip.contains(t)) continue;
    const auto it = got.find(t);
    if (it != got.end() && it->second == rows) continue;
    static const std::vector<std::string> none;
    const auto& have = it == got.end() ? none : it->second;
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    std::set_difference(rows.begin(), rows.end(), have.begin(), have.end(), std::back_inserter(missing));
    std::set_difference(have.begin(), have.end(), rows.begin(), rows.end(), std::back_inserter(extra));
    out += " " + t + ": " + std::to_string(missing.size()) + " rows missing" +
           (missing.empty() ? "" : " (first " + missing.front() + ")") + ", " + std::to_string(extra.size()) +
           " not expected" + (extra.empty() ? "" : " (first " + extra.front() + ")") + ";";
  }
  return out;
}

struct CutVerb {
  const char* name;
  // Stored before the write, on the memory's first handle.
  std::function<void(store::Kelno&)> seed;
  std::function<core::Result<void>(store::Kelno&)> run;
  // The statement whose answer is lost after it ran, and its answer's tag:
  // the write's COMMIT, unless it is one statement committed on its own.
  std::pair<std::string, std::string> last = {"COMMIT", "COMMIT"};
  // Tables a later transaction of the write derives from rows an earlier
  // one committed: a write cut between the two leaves the earlier rows
  // whole and these short (until the write runs again).
  std::set<std::string> derived_later = {};
};

// A forget run again after a cut it survived finds the grain gone: done.
core::Result<void> forget_once_more(store::Kelno& s, const core::Fact& fact) {
  KELNO_TRY(auto record, fact.serialize_dyn());
  auto r = store::forget(s, record.hash);
  if (!r && r.error().code() == "MEM-E001") return {};
  return r;
}

// A bundle of three facts from a memory file of its own, written once per
// process.
const std::string& cut_bundle() {
  static const store::testing::TempDir dir;
  static const std::string path = [] {
    auto other = store::open_internal(dir.path("other.db"), std::nullopt, store::TelemetryMode::Off);
    EXPECT_TRUE(other) << other.error().to_string();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(store::add(**other, cut_fact("b" + std::to_string(i), "x")));
    const std::string out = dir.path("three.bundle");
    auto written = store::bundle_since(**other, 0, out);
    EXPECT_TRUE(written) << written.error().to_string();
    return out;
  }();
  return path;
}

core::Result<void> add_n(store::Kelno& s, int first, int n) {
  std::vector<core::Fact> facts;
  for (int i = first; i < first + n; ++i) facts.push_back(cut_fact("p" + std::to_string(i), "thing " + std::to_string(i)));
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  KELNO_TRY_VOID(store::add_batch_inner(s, batch));
  return {};
}

// Vectors for the two seeded grains.
core::Result<void> embed_seeded(store::Kelno& s) {
  std::vector<store::EmbeddingItem> items;
  for (int i = 0; i < 2; ++i) {
    KELNO_TRY(auto record, cut_fact("p" + std::to_string(i), "thing " + std::to_string(i)).serialize_dyn());
    items.push_back({record.hash, store::Vector{i == 0 ? 1.0f : 0.0f, i == 0 ? 0.0f : 1.0f, 0.5f}});
  }
  KELNO_TRY(const std::uint64_t written, store::set_grain_embeddings(s, items));
  if (written != items.size()) return std::unexpected(store::db_err("not every vector was written"));
  return {};
}

// The approximate index as the module builds it.
core::Result<void> ensure_index(store::Kelno& s) {
  KELNO_TRY_VOID(s.check_writable("build a vector index"));
  KELNO_TRY_VOID(s.db().ensure_ann_index(16, 64, 40));
  KELNO_TRY(auto name, s.db().ann_index_name());
  if (!name) return std::unexpected(store::db_err("no index after ensure_vector_index"));
  return {};
}

// A run's start: the claim of its id, its input, its manifest and the
// link, in one transaction. Run again after a cut its COMMIT survived, it
// finds the id claimed: done, when the run it claimed loads whole.
core::Result<void> start_records(store::Kelno& s) {
  manifest::RunManifest m;
  m.run_id = "r1";
  m.plan_hash = std::string(64, 'a');
  m.principal = "agent:me";
  m.input = core::Json{{"q", "tea"}};
  KELNO_TRY(auto grains, manifest::start_grains(m, "team", std::string("team"), std::nullopt, 1700000000000));
  const store::MetaChanges claim{store::MetaRow{manifest::run_claim_key("r1"), "agent:me"}, {}};
  KELNO_TRY(auto written, manifest::write_start(s, grains, claim));
  if (written) return {};
  auto loaded = manifest::load_run(s, "r1");
  if (!loaded)
    return std::unexpected(store::db_err("claimed, but its run does not load: " + loaded.error().to_string()));
  return {};
}

std::vector<CutVerb> cut_verbs() {
  const auto seed = [](store::Kelno& s) { ASSERT_TRUE(add_n(s, 0, 2)); };
  const auto seed_embedded = [](store::Kelno& s) {
    ASSERT_TRUE(add_n(s, 0, 2));
    ASSERT_TRUE(embed_seeded(s));
  };
  return {
      {"add_batch", seed, [](store::Kelno& s) { return add_n(s, 10, 3); }},
      // Past one slice: the dictionary ids of a slice asked for beside the
      // rows of the one before, on a second connection.
      {"add_batch of 600", seed, [](store::Kelno& s) { return add_n(s, 100, 600); }},
      {"supersede", seed,
       [](store::Kelno& s) -> core::Result<void> {
         const core::Fact old = cut_fact("p0", "thing 0");
         KELNO_TRY(auto record, old.serialize_dyn());
         core::Fact next = cut_fact("p0", "thing 0, then more", 1700000000001);
         KELNO_TRY_VOID(store::supersede(s, record.hash, next));
         return {};
       }},
      // A PostgreSQL memory keeps its blobs in a table.
      {"put_blob", seed,
       [](store::Kelno& s) -> core::Result<void> {
         const std::string text = "an attachment's bytes";
         KELNO_TRY_VOID(store::put_blob(s, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
         return {};
       },
       {"blobs", "INSERT"}},
      {"run checkpoint", seed,
       [](store::Kelno& s) -> core::Result<void> {
         journal::CheckpointChain chain;
         core::Json state = {{"step", 1}, {"notes", "a checkpoint's state"}};
         KELNO_TRY_VOID(chain.write(s, "team", "r1", state, run_core::DecisionRecord{}, 1700000000000, "me"));
         return {};
       }},
      {"forget", seed,
       [](store::Kelno& s) { return forget_once_more(s, cut_fact("p0", "thing 0")); }},
      {"forget_subject", seed,
       [](store::Kelno& s) -> core::Result<void> {
         KELNO_TRY(auto erased, store::forget_subject_inner(s, "team", "p1", false, std::nullopt));
         if (!erased.first.cleanup_failures.empty())
           return std::unexpected(store::db_err("erasure clean-up: " + erased.first.cleanup_failures.front()));
         return {};
       }},
      {"bundle import", seed,
       [](store::Kelno& s) -> core::Result<void> {
         KELNO_TRY_VOID(store::import_bundle_until(s, cut_bundle()));
         return {};
       }},
      {"migrate", seed,
       [](store::Kelno& s) -> core::Result<void> {
         const std::string lines =
             R"({"subject":"m1","relation":"likes","object":"rain","created_at":1700000000000})"
             "\n"
             R"({"content":"a free-text memory from elsewhere","created_at":1700000000001})"
             "\n";
         KELNO_TRY_VOID(store::migrate_payload(s, "team", "jsonl", lines, std::nullopt));
         return {};
       },
       {"COMMIT", "COMMIT"},
       // Its grains are written with the text index deferred, and the index
       // is rebuilt after them. A cut while it is rebuilt leaves it short;
       // the retry, which skips every grain the import stored, indexes them.
       {"fts_post", "fts_doc"}},
      // The host's facts and their event in one transaction.
      {"remember", seed,
       [](store::Kelno& s) -> core::Result<void> {
         const std::vector<store::FactDraft> drafts = {{"Ada", "lives_in", "Paris", 0.9}, {"Ada", "likes", "tea", 0.7}};
         KELNO_TRY(auto done, store::remember_known(s, "team", "Ada moved to Paris; she likes tea",
                                                    {"python", "chat-1", "user", std::nullopt}, drafts, {}));
         return {};
       }},
      // The vector column made, then the vectors and the embedding they
      // declare in one transaction.
      {"add_embeddings", seed, embed_seeded},
      // One statement each, committed on its own.
      {"ensure_vector_index", seed_embedded, ensure_index, {"idx_embeddings_hnsw", "CREATE INDEX"}},
      {"drop_vector_index",
       [seed_embedded](store::Kelno& s) {
         seed_embedded(s);
         ASSERT_TRUE(ensure_index(s));
       },
       [](store::Kelno& s) -> core::Result<void> {
         KELNO_TRY_VOID(s.check_writable("drop a vector index"));
         return s.db().drop_ann_index();
       },
       {"idx_embeddings_hnsw", "DROP INDEX"}},
      {"run start", seed, start_records},
  };
}

std::vector<std::uint64_t> cut_points(std::uint64_t statements) {
  std::vector<std::uint64_t> out;
  const char* all = std::getenv("KELNO_IO_FAULT_ALL");
  const bool every = all != nullptr && std::string(all) == "1";
  const std::uint64_t stride = every || statements <= 10 ? 1 : statements / 6;
  for (std::uint64_t n = 1; n <= statements; ++n)
    if (every || n <= 2 || n + 2 > statements || n % stride == 0) out.push_back(n);
  return out;
}

// What the cuts of one verb did, so that a run shows they bit.
struct CutTally {
  std::uint64_t cuts = 0;
  std::uint64_t failed = 0;          // the write reported an error
  std::uint64_t failed_but_whole = 0;  // ... though its COMMIT had run
};

class PgCutConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    const std::string url = pgt::server_url();
    const auto colon = url.rfind(':');
    const auto slash = url.find('/', colon);
    ASSERT_NE(colon, std::string::npos);
    proxy_ = std::make_unique<pgt::CutProxy>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    ASSERT_NE(proxy_->port(), 0) << proxy_->listen_error();
    proxied_url_ = url.substr(0, colon + 1) + std::to_string(proxy_->port()) + url.substr(slash);
    ::setenv("KELNO_LOOP_NOW_MS", "1700000500000", 1);
  }
  void TearDown() override {
    ::unsetenv("KELNO_LOOP_NOW_MS");
    for (const std::string& s : schemas_) pgt::run_outside("DROP SCHEMA IF EXISTS \"" + s + "\" CASCADE");
  }

  // A fresh memory reached through the proxy, seeded.
  std::unique_ptr<store::Kelno> fresh(const CutVerb& verb) {
    schemas_.push_back(pgt::fresh_schema("cut"));
    auto m = store::open_postgres_internal(proxied_url_, schemas_.back(), std::nullopt, store::TelemetryMode::Off);
    EXPECT_TRUE(m) << m.error().to_string();
    if (!m) return nullptr;
    verb.seed(**m);
    return std::move(*m);
  }

  // One cut (at statement n, or after the COMMIT when n is 0), and what is
  // wrong after it; empty when nothing is.
  std::string cut_once(const CutVerb& verb, std::uint64_t n, const Held& before, const Held& after, CutTally& tally) {
    auto s = fresh(verb);
    if (!s) return "no memory";
    if (n == 0) proxy_->cut_after_answer(verb.last.first, verb.last.second);
    else proxy_->cut_at_statement(n);
    auto done = verb.run(*s);
    const bool cut = proxy_->cuts() > 0;
    proxy_->disarm();
    if (!cut) return {};  // fewer statements this time: nothing cut
    ++tally.cuts;
    std::string wrong;
    if (!done && done.error().code().empty()) wrong += " an uncoded error: " + done.error().to_string() + ";";
    const Held now = held(schemas_.back());
    const bool whole = held_differences(after, now, false).empty();
    tally.failed += done ? 0 : 1;
    tally.failed_but_whole += !done && whole ? 1 : 0;
    if (done && !whole) wrong += " returned success but holds:" + held_differences(after, now);
    // A write of several transactions may have committed its first ones whole.
    const bool earlier_whole =
        !verb.derived_later.empty() && held_differences(after, now, false, verb.derived_later).empty();
    if (!done && !whole && !earlier_whole && !held_differences(before, now, false).empty())
      wrong += " failed and left some of its work:" + held_differences(before, now, false);
    // The same handle answers, and the write run again is stored once.
    auto report = store::verify(*s);
    if (!report) wrong += " verify after the cut: " + report.error().to_string() + ";";
    else if (!report->sound()) wrong += " unsound after the cut: " + report->failure_text() + ";";
    auto again = verb.run(*s);
    if (!again) wrong += " the retry failed: " + again.error().to_string() + ";";
    const Held retried = held(schemas_.back());
    if (!held_differences(after, retried).empty()) wrong += " after the retry:" + held_differences(after, retried);
    if (!wrong.empty() && !done) wrong = " (the cut write said: " + done.error().to_string() + ")" + wrong;
    return wrong;
  }

  std::unique_ptr<pgt::CutProxy> proxy_;
  std::string proxied_url_;
  std::vector<std::string> schemas_;
};

TEST_F(PgCutConnection, CutConnectionsLeaveAllOrNothingAndARetryStoresEachGrainOnce) {
  for (const CutVerb& verb : cut_verbs()) {
    if (const char* only = std::getenv("KELNO_CUT_ONLY"); only != nullptr && std::string(only) != verb.name) continue;
    // A write never cut: how many statements it sends, what it leaves.
    auto s = fresh(verb);
    ASSERT_TRUE(s);
    const Held before = held(schemas_.back());
    proxy_->cut_at_statement(0);
    auto done = verb.run(*s);
    const std::uint64_t statements = proxy_->statements();
    ASSERT_TRUE(done) << verb.name << ": " << done.error().to_string();
    const Held after = held(schemas_.back());
    ASSERT_FALSE(held_differences(before, after).empty()) << verb.name << " changed nothing";
    ASSERT_GT(statements, 0u) << verb.name;
    std::vector<std::uint64_t> points = cut_points(statements);
    points.push_back(0);
    CutTally tally;
    for (std::uint64_t n : points) {
      const std::string wrong = cut_once(verb, n, before, after, tally);
      EXPECT_EQ(wrong, "") << verb.name << ", cut "
                           << (n == 0 ? std::string("after the COMMIT ran") : "at statement " + std::to_string(n))
                           << " of " << statements;
      if (::testing::Test::HasFailure()) return;
    }
    // A cut before the COMMIT fails the write; one after it, whose answer is
    // lost, leaves the write whole though the caller cannot know it.
    EXPECT_GT(tally.failed, 0u) << verb.name;
    EXPECT_GT(tally.failed_but_whole, 0u) << verb.name;
    std::printf("%s: %llu statements, %llu cuts, %llu failed the write, %llu of those after its COMMIT ran\n",
                verb.name, static_cast<unsigned long long>(statements), static_cast<unsigned long long>(tally.cuts),
                static_cast<unsigned long long>(tally.failed), static_cast<unsigned long long>(tally.failed_but_whole));
  }
}

}  // namespace
}  // namespace kelno::run::pg_cut_test
