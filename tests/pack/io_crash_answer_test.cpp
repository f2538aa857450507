// What a call's answer claims after a crash at any of its I/O calls, for
// the host's verbs whose work reaches beyond the memory's rows: an erasure
// as the module runs it (`forget_subject`, `forget_older_than`) never
// answers success while a file still holds what it erased, and an export
// (`bundle`, `subject_bundle`) leaves its file whole or absent, and whole
// once it returned. The crash layer is the crash suite's
// (tests/store/crash_vfs.hpp); the erasures' records are stamped from the
// system clock, so each is held to what it must leave rather than to a
// clean run's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/audit_observation.hpp"
#include "core/grain/grain_type.hpp"
#include "run/crash_harness.hpp"
#include "store/crash_vfs.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/governance/subject_report.hpp"
#include "store/governance/verify.hpp"
#include "store/recall/listing.hpp"
#include "store/table_contents.hpp"

namespace kelno::crash_answer_test {
namespace {

using run::crash_test::CrashEnvironment;
using run::testing::WriteTemplate;
using store::testing::Contents;
using store::testing::CrashKind;
using store::testing::CrashVfs;
using Facade = std::shared_ptr<cal::KelnoFacade>;

core::KelnoError failed(std::string text) { return core::KelnoError::validation(std::move(text)); }

// ---- forget_subject and forget_older_than: what their answer says ----

// The erasures as the module runs them: the facade's call, whose report is
// the method's answer (an error is the method's error).
using Erasure = std::function<core::Result<void>(const Facade&)>;

const Erasure kForgetSubject = [](const Facade& facade) -> core::Result<void> {
  KELNO_TRY_VOID(facade->erase_subject("team", "s2", false, std::nullopt, false));
  return {};
};
// Every fact of the starting memory is older than this: the sweep takes
// the attachment's only holder too.
const Erasure kForgetOlderThan = [](const Facade& facade) -> core::Result<void> {
  KELNO_TRY_VOID(facade->erase_older_than(std::string("team"), 1700000000001, std::nullopt, std::nullopt,
                                          std::nullopt, "before:1700000000001ms ns:team"));
  return {};
};

std::size_t erase_records(const Facade& facade) {
  store::Listing listing;
  listing.grain_type = core::GrainType::Observation;
  listing.limit = 100;
  auto grains = facade->with_store(
      [&](store::Kelno& s) { return store::list_grains(s, {std::string(core::kAuditNamespace)}, listing); });
  if (!grains) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*grains, [](const core::DeserializedGrain& g) {
    const core::Json* context = g.find("context");
    return context != nullptr && context->value("verb", "") == "erase";
  }));
}

// The tables an erasure's clean-up empties after its commit, and the blob
// files: a memory's part that holds what the erasure took once the
// transaction is done.
Contents cleanup_part(const Contents& all) {
  Contents out;
  for (const auto& [table, rows] : all)
    if (table.starts_with("telemetry.") || table == store::testing::kBlobFiles) out.emplace(table, rows);
  return out;
}

