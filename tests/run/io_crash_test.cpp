// A crash at every I/O call a write makes: for each verb, the file-system
// layer below the engine (below the sealed-page layer too) "loses power" at
// the N-th write, truncate, sync or delete, for N over the calls the verb
// makes on a clean run and once more just after the verb has returned.
// What was written since each file's last sync is thrown away (or, in the
// torn variant, the last such write lands only halfway); the handle is
// abandoned without a clean close, and the memory is reopened from what the
// files hold. Then: a verb that returned success has everything a clean run
// leaves, row for row and value for value, in every table; one that did not
// has nothing of its work; the file verifies, the engine's own integrity
// check included, and takes a write.
//
// CI runs a sample of N per verb; KELNO_IO_FAULT_ALL=1 runs every N, and
// KELNO_CRASH_ONLY=<verb name> runs one verb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "core/json/json_value.hpp"
#include "run/journal/checkpoint_chain.hpp"
#include "run/write_template.hpp"
#include "run_core/decision_record.hpp"
#include "store/crash_vfs.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_import.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/governance/verify.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/store_test_util.hpp"
#include "store/table_contents.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/forget_subject.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run::crash_test {
namespace {

namespace fs = std::filesystem;
using store::testing::CrashKind;
using store::testing::CrashVfs;
using store::testing::Contents;
using store::testing::contents;
using store::testing::differences;
using store::testing::TempDir;
using testing::bundle_of_three;
using testing::kDictionaryTables;
using testing::likes;
using testing::WriteTemplate;

// Rows of a dictionary table may come from the write's own dictionary
// commit: each must be one the memory held before or a clean run leaves.
std::string dictionary_differences(const Contents& before, const Contents& after, const Contents& got) {
  std::string out;
  for (const auto& t : kDictionaryTables) {
    std::set<std::string> allowed;
    for (const Contents* c : {&before, &after})
      if (auto it = c->find(t); it != c->end()) allowed.insert(it->second.begin(), it->second.end());
    if (auto it = got.find(t); it != got.end()) {
      for (const auto& row : it->second)
        if (!allowed.contains(row)) out += " " + t + ": unexpected row " + row.substr(0, 160) + ";";
    }
    if (auto it = before.find(t); it != before.end()) {
      const auto& now = got.contains(t) ? got.at(t) : std::vector<std::string>{};
      for (const auto& row : it->second)
        if (!std::binary_search(now.begin(), now.end(), row)) out += " " + t + ": lost row " + row.substr(0, 160) + ";";
    }
  }
  return out;
}

struct CrashVerb {
  const char* name;
  std::function<core::Result<void>(store::Kelno&, const WriteTemplate&)> run;
  // Tables a later transaction of the verb derives from rows an earlier one
  // committed: a verb that fails between the two leaves the earlier rows
  // whole and these short (until their rebuild), and says so.
  std::set<std::string> derived_later = {};
  // Crashed at every call even in CI's sample.
  bool every_call = false;
};

core::Result<void> add_many(store::Kelno& s, int n) {
  std::vector<core::Fact> facts;
  facts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) facts.push_back(likes("bulk" + std::to_string(i), "item " + std::to_string(i)));
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  KELNO_TRY_VOID(store::add_batch_inner(s, batch));
  return {};
}

std::vector<CrashVerb> crash_verbs(const std::string& bundle) {
  return {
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
      {"supersede",
       [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         core::Fact next = likes("s1", "o1, then more");
         KELNO_TRY_VOID(store::supersede(s, t.addresses()[1], next));
         return {};
       }},
      // Also folds the log and cuts it back, so that the erased text leaves it.
      {"forget", [](store::Kelno& s, const WriteTemplate& t) { return store::forget(s, t.addresses()[2]); }},
      {"forget_subject",
       [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
         KELNO_TRY_VOID(store::forget_subject_inner(s, "team", "s3", false, std::nullopt));
         return {};
       }},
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
         const std::string lines =
             R"({"subject":"m1","relation":"likes","object":"rain","created_at":1700000000000})"
             "\n"
             R"({"content":"a free-text memory from elsewhere","created_at":1700000000001})"
             "\n";
         KELNO_TRY_VOID(store::migrate_payload(s, "team", "jsonl", lines, std::nullopt));
         return {};
       },
       // Its grains are written with the text index deferred, and the index
       // is rebuilt after them.
       {"fts_post", "fts_doc"}},
  };
}

