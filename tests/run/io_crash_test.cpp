// A crash at every I/O call a write makes: for each verb, the file-system
// layer below the engine (below the sealed-page layer too) and in front of
// the blob files "loses power" at the N-th write, truncate, sync, delete,
// folder made or entry renamed, for N over the calls the verb and a later
// write make on a clean run and once more just after both have returned.
// What was written since each file's last sync is thrown away (or, in the
// torn variant, the last such write lands only halfway), and so are blob
// folder entries never synced (or, torn, they all land); the handle is
// abandoned without a clean close, and the memory is reopened from what the
// files hold. Then: a verb that returned success has everything a clean run
// leaves, row for row and value for value, in every table of the memory
// and of its telemetry file and in its blob files; one that did not has
// nothing of its work; the file verifies, the engine's own integrity check
// included, and takes a write.
//
// Every verb is followed by a later write (a fact, and a recall noted in
// the telemetry file) on the same handle: a fold of the log into the file
// that was never synced is lost only once a later write reuses the log.
//
// CI runs a sample of N per verb; KELNO_IO_FAULT_ALL=1 runs every N, and
// KELNO_CRASH_ONLY=<verb name> runs one verb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cal/facade/destruction_audit.hpp"
#include "cal/facade/reveal_record.hpp"
#include "core/grain/fact.hpp"
#include "core/json/json_value.hpp"
#include "core/text/hex.hpp"
#include "run/crash_harness.hpp"
#include "run/crash_run_start.hpp"
#include "run/crash_run_verbs.hpp"
#include "run/crash_steering_verbs.hpp"
#include "run/journal/checkpoint_chain.hpp"
#include "run/journal/journal_add.hpp"
#include "run/journal/newest_checkpoint.hpp"
#include "run/journal/run_records.hpp"
#include "run/write_template.hpp"
#include "run_core/decision_record.hpp"
#include "store/blob/blob_store.hpp"
#include "store/crash_vfs.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_import.hpp"
#include "store/edges/memory_tool.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/attestations.hpp"
#include "store/governance/signer.hpp"
#include "store/governance/audit_subject.hpp"
#include "store/governance/telemetry_scrub.hpp"
#include "store/governance/trusted_authors.hpp"
#include "store/governance/verify.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/store_test_util.hpp"
#include "store/table_contents.hpp"
#include "store/telemetry.hpp"
#include "store/vector/embedding_items.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/add_if_novel.hpp"
#include "store/write/age_sweep.hpp"
#include "store/write/capture.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/forget_subject.hpp"
#include "store/write/rebuild_links.hpp"
#include "store/write/rebuild_text.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::crash_test {
namespace {

namespace fs = std::filesystem;
using store::testing::CrashKind;
using store::testing::CrashVfs;
using store::testing::Contents;
using store::testing::contents;
using store::testing::differences;
using store::testing::kBlobFiles;
using store::testing::TempDir;
using testing::bundle_of_three;
using testing::bytes_of;
using testing::kDictionaryTables;
using testing::likes;
using testing::WriteTemplate;

core::Result<void> add_many(store::Kelno& s, int n) {
  std::vector<core::Fact> facts;
  facts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) facts.push_back(likes("bulk" + std::to_string(i), "item " + std::to_string(i)));
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  KELNO_TRY_VOID(store::add_batch_inner(s, batch));
  return {};
}

// An erasure whose clean-up after its commit failed is not done.
core::Result<void> whole(const store::ErasureReport& report) {
  if (report.cleanup_failures.empty()) return {};
  return std::unexpected(store::db_err("erasure clean-up: " + report.cleanup_failures.front()));
}

void sql(store::Kelno& s, const std::string& statement) {
  auto r = s.db().execute(statement, {});
  ASSERT_TRUE(r) << statement << ": " << r.error().to_string();
}

// One grain's text never filled in and its postings missing, which the
// text-index rebuild mends (and an open does not).
void text_index_short(store::Kelno& s, const std::string&) {
  sql(s, "UPDATE grains SET text = NULL WHERE seq = (SELECT MIN(seq) FROM grains)");
  sql(s, "DELETE FROM fts_post WHERE seq = (SELECT MIN(seq) FROM grains)");
  sql(s, "DELETE FROM fts_doc WHERE seq = (SELECT MIN(seq) FROM grains)");
}

// The provenance index emptied, which the link-index rebuild mends (and an
// open of a memory stamped as rebuilt does not).
void link_indexes_short(store::Kelno& s, const std::string&) { sql(s, "DELETE FROM prov_idx"); }

// The text and link indexes as an older build left them, which a
// read-write open rebuilds: an empty text index beside grains with text,
// and no stamp of the link indexes' rebuild.
void indexes_of_an_older_build(store::Kelno& s, const std::string& path) {
  text_index_short(s, path);
  sql(s, "DELETE FROM fts_post");
  sql(s, "DELETE FROM fts_doc");
  link_indexes_short(s, path);
  sql(s, "DELETE FROM meta WHERE k = 'link_index'");
}

// The latest-entity table as an older build left it, a rowid table beside an
// index of its key, which a read-write open rebuilds keyed by the key alone.
void latest_table_of_an_older_build(store::Kelno& s, const std::string&) {
  sql(s, "CREATE TEMP TABLE kept AS SELECT * FROM entity_latest");
  sql(s, "DROP TABLE entity_latest");
  sql(s, "CREATE TABLE entity_latest(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, hash BLOB, "
         "PRIMARY KEY(ns,s,p))");
  sql(s, "INSERT INTO entity_latest SELECT * FROM temp.kept");
  sql(s, "DROP TABLE temp.kept");
}