// What a crash at the erasure's N-th call (0: just after it returned)
// leaves, empty when it is sound: an erasure that answered success left
// nothing of what it erased in any file (the clean-up as a clean run does
// it); one that failed left nothing erased, or the erasure committed with
// its record (its error then says the clean-up is not done), and the
// reopen finished that clean-up.
std::string erasure_after_crash(const WriteTemplate& t, const Erasure& erase, std::uint64_t n, CrashKind kind,
                                const Contents& clean, std::uint64_t* calls = nullptr) {
  store::testing::TempDir dir;
  const std::string path = t.copy_into(dir);
  bool returned = false;
  Contents before;
  {
    auto m = run::crash_test::open_memory(t, path);
    if (!m) return "open: " + m.error().to_string();
    before = store::testing::contents(**m);
    if (calls != nullptr) CrashVfs::instance().count_only();
    else CrashVfs::instance().arm(n);
    returned = static_cast<bool>(erase(m->facade));
    if (calls != nullptr) {
      *calls = CrashVfs::instance().calls();
      CrashVfs::instance().settle(CrashKind::Drop);
      return returned ? "" : "the clean erasure failed";
    }
    if (n == 0) CrashVfs::instance().crash_now();
  }
  CrashVfs::instance().settle(kind);
  auto m = run::crash_test::open_memory(t, path);
  if (!m) return "reopen after the crash: " + m.error().to_string();
  const Contents got = store::testing::contents(**m);
  const std::size_t records = erase_records(m->facade);
  std::string wrong;
  if (returned) {
    if (records != 1) wrong += " " + std::to_string(records) + " erase records;";
    const std::string left = store::testing::differences(cleanup_part(clean), cleanup_part(got));
    if (!left.empty()) wrong = "returned success but left:" + left;
  } else if (records == 0) {
    const std::string left = store::testing::differences(before, got);
    if (!left.empty()) wrong = "failed, unrecorded, but changed:" + left;
  } else if (records != 1) {
    wrong = "failed and left " + std::to_string(records) + " erase records";
  } else if (const std::string left = store::testing::differences(cleanup_part(clean), cleanup_part(got));
             !left.empty()) {
    wrong = "failed after its commit, and the reopen left:" + left;
  }
  auto report = store::verify(**m);
  if (!report || !report->sound()) wrong += " unsound after the crash";
  return wrong;
}

void crash_erasure(const WriteTemplate& t, const char* name, const Erasure& erase) {
  std::uint64_t calls = 0;
  ASSERT_EQ(erasure_after_crash(t, erase, 0, CrashKind::Drop, {}, &calls), "") << name;
  Contents clean;
  {
    store::testing::TempDir dir;
    auto m = run::crash_test::open_memory(t, t.copy_into(dir));
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE(erase(m->facade)) << name;
    clean = store::testing::contents(**m);
  }
  std::vector<std::uint64_t> points = run::crash_test::crash_points(calls, false);
  points.push_back(0);
  for (std::uint64_t n : points)
    for (CrashKind kind : {CrashKind::Drop, CrashKind::Tear})
      ASSERT_EQ(erasure_after_crash(t, erase, n, kind, clean), "")
          << name << (t.sealed() ? " (sealed)" : " (plain)") << ", crash at "
          << (n == 0 ? std::string("the return") : "call " + std::to_string(n)) << " of " << calls
          << (kind == CrashKind::Tear ? ", last write torn" : "");
}

TEST_F(CrashEnvironment, CrashOfAModuleErasureNeverAnswersSuccessOverItsCleanupUndone) {
  for (bool sealed : {false, true}) {
    const WriteTemplate t(sealed, store::TelemetryMode::Full);
    crash_erasure(t, "forget_subject", kForgetSubject);
    crash_erasure(t, "forget_older_than", kForgetOlderThan);
  }
}

// ---- bundle and subject_bundle: the file written ----

// What `write` leaves at `target` when the crash layer loses power at its
// N-th call (0: just after it returned), with `clean` the bytes a clean
// write leaves there: empty when the file is absent or whole, and whole
// (durable under its final name) once the write returned success.
using FileWrite = std::function<core::Result<void>(store::Kelno&, const std::string& target)>;