// The N to crash at for a verb that makes `calls` calls: every one, or a
// spread sample that always holds the first and last few.
std::vector<std::uint64_t> crash_points(std::uint64_t calls, bool every_call) {
  std::vector<std::uint64_t> out;
  const char* all = std::getenv("KELNO_IO_FAULT_ALL");
  const bool every = every_call || (all != nullptr && std::string(all) == "1");
  const std::uint64_t stride = every || calls <= 12 ? 1 : calls / 8;
  for (std::uint64_t n = 1; n <= calls; ++n)
    if (every || n <= 3 || n + 3 > calls || n % stride == 0) out.push_back(n);
  return out;
}

// What the crashes of one test did, so that a run shows they bit.
struct CrashTally {
  std::uint64_t crashes = 0;
  std::uint64_t failed = 0;     // the verb reported an error
  std::uint64_t undone = 0;     // writes taken back (or torn) by the crashes
};

struct Reference {
  Contents before;
  Contents after;
  std::uint64_t calls = 0;
};

Reference clean_run(const WriteTemplate& t, const CrashVerb& verb) {
  Reference ref;
  TempDir dir;
  auto s = t.open(t.copy_into(dir));
  EXPECT_TRUE(s) << s.error().to_string();
  if (!s) return ref;
  ref.before = contents(**s);
  CrashVfs::instance().count_only();
  auto done = verb.run(**s, t);
  ref.calls = CrashVfs::instance().calls();
  CrashVfs::instance().settle(CrashKind::Drop);
  EXPECT_TRUE(done) << verb.name << ": " << done.error().to_string();
  ref.after = contents(**s);
  return ref;
}

// What is wrong after a crash at call `n` (0: just after the verb returned),
// empty when nothing is. `before_verb` runs on the handle first (a test that
// breaks the file layer on purpose).
std::string crash_once(const WriteTemplate& t, const CrashVerb& verb, const Reference& ref, std::uint64_t n,
                       CrashKind kind, const std::function<void(store::Kelno&)>& before_verb = {},
                       CrashTally* tally = nullptr) {
  TempDir dir;
  const std::string path = t.copy_into(dir);
  bool done = false;
  std::string outcome;
  {
    auto s = t.open(path);
    if (!s) return "open: " + s.error().to_string();
    if (before_verb) before_verb(**s);
    CrashVfs::instance().arm(n);
    auto r = verb.run(**s, t);
    done = r.has_value();
    if (!done) {
      outcome = r.error().to_string();
      if (r.error().code().empty()) return "an uncoded error: " + outcome;
    }
    if (n == 0) CrashVfs::instance().crash_now();
    if (!CrashVfs::instance().crashed()) {
      CrashVfs::instance().settle(kind);
      return {};  // the verb made fewer calls this time: nothing to check
    }
    // The handle is abandoned here: its close reaches no file.
  }
  const std::size_t undone = CrashVfs::instance().settle(kind);
  if (tally != nullptr) {
    ++tally->crashes;
    tally->failed += done ? 0 : 1;
    tally->undone += undone;
  }
  auto reopened = t.open(path);
  if (!reopened) return "reopen after the crash: " + reopened.error().to_string();
  const Contents got = contents(**reopened);
  std::string wrong;
  if (done) {
    wrong = differences(ref.after, got);
    if (!wrong.empty()) wrong = "returned success but lost work:" + wrong;
  } else {
    std::set<std::string> skip = kDictionaryTables;
    skip.insert(verb.derived_later.begin(), verb.derived_later.end());
    wrong = differences(ref.before, got, skip);
    // A verb of several transactions may have committed its first ones whole.
    if (!wrong.empty() && !verb.derived_later.empty() && differences(ref.after, got, skip).empty()) wrong.clear();
    wrong += dictionary_differences(ref.before, ref.after, got);
    if (!wrong.empty()) wrong = "failed (" + outcome + ") but left work:" + wrong;
  }
  auto report = store::verify(**reopened);
  if (!report) return wrong + " verify: " + report.error().to_string();
  if (!report->sound()) wrong += " unsound: " + report->failure_text();
  if (!report->fts_notes.empty()) wrong += " text index: " + report->fts_notes.front();
  auto next = store::add(**reopened, likes("after", "the crash"));
  if (!next) wrong += " no write after the crash: " + next.error().to_string();
  return wrong;
}