store::ErasureAudit module_audit(store::Kelno& s, std::string action, std::string target, bool stale_exports = false) {
  cal::StaleExports stale;
  if (stale_exports) stale = cal::stale_exports(s, {}, true);
  return pinned(cal::destruction_audit("tester", std::move(action), std::move(target), std::nullopt,
                                       std::string(store::audit_subject_ref(s.anon())), std::move(stale)));
}

// Records of run r1 for the audited erasures to reach: a checkpoint and an
// input (whose subject names the run), both older than the age sweep's
// cutoff. Erasing one also writes the run's own tier-2 record of what was
// erased of it, which must be in the erasure's transaction.
void run_records(store::Kelno& s, const std::string&) {
  journal::CheckpointChain chain;
  const core::Json state = {{"step", 1}, {"notes", "a checkpoint's state"}};
  ASSERT_TRUE(chain.write(s, "team", "r1", state, run_core::DecisionRecord{}, 1699999990000, "me"));
  ASSERT_TRUE(journal::write_input(s, "team", "r1", "steer left", 1699999990000, "agent:me"));
}

core::Result<core::Hash> run_checkpoint(store::Kelno& s) {
  KELNO_TRY(auto newest, journal::newest_checkpoint_grain(s, "team", "r1"));
  if (!newest) return std::unexpected(store::db_err("run r1 has no checkpoint"));
  return newest->grain.hash;
}

// The memory tool as the module runs it: each erased version audited like
// a delete by address.
core::Result<void> memory_tool(store::Kelno& s, const core::Json& command) {
  store::MemoryTool::VersionAudit audit = [ref = std::string(store::audit_subject_ref(s.anon()))](
                                              const core::Hash& version) {
    core::Observation record = cal::destruction_audit("tester", "delete", "hash:" + version.to_hex(), std::nullopt,
                                                      ref)(1, std::nullopt, std::span<const core::Hash>(&version, 1));
    record.common().created_at = kAuditAt;
    return record;
  };
  KELNO_TRY_VOID(store::MemoryTool(s, "team", std::move(audit)).execute(command));
  return {};
}

// A note of three versions, the first holding a line a later edit removed.
void notes_file(store::Kelno& s, const std::string&) {
  for (const core::Json& command :
       {core::Json{{"command", "create"}, {"path", "/memories/notes.md"}, {"file_text", "tea\nthe door code 4711"}},
        core::Json{{"command", "str_replace"}, {"path", "/memories/notes.md"}, {"old_str", "the door code 4711"},
                   {"new_str", "no codes here"}},
        core::Json{{"command", "insert"}, {"path", "/memories/notes.md"}, {"insert_line", 0}, {"insert_text", "#"}}}) {
    auto done = memory_tool(s, command);
    ASSERT_TRUE(done) << done.error().to_string();
  }
}

// The note as a reader finds it: absent, or its current text whole (never
// an older version's).
std::string note_whole_or_gone(store::Kelno& s, const std::string& path) {
  auto head = store::MemoryTool(s, "team").head(path);
  if (!head) return "a note that cannot be read: " + head.error().to_string();
  if (*head && (*head)->content != "#\ntea\nno codes here") return path + " holding '" + (*head)->content + "'";
  return {};
}

const std::string kMigrated =
    R"({"subject":"m1","relation":"likes","object":"rain","created_at":1700000000000})"
    "\n"
    R"({"content":"a free-text memory from elsewhere","created_at":1700000000001})"
    "\n";

// An author key for the attestation verbs (the handle holds it, so each
// run installs it afresh).
constexpr std::string_view kSigningSeed = "0101010101010101010101010101010101010101010101010101010101010101";

// A bundle of two facts and their attestations from a memory whose author
// key is kSigningSeed, and a trusted-authors document naming that key.
struct SignedBundle {
  std::string path;
  std::string authors;
};
const SignedBundle& signed_bundle() {
  static const store::testing::TempDir dir;
  static const SignedBundle bundle = [] {
    SignedBundle out{dir.path("signed.bundle"), {}};
    auto other = store::open_internal(dir.path("signed.db"), std::nullopt, store::TelemetryMode::Off);
    EXPECT_TRUE(other) << other.error().to_string();
    if (!other) return out;
    auto id = store::set_signing_key_hex(**other, kSigningSeed);
    EXPECT_TRUE(id) << id.error().to_string();
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(store::add(**other, likes("a" + std::to_string(i), "signed")));
    auto written = store::bundle_since(**other, 0, out.path);
    EXPECT_TRUE(written) << written.error().to_string();
    out.authors = R"({"version":1,"policy":"verify","keys":{")" + *id + R"(":")" +
                  core::lower_hex(std::span<const std::uint8_t>((*other)->signer()->public_key())) + R"("}})";
    return out;
  }();
  return bundle;
}

// Enough grains that attest_all writes its attestations in two
// transactions.
void many_unattested(store::Kelno& s, const std::string&) { ASSERT_TRUE(add_many(s, 300)); }