std::string file_after_crash(const WriteTemplate& t, const FileWrite& write, std::uint64_t n, CrashKind kind,
                             const std::string& clean, std::uint64_t* calls = nullptr) {
  store::testing::TempDir dir;
  const std::string path = t.copy_into(dir);
  const std::string target = dir.path("out/export.bundle");
  std::filesystem::create_directory(dir.path("out"));
  bool returned = false;
  {
    auto s = t.open(path);
    if (!s) return "open: " + s.error().to_string();
    if (calls != nullptr) CrashVfs::instance().count_only();
    else CrashVfs::instance().arm(n);
    returned = static_cast<bool>(write(**s, target));
    if (calls != nullptr) {
      *calls = CrashVfs::instance().calls();
      CrashVfs::instance().settle(CrashKind::Drop);
      return returned ? "" : "the clean write failed";
    }
    if (n == 0) CrashVfs::instance().crash_now();
  }
  CrashVfs::instance().settle(kind);
  std::error_code ec;
  if (!std::filesystem::exists(target, ec)) return returned ? "returned success but the file is gone" : "";
  std::ifstream in(target, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (got != clean) {
    return std::string(returned ? "returned success" : "failed") + " and left " + std::to_string(got.size()) +
           " bytes under the final name, not the " + std::to_string(clean.size()) + " of the whole file";
  }
  return {};
}

// The bytes a clean write leaves, from a run of its own (empty when it
// failed).
std::string clean_file(const WriteTemplate& t, const FileWrite& write) {
  store::testing::TempDir dir;
  auto s = t.open(t.copy_into(dir));
  if (!s || !write(**s, dir.path("clean.bundle"))) return {};
  std::ifstream in(dir.path("clean.bundle"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The write crashed at each of its calls, and at its return.
void crash_file_write(const WriteTemplate& t, const char* name, const FileWrite& write) {
  std::uint64_t calls = 0;
  ASSERT_EQ(file_after_crash(t, write, 0, CrashKind::Drop, {}, &calls), "") << name;
  ASSERT_GT(calls, 0u) << name << " made no call the crash layer sees";
  const std::string clean = clean_file(t, write);
  ASSERT_FALSE(clean.empty()) << name;
  std::vector<std::uint64_t> points = run::crash_test::crash_points(calls, true);
  points.push_back(0);
  for (std::uint64_t n : points)
    for (CrashKind kind : {CrashKind::Drop, CrashKind::Tear})
      ASSERT_EQ(file_after_crash(t, write, n, kind, clean), "")
          << name << (t.sealed() ? " (sealed)" : " (plain)") << ", crash at "
          << (n == 0 ? std::string("the return") : "call " + std::to_string(n)) << " of " << calls
          << (kind == CrashKind::Tear ? ", last write torn" : "");
}

// As the module writes them: a replication bundle of everything, and one
// subject's bundle.
const FileWrite kBundle = [](store::Kelno& s, const std::string& target) -> core::Result<void> {
  KELNO_TRY_VOID(store::bundle_since(s, 0, target));
  return {};
};
const FileWrite kSubjectBundle = [](store::Kelno& s, const std::string& target) -> core::Result<void> {
  KELNO_TRY(auto written, store::subject_bundle_with(s, "team", "s2", false, target));
  if (written.ops == 0) return std::unexpected(failed("the subject's grains were left out"));
  return {};
};

TEST_F(CrashEnvironment, CrashWritingABundleLeavesItWholeOrAbsent) {
  for (bool sealed : {false, true}) {
    const WriteTemplate t(sealed);
    crash_file_write(t, "bundle", kBundle);
    crash_file_write(t, "subject_bundle", kSubjectBundle);
  }
}

// The crash test fails a bundle whose bytes, or whose name in its folder,
// were never synced: a short file under the final name, or a write that
// returned success and left no file.
TEST_F(CrashEnvironment, CrashTestFailsAnUnsyncedBundle) {
  const WriteTemplate t(false);
  const std::string clean = clean_file(t, kBundle);
  ASSERT_FALSE(clean.empty());
  struct Plant {
    const char* sync;
    std::function<bool(const std::string&)> skip;
    const char* seen;
  };
  const std::vector<Plant> plants = {
      {"the file's", [](const std::string& p) { return p.find(".partial-") != std::string::npos; },
       "bytes under the final name"},
      {"its folder's", [](const std::string& p) { return p.ends_with("/out"); }, "returned success but the file is gone"},
  };
  for (const Plant& plant : plants) {
    ASSERT_EQ(file_after_crash(t, kBundle, 0, CrashKind::Drop, clean), "") << plant.sync;
    CrashVfs::instance().skip_blob_syncs(plant.skip);
    const std::string wrong = file_after_crash(t, kBundle, 0, CrashKind::Drop, clean);
    CrashVfs::instance().skip_blob_syncs({});
    EXPECT_NE(wrong.find(plant.seen), std::string::npos) << plant.sync << " sync left out: " << wrong;
  }
}

}  // namespace
}  // namespace kelno::crash_answer_test