class CrashEnvironment : public ::testing::Test {
 protected:
  // Installed before any memory is opened, so the sealed and guard layers
  // sit over it; the clock pinned, so a clean run and a crashed one write
  // the same values.
  void SetUp() override {
    (void)CrashVfs::instance();
    ::setenv("KELNO_LOOP_NOW_MS", "1700000500000", 1);
  }
  void TearDown() override { ::unsetenv("KELNO_LOOP_NOW_MS"); }
};

class IoCrashEveryWriteStep : public CrashEnvironment, public ::testing::WithParamInterface<bool> {};

TEST_P(IoCrashEveryWriteStep, CrashLosesNoCommittedWorkAndLeavesNoPartialWork) {
  const WriteTemplate t(GetParam());
  TempDir scratch;
  const std::string bundle = bundle_of_three(scratch);
  for (const CrashVerb& verb : crash_verbs(bundle)) {
    if (const char* only = std::getenv("KELNO_CRASH_ONLY"); only != nullptr && std::string(only) != verb.name) continue;
    CrashTally tally;
    const Reference ref = clean_run(t, verb);
    ASSERT_GT(ref.calls, 0u) << verb.name << " made no I/O call";
    ASSERT_FALSE(differences(ref.before, ref.after).empty()) << verb.name << " changed nothing";
    std::vector<std::uint64_t> points = crash_points(ref.calls, verb.every_call);
    points.push_back(0);
    for (std::uint64_t n : points) {
      for (CrashKind kind : {CrashKind::Drop, CrashKind::Tear}) {
        const std::string wrong = crash_once(t, verb, ref, n, kind, {}, &tally);
        EXPECT_EQ(wrong, "") << verb.name << (t.sealed() ? " (sealed)" : " (plain)") << ", crash at "
                             << (n == 0 ? std::string("the return") : "call " + std::to_string(n)) << " of "
                             << ref.calls << (kind == CrashKind::Tear ? ", last write torn" : "");
        if (::testing::Test::HasFailure()) return;  // one verb's first crash says enough
      }
    }
    // Crashes before the last sync of the verb fail it, and throw writes away.
    EXPECT_GT(tally.failed, 0u) << verb.name;
    EXPECT_GT(tally.undone, 0u) << verb.name;
    std::printf("%s: %llu calls, %llu crashes, %llu failed the verb, %llu writes taken back\n", verb.name,
                static_cast<unsigned long long>(ref.calls), static_cast<unsigned long long>(tally.crashes),
                static_cast<unsigned long long>(tally.failed), static_cast<unsigned long long>(tally.undone));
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
      "UPDATE entity_latest SET seq = seq + 1 WHERE rowid = (SELECT MIN(rowid) FROM entity_latest)", {});
  ASSERT_TRUE(changed);
  ASSERT_EQ(*changed, 1u);
  const Contents wrong = contents(**s);
  EXPECT_EQ(wrong.at("entity_latest").size(), right.at("entity_latest").size());
  const std::string seen = differences(right, wrong);
  EXPECT_NE(seen.find("entity_latest: 1 rows missing"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kelno::run::crash_test