// Every attestation a reader finds names a stored grain and checks valid.
std::string attestations_sound(store::Kelno& s) {
  auto report = store::verify_attestations(s);
  if (!report) return "attestations that cannot be read: " + report.error().to_string();
  if (report->attest_invalid + report->attest_orphaned != 0)
    return std::to_string(report->attest_invalid) + " invalid and " + std::to_string(report->attest_orphaned) +
           " orphaned attestations";
  return {};
}

// The facts remember draws from its content, as a host or a model gives
// them.
const std::vector<store::FactDraft> kRemembered = {{"Ada", "lives_in", "Paris", 0.9}, {"Ada", "likes", "tea", 0.7}};

// Every fact a reader finds derived from an event finds that event stored.
std::string remembered_facts_whole(store::Kelno& s) {
  auto rows = s.db().query(
      "SELECT COUNT(*) FROM prov_idx p WHERE NOT EXISTS (SELECT 1 FROM grains g WHERE g.hash = p.parent)", {});
  if (!rows) return "provenance that cannot be read: " + rows.error().to_string();
  const std::int64_t orphans = rows->front().integer(0).value_or(-1);
  return orphans == 0 ? std::string() : std::to_string(orphans) + " facts whose event is missing";
}

// Erasures whose clean-up after the commit reaches the telemetry file and
// the blob folder: a crash between the commit and that clean-up leaves it
// to the next open, which must leave what a clean run does.
std::vector<CrashVerb> erasure_cleanup_verbs() {
  const auto forget_subject = [](const char* subject) {
    return [subject](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
      KELNO_TRY(auto erased, store::forget_subject_inner(s, "team", subject, false, std::nullopt));
      return whole(erased.first);
    };
  };
  return {
      // A recall named s2, and noted both its grains.
      {.name = "forget_subject, its telemetry scrubbed", .run = forget_subject("s2"), .work_after_commit = true},
      // The attachment only s5's grain names, and a recall that noted it.
      {.name = "forget_subject, its attachment an orphan", .run = forget_subject("s5"), .work_after_commit = true},
  };
}

std::vector<CrashVerb> crash_verbs(const std::string& bundle) {
  std::vector<CrashVerb> verbs = {
      {"add_batch",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         const core::Fact a = likes("n1", "tea");
         const core::Fact b = likes("n2", "coffee");
         const core::Fact c = likes("s0", "juice");
         const core::AddableDyn* batch[] = {&a, &b, &c};
         KELNO_TRY_VOID(store::add_batch_inner(s, batch));
         return {};
       }},
      // Past one slice: the batch is prepared and written a slice at a time.
      {"add_batch of 600", [](store::Kelno& s, const WriteTemplate&) { return add_many(s, 600); }},
      // The log folded into the file and cut back right after a write.
      // Every call: a sealed file's first page torn while it is copied back
      // from the log must still open.
      {"add_batch, then the log's checkpoint",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(add_many(s, 40));
         s.db().drain_log();
         return {};
       },
       {},
       true},
      {"add_fact idempotent",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY(auto added, store::add_dyn_if_novel(s, likes("s1", "a new value of s1")));
         if (!added.second) return std::unexpected(store::db_err("the novel fact was not written"));
         return {};
       }},
      {"supersede",
       [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         core::Fact next = likes("s1", "o1, then more");
         KELNO_TRY_VOID(store::supersede(s, t.addresses()[1], next));
         return {};
       }},
      // Also folds the log and cuts it back, so that the erased text leaves
      // it, and scrubs the telemetry file and folds its log.
      {.name = "forget",
       .run = [](store::Kelno& s, const WriteTemplate& t) { return store::forget(s, t.addresses()[2]); },
       .work_after_commit = true},
      // The attachment nothing else names is removed after the commit.
      {.name = "forget, its attachment an orphan",
       .run = [](store::Kelno& s, const WriteTemplate& t) { return store::forget(s, t.addresses()[5]); },
       .work_after_commit = true},
      {.name = "forget_subject",
       .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY(auto erased, store::forget_subject_inner(s, "team", "s3", false, std::nullopt));
         return whole(erased.first);
       },
       .work_after_commit = true},
      {.name = "forget_older_than",
       .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY(auto erased,
                   store::forget_older_than_capped(s, "team", 1700000000000, std::nullopt, std::nullopt));
         return whole(erased);
       },
       .work_after_commit = true},
      {"put_blob",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::put_blob(s, bytes_of("a blob put under the crash")));
         return {};
       }},
      // The blob folder made afresh: its entry, and its subfolder's, synced.
      {"put_blob, the blob folder gone",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::put_blob(s, bytes_of("a blob put under the crash")));
         return {};
       },
       {},
       false,
       [](store::Kelno&, const std::string& path) { fs::remove_all(path + ".blobs"); }},
      {"reindex_text",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::rebuild_text_index(s));
         return {};
       },
       {},
       false,
       text_index_short},
      {"reindex_links",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::rebuild_link_indexes(s));
         return {};
       },
       // The rows are committed before the stamp is written, which a
       // failed rebuild may lack (the next read-write open rebuilds again).
       {"meta"},
       false,
       link_indexes_short},
      // A read-write open that rebuilds both, as one-time heals.
      {"open, rebuilding the text and link indexes",
       {},
       {},
       false,
       indexes_of_an_older_build,
       true},
      // Every call: the rebuild is a handful of writes between the open's
      // others.
      {.name = "open, rebuilding the latest-entity table",
       .every_call = true,
       .prepare = latest_table_of_an_older_build,
       .reopens = true},
      {"bundle import",
       [bundle](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::import_bundle_until(s, bundle));
         return {};
       }},
      {"run checkpoint",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         journal::CheckpointChain chain;
         core::Json state = {{"step", 1}, {"notes", "a checkpoint's state"}};
         KELNO_TRY_VOID(chain.write(s, "team", "r1", state, run_core::DecisionRecord{}, 1700000000000, "me"));
         return {};
       }},
      {"migrate",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::migrate_payload(s, "team", "jsonl", kMigrated, std::nullopt));
         return {};
       },
       // Its grains are written with the text index deferred, and the index
       // is rebuilt after them.
       {"fts_post", "fts_doc"}},
      // The erasures as the module runs them: each with its tier-2 record
      // in its own transaction.
      {.name = "forget, audited",
       .run = [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         const store::ErasureAudit audit = module_audit(s, "delete", "hash:" + t.addresses()[2].to_hex());
         KELNO_TRY_VOID(store::forget_maybe_overriding(s, t.addresses()[2], std::nullopt, &audit));
         return {};
       },
       .work_after_commit = true},
      {.name = "forget_subject, audited",
       .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         const store::ErasureAudit audit = module_audit(s, "erase", "subject:s3 ns:team");
         KELNO_TRY(auto erased, store::forget_subject_inner(s, "team", "s3", false, std::nullopt, &audit));
         return whole(erased.first);
       },
       .work_after_commit = true},
      {.name = "forget_older_than, audited",
       .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         const store::ErasureAudit audit = module_audit(s, "erase", "before:1700000000000ms ns:team", true);
         KELNO_TRY(auto erased, store::forget_older_than_capped(s, "team", 1700000000000, std::nullopt,
                                                                std::nullopt, &audit));
         return whole(erased);
       },
       .work_after_commit = true},
      // A run's records, erased as the module erases them: the erasure's
      // record and the run's record of it in the erasure's transaction.
      {.name = "forget of a run's checkpoint, audited",
       .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY(const core::Hash checkpoint, run_checkpoint(s));
         const store::ErasureAudit audit = module_audit(s, "delete", "hash:" + checkpoint.to_hex());
         KELNO_TRY_VOID(store::forget_maybe_overriding(s, checkpoint, std::nullopt, &audit));
         return {};
       },
       .prepare = run_records,
       .work_after_commit = true},
      {.name = "forget_subject of a run's input, audited",
       .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         const store::ErasureAudit audit = module_audit(s, "erase", "subject:run:r1 ns:team");
         KELNO_TRY(auto erased, store::forget_subject_inner(s, "team", "run:r1", false, std::nullopt, &audit));
         return whole(erased.first);
       },
       .prepare = run_records,
       .work_after_commit = true},
      {.name = "forget_older_than of a run's records, audited",
       .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         const store::ErasureAudit audit = module_audit(s, "erase", "before:1700000000000ms ns:team", true);
         KELNO_TRY(auto erased, store::forget_older_than_capped(s, "team", 1700000000000, std::nullopt,
                                                                std::nullopt, &audit));
         return whole(erased);
       },
       .prepare = run_records,
       .work_after_commit = true},
      {"memory_tool str_replace",
       [](store::Kelno& s, const WriteTemplate&) {
         return memory_tool(s, {{"command", "str_replace"}, {"path", "/memories/notes.md"}, {"old_str", "tea"},
                                {"new_str", "green tea"}});
       },
       {},
       false,
       notes_file},
      // Every version erased, oldest first, each in its own transaction.
      {"memory_tool delete",
       [](store::Kelno& s, const WriteTemplate&) {
         return memory_tool(s, {{"command", "delete"}, {"path", "/memories/notes.md"}});
       },
       {},
       false,
       notes_file,
       false,
       true,
       [](store::Kelno& s) { return note_whole_or_gone(s, "/memories/notes.md"); }},
      // The new path written, then the old one's versions erased.
      {"memory_tool rename",
       [](store::Kelno& s, const WriteTemplate&) {
         return memory_tool(s, {{"command", "rename"}, {"old_path", "/memories/notes.md"},
                                {"new_path", "/memories/kept.md"}});
       },
       {},
       false,
       notes_file,
       false,
       true,
       [](store::Kelno& s) {
         return note_whole_or_gone(s, "/memories/notes.md") + note_whole_or_gone(s, "/memories/kept.md");
       }},
      // The journal records the run verbs write from outside the driver.
      {"run_input",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(journal::write_input(s, "team", "r1", "steer left", 1700000000000, "agent:me"));
         return {};
       }},
      {"run_pause",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(journal::write_pause_request(s, "team", "r1", "a look first", 0, 1700000000000, "agent:me"));
         return {};
       }},
      {"run_cancel's marker",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         core::Fact marker("run:r1", "mg:cancel", "stop it");
         marker.common().namespace_ = "agent:harness";
         marker.common().author_did = "agent:me";
         marker.common().created_at = 1700000000000;
         marker.common().extra_fields.emplace("run_id", std::string("r1"));
         KELNO_TRY_VOID(journal::add_journal_record(s, marker));
         return {};
       }},
      // The run verbs as the module calls them: a runner over the facade,
      // bound to a principal with grants, the run lease taken where the
      // verb drives. An answer is one transaction with its check of the
      // newest checkpoint.
      {.name = "run_respond",
       .run = {},
       .on_facade = respond_to_parked,
       .prepare_on_facade = runs_to_steer,
       .reading = reads({"parked"})},
      // The marker, then the drain that ends the run under its lease: a
      // checkpoint closing the superstep, then the last checkpoint with the
      // outcome record and the lease given back. A retry finishes a drain a
      // crash cut short; one resumed from the superstep the crashed drain
      // closed notes that resume, so the run's end is held to what it must
      // be rather than to a clean run's rows. Each of its writes is a window
      // of one call, which a sample may step over.
      {.name = "run_cancel, drained",
       .run = {},
       .every_call = true,
       .retried = true,
       .on_facade = cancel_parked,
       .prepare_on_facade = runs_to_steer,
       .retry = cancel_parked_later,
       .finished_state = drained_state,
       .reading = reads({"parked"})},
      // The claim of the new id, the manifest, the lineage fact and the
      // seed checkpoint, in one transaction.
      {.name = "run_fork",
       .run = {},
       .on_facade = fork_done,
       .prepare_on_facade = runs_to_steer,
       .reading = reads({"done", "forked"})},
      // Run again after a crash: the grains it stored before are skipped,
      // and must be indexed all the same.
      {"migrate, retried",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::migrate_payload(s, "team", "jsonl", kMigrated, std::nullopt));
         return {};
       },
       {"fts_post", "fts_doc"},
       false,
       {},
       false,
       true},
      // Vectors of stored grains, and the embedding their first batch
      // declares for the memory.
      {"add_embedding",
       [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         const float vector[] = {0.25f, 0.5f, 1.0f};
         return store::set_grain_embedding(s, t.addresses()[0], vector);
       }},
      {"add_embeddings",
       [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         KELNO_TRY(const auto items, store::parse_embedding_items(
                                         R"([{"hash":")" + t.addresses()[1].to_hex() + R"(","vector":[1,0,0]},[")" +
                                         t.addresses()[3].to_hex() + R"(",[0,1,0]]])"));
         KELNO_TRY(const std::uint64_t written, store::set_grain_embeddings(s, items));
         if (written != 2) return std::unexpected(store::db_err("not every vector was written"));
         return {};
       }},
      // A policy row and the reader-version stamp that keeps older builds
      // from reading past it.
      {"set_anon_policy",
       [](store::Kelno& s, const WriteTemplate&) {
         return store::set_anon_policy(s, "team", R"({"mode":"egress","vault":false})");
       }},
      {"clear_anon_policy", [](store::Kelno& s, const WriteTemplate&) { return store::clear_anon_policy(s, "team"); },
       {},
       false,
       [](store::Kelno& s, const std::string&) {
         ASSERT_TRUE(store::set_anon_policy(s, "team", R"({"mode":"egress","vault":false})"));
       }},
      {"telemetry_scrub_namespace",
       [](store::Kelno& s, const WriteTemplate&) { return store::scrub_namespace_telemetry(s, "team"); }},
      // Its tier-2 record, before any value is handed out.
      {"reveal_tokens",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(cal::reveal_audited(s, "tester", "team", {"[PERSON_1]", "[EMAIL_2]"}, kAuditAt));
         return {};
       }},
      {"attest",
       [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         KELNO_TRY_VOID(store::set_signing_key_hex(s, kSigningSeed));
         KELNO_TRY_VOID(store::attest(s, t.addresses()[4]));
         return {};
       }},
      // A slice of attestations per transaction; run again, it attests
      // what the crash left unattested.
      {"attest_all",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::set_signing_key_hex(s, kSigningSeed));
         KELNO_TRY(auto done, store::attest_all(s, std::nullopt));
         if (done.attested + done.skipped < 300) return std::unexpected(store::db_err("grains left unattested"));
         return {};
       },
       {},
       false,
       many_unattested,
       false,
       true,
       attestations_sound},
      // A write with an author key installed: the grain and its
      // attestation.
      {"add_batch after set_signing_key",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::set_signing_key_hex(s, kSigningSeed));
         const core::Fact a = likes("n1", "signed tea");
         const core::Fact b = likes("n2", "signed coffee");
         const core::AddableDyn* batch[] = {&a, &b};
         KELNO_TRY_VOID(store::add_batch_inner(s, batch));
         return {};
       }},
      {"supersede after set_signing_key",
       [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         KELNO_TRY_VOID(store::set_signing_key_hex(s, kSigningSeed));
         core::Fact next = likes("s1", "o1, signed");
         KELNO_TRY_VOID(store::supersede(s, t.addresses()[1], next));
         return {};
       }},
      // The trusted authors and their policy live in the handle; what they
      // govern is written by the bundle import they admit.
      {"bundle import under set_trusted_authors and set_attest_policy",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         const SignedBundle& signed_by = signed_bundle();
         KELNO_TRY(const std::uint64_t keys, store::set_trusted_authors(s, signed_by.authors));
         if (keys != 1) return std::unexpected(store::db_err("the author's key was not installed"));
         store::set_attest_policy(s, store::AttestPolicy::Require);
         // As the module imports a bundle: the attestations come with it.
         KELNO_TRY(store::Bundle loaded, store::load_bundle(signed_by.path));
         KELNO_TRY_VOID(store::apply_bundle(s, std::move(loaded), std::nullopt, store::JournalRecords::Restore));
         return {};
       },
       {},
       false,
       // The signed bundle is written once, before any crash is armed.
       [](store::Kelno&, const std::string&) { (void)signed_bundle(); }},
      // The host's facts known before anything is stored.
      {"remember",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY(auto done, store::remember_known(s, "team", "Ada moved to Paris; she likes tea",
                                                    {"python", "chat-1", "user", std::nullopt}, kRemembered, {}));
         if (done.facts.size() != kRemembered.size()) return std::unexpected(store::db_err("facts left out"));
         return {};
       }},
      // A model's facts, drawn after the event is stored: a retry of the
      // same call finds that event and finishes its facts.
      {"remember, its facts from a model",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY(auto event, store::capture_pending(s, "team", "Ada moved to Paris; she likes tea",
                                                      {"python", "chat-1", "user", std::nullopt}));
         store::AttachOptions model;
         model.verification_status = "unverified";
         model.extractor_model = "model-x";
         KELNO_TRY(auto facts, store::attach_pending(s, "team", event, kRemembered, model));
         if (facts.size() != kRemembered.size()) return std::unexpected(store::db_err("facts left out"));
         return {};
       },
       {},
       false,
       {},
       false,
       true,
       remembered_facts_whole},
  };
  for (auto& more : {steering_verbs(), erasure_cleanup_verbs()}) verbs.insert(verbs.end(), more.begin(), more.end());
  return verbs;
}

class IoCrashEveryWriteStep : public CrashEnvironment, public ::testing::WithParamInterface<bool> {};

TEST_P(IoCrashEveryWriteStep, CrashLosesNoCommittedWorkAndLeavesNoPartialWork) {
  const WriteTemplate t(GetParam(), store::TelemetryMode::Full);
  TempDir scratch;
  const std::string bundle = bundle_of_three(scratch);
  std::vector<CrashVerb> verbs = crash_verbs(bundle);
  std::ranges::move(run_start_crash_verbs(), std::back_inserter(verbs));
  for (const CrashVerb& verb : verbs) {
    crash_everywhere(t, verb);
    if (::testing::Test::HasFailure()) return;  // one verb's first crash says enough
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, IoCrashEveryWriteStep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sealed" : "Plain"; });

// The crash test fails a file layer that never syncs: with the file's sync
// level OFF, a write that returned success is gone after the crash.
TEST_F(CrashEnvironment, CrashTestFailsAFileNeverSynced) {
  for (bool sealed : {false, true}) {
    const WriteTemplate t(sealed);
    const CrashVerb verb = crash_verbs("")[0];
    const Reference ref = clean_run(t, verb);
    const auto sync_off = [](store::Kelno& s) { ASSERT_TRUE(s.db().query("PRAGMA synchronous=OFF", {})); };
    EXPECT_EQ(crash_once(t, verb, ref, 0, CrashKind::Drop), "");
    const std::string wrong = crash_once(t, verb, ref, 0, CrashKind::Drop, sync_off);
    EXPECT_NE(wrong.find("returned success but lost work"), std::string::npos) << wrong;
  }
}

// The crash test fails a fold of the log into the file that is never
// synced: the later write reuses the log, and the folded rows are gone.
TEST_F(CrashEnvironment, CrashTestFailsAnUnsyncedFold) {
  for (bool sealed : {false, true}) {
    const WriteTemplate t(sealed);
    const CrashVerb verb = {"add_batch, then a fold at sync level OFF",
                            [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
                              KELNO_TRY_VOID(add_many(s, 40));
                              KELNO_TRY_VOID(s.db().query("PRAGMA synchronous=OFF", {}));
                              // The fold must be whole for the fault to show. The
                              // handle's warming reader may hold the log a moment,
                              // and the close's fold does not wait for it; this
                              // one does.
                              KELNO_TRY_VOID(s.db().query("PRAGMA wal_checkpoint(TRUNCATE)", {}));
                              KELNO_TRY_VOID(s.db().query("PRAGMA synchronous=EXTRA", {}));
                              return {};
                            }};
    const Reference ref = clean_run(t, verb);
    const std::string wrong = crash_once(t, verb, ref, 0, CrashKind::Drop);
    EXPECT_NE(wrong.find("returned success but lost work"), std::string::npos) << wrong;
  }
}

// The crash test fails a blob write that leaves out any one of its syncs:
// the file's own, the renamed entry's (its folder), the new folder's entry
// (the blob folder) and the new blob folder's entry (the memory's folder).
TEST_F(CrashEnvironment, CrashTestFailsABlobSyncLeftOut) {
  const auto verbs = crash_verbs("");
  const auto named = [&](std::string_view name) {
    return *std::find_if(verbs.begin(), verbs.end(), [&](const CrashVerb& v) { return v.name == name; });
  };
  struct Plant {
    const char* sync;
    const char* verb;
    std::function<bool(const std::string&)> skip;
  };
  const std::vector<Plant> plants = {
      {"the blob file's", "put_blob", [](const std::string& p) { return p.find(".tmp-") != std::string::npos; }},
      {"its folder's", "put_blob",
       [](const std::string& p) { return p.size() > 3 && p[p.size() - 3] == '/' && p.find(".blobs/") != std::string::npos; }},
      {"the blob folder's", "put_blob", [](const std::string& p) { return p.ends_with(".blobs"); }},
      {"the memory folder's", "put_blob, the blob folder gone",
       [](const std::string& p) { return p.find(".blobs") == std::string::npos; }},
  };
  for (bool sealed : {false, true}) {
    const WriteTemplate t(sealed);
    for (const Plant& plant : plants) {
      const CrashVerb verb = named(plant.verb);
      const Reference ref = clean_run(t, verb);
      EXPECT_EQ(crash_once(t, verb, ref, 0, CrashKind::Drop), "") << plant.sync;
      CrashVfs::instance().skip_blob_syncs(plant.skip);
      std::string wrong;
      for (CrashKind kind : {CrashKind::Drop, CrashKind::Tear}) wrong += crash_once(t, verb, ref, 0, kind);
      CrashVfs::instance().skip_blob_syncs({});
      EXPECT_NE(wrong.find("returned success but lost work: (blob files)"), std::string::npos)
          << plant.sync << " sync left out: " << wrong;
    }
  }
}

// The comparison is of values, not of counts: an entity_latest row pointing
// at the wrong grain (what a faulty erasure could leave) is seen.
TEST_F(CrashEnvironment, CrashComparisonSeesAWrongRowValue) {
  const WriteTemplate t(false);
  TempDir dir;
  auto s = t.open(t.copy_into(dir));
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(store::forget(**s, t.addresses()[2]));
  const Contents right = contents(**s);
  auto changed = (*s)->db().execute(
      "UPDATE entity_latest SET seq = seq + 1 WHERE (ns, s, p) = (SELECT ns, s, p FROM entity_latest LIMIT 1)", {});
  ASSERT_TRUE(changed);
  ASSERT_EQ(*changed, 1u);
  const Contents wrong = contents(**s);
  EXPECT_EQ(wrong.at("entity_latest").size(), right.at("entity_latest").size());
  const std::string seen = differences(right, wrong);
  EXPECT_NE(seen.find("entity_latest: 1 rows missing"), std::string::npos) << seen;
}


// A sealed memory created under a crash at its N-th call: its key file
// placed, the memory file made, a fact added. What the crash leaves must
// open with the passphrase (a creation cut short is simply made again),
// and hold the fact once the creation returned success. Empty when so.
std::string create_sealed_once(std::uint64_t n, CrashKind kind, std::uint64_t* calls = nullptr) {
  TempDir dir;
  const std::string path = dir.path("sealed.db");
  const auto open_sealed = [&]() -> core::Result<std::unique_ptr<store::Kelno>> {
    KELNO_TRY(auto key, store::Kelno::derive_key_for(path, testing::kTemplatePassphrase));
    store::KelnoOptions options;
    options.encryption_key = key;
    return store::open_internal(path, std::move(options), store::TelemetryMode::Off);
  };
  bool created = false;
  {
    if (calls != nullptr) CrashVfs::instance().count_only();
    else CrashVfs::instance().arm(n);
    auto s = open_sealed();
    if (s) created = static_cast<bool>(store::add(**s, likes("sealed", "from its first write")));
    if (calls != nullptr) {
      *calls = CrashVfs::instance().calls();
      CrashVfs::instance().settle(CrashKind::Drop);
      return created ? "" : "the clean creation failed";
    }
    if (n == 0) CrashVfs::instance().crash_now();
  }
  CrashVfs::instance().settle(kind);
  auto reopened = open_sealed();
  if (!reopened) return "reopen after the crash: " + reopened.error().to_string();
  auto found = (*reopened)->db().query("SELECT COUNT(*) FROM grains", {});
  if (!found) return "read after the crash: " + found.error().to_string();
  const std::int64_t grains = found->front().integer(0).value_or(-1);
  if (created && grains != 1) return "returned success but lost work: " + std::to_string(grains) + " grains";
  if (!store::add(**reopened, likes("after", "the crash"))) return "no write after the crash";
  auto report = store::verify(**reopened);
  if (!report || !report->sound()) return "unsound after the crash";
  return {};
}

TEST_F(CrashEnvironment, CrashCreatingASealedMemoryLeavesOneThatOpens) {
  std::uint64_t calls = 0;
  ASSERT_EQ(create_sealed_once(0, CrashKind::Drop, &calls), "");
  ASSERT_GT(calls, 0u);
  std::vector<std::uint64_t> points = crash_points(calls, false);
  points.push_back(0);
  for (std::uint64_t n : points)
    for (CrashKind kind : {CrashKind::Drop, CrashKind::Tear})
      ASSERT_EQ(create_sealed_once(n, kind), "")
          << "crash at " << (n == 0 ? std::string("the return") : "call " + std::to_string(n)) << " of " << calls
          << (kind == CrashKind::Tear ? ", last write torn" : "");
}

// The crash test fails a key file whose bytes, or whose name in its
// folder, were never synced: the sealed pages outlive the key to them.
TEST_F(CrashEnvironment, CrashTestFailsAnUnsyncedKeyFile) {
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> plants = {
      {"the key file's", [](const std::string& p) { return p.find(".kdf.tmp-") != std::string::npos; }},
      {"its folder's", [](const std::string& p) { return p.find(".kdf") == std::string::npos; }},
  };
  for (const auto& [sync, skip] : plants) {
    ASSERT_EQ(create_sealed_once(0, CrashKind::Drop), "") << sync;
    CrashVfs::instance().skip_blob_syncs(skip);
    const std::string wrong = create_sealed_once(0, CrashKind::Drop);
    CrashVfs::instance().skip_blob_syncs({});
    EXPECT_NE(wrong.find("reopen after the crash"), std::string::npos) << sync << " sync left out: " << wrong;
  }
}

// The crash test fails an audit head moved without the record it names:
// the reopened memory's chain no longer verifies.
TEST_F(CrashEnvironment, CrashTestFailsAnAuditHeadMovedAlone) {
  const WriteTemplate t(false);
  const CrashVerb verb = {.name = "an audited forget, then its head moved on alone",
                          .run = [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
                            const store::ErasureAudit audit =
                                module_audit(s, "delete", "hash:" + t.addresses()[2].to_hex());
                            KELNO_TRY_VOID(store::forget_maybe_overriding(s, t.addresses()[2], std::nullopt, &audit));
                            // What a head committed before its record leaves
                            // when the crash comes between the two.
                            KELNO_TRY_VOID(s.meta_put(store::kAuditHeadKey, std::string(64, 'a')));
                            return {};
                          },
                          .work_after_commit = true};
  const Reference ref = clean_run(t, verb);
  const std::string wrong = crash_once(t, verb, ref, 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("unsound"), std::string::npos) << wrong;
}

// The crash test fails an erasure whose clean-up is recorded nowhere: with
// the clean-up row dropped inside the very transaction that writes it, a
// crash after the commit leaves the orphaned attachment for good.
TEST_F(CrashEnvironment, CrashTestFailsAnErasureCleanupNeverRecorded) {
  const WriteTemplate t(false, store::TelemetryMode::Full);
  const CrashVerb verb = erasure_cleanup_verbs()[1];
  const Reference ref = clean_run(t, verb);
  const auto unrecorded = [](store::Kelno& s) {
    sql(s, "CREATE TEMP TRIGGER cleanup_unrecorded AFTER INSERT ON main.meta "
           "WHEN NEW.k LIKE 'erasure_cleanup:%' BEGIN DELETE FROM meta WHERE k = NEW.k; END");
  };
  std::string seen;
  for (std::uint64_t n : crash_points(ref.calls, true))
    seen += crash_once(t, verb, ref, n, CrashKind::Drop, unrecorded);
  EXPECT_NE(seen.find(kBlobFiles + ": unexpected row"), std::string::npos) << seen;
}

// The crash test fails a row committed apart from its counterpart: an
// anonymization policy whose reader-version stamp is a second statement
// leaves, when the crash comes between them, a failed verb's row behind.
TEST_F(CrashEnvironment, CrashTestFailsARowCommittedApartFromItsCounterpart) {
  const WriteTemplate t(false);
  const CrashVerb verb = {"a policy row, then its reader stamp apart",
                          [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
                            KELNO_TRY_VOID(s.meta_put("anon:team", R"({"mode":"egress"})"));
                            KELNO_TRY_VOID(s.meta_put("min_reader_version", std::string(store::kModuleVersion)));
                            return {};
                          }};
  const Reference ref = clean_run(t, verb);
  std::string seen;
  for (std::uint64_t n : crash_points(ref.calls, true)) seen += crash_once(t, verb, ref, n, CrashKind::Drop);
  EXPECT_NE(seen.find("but left work: meta"), std::string::npos) << seen;
}

// The crash test fails an end a retry does not finish: a run's last
// checkpoint and its outcome record written apart, and a retry that finds
// the run ended writes nothing more, so the record written second is
// missing for good.
TEST_F(CrashEnvironment, CrashTestFailsAnEndARetryDoesNotFinish) {
  const WriteTemplate t(false);
  const CrashVerb verb = {.name = "an end, then its outcome record apart",
                          .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
                            KELNO_TRY(auto ended, s.meta_get("ended:r1"));
                            if (ended) return {};
                            KELNO_TRY_VOID(s.meta_put("ended:r1", "canceled"));
                            KELNO_TRY_VOID(store::add(s, likes("r1", "its outcome")));
                            return {};
                          },
                          .retried = true};
  const Reference ref = clean_run(t, verb);
  std::string seen;
  for (std::uint64_t n : crash_points(ref.calls, true)) seen += crash_once(t, verb, ref, n, CrashKind::Drop);
  EXPECT_NE(seen.find("its retry did not finish it:"), std::string::npos) << seen;
}

// The crash test fails an import whose marker of where indexing stopped
// lives only in the handle: the open after the crash indexes nothing, and
// the grains it stored are found by no search.
TEST_F(CrashEnvironment, CrashTestFailsAnUnstoredIndexingMarker) {
  const WriteTemplate t(false);
  const CrashVerb verb = {"grains written with their postings deferred, the crash before the index",
                          [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
                            s.text_index_deferred() = true;
                            KELNO_TRY_VOID(add_many(s, 3));
                            return std::unexpected(store::db_err("the crash came before the index"));
                          },
                          {"fts_post", "fts_doc"}};
  Reference ref;
  {
    TempDir dir;
    auto s = t.open(t.copy_into(dir));
    ASSERT_TRUE(s) << s.error().to_string();
    ref.before = contents(**s);
    ref.done = {ref.before};
    ref.after = ref.before;
  }
  const std::string wrong = crash_once(t, verb, ref, 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("text index: grains with text but no postings"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace kelno::run::crash_test
