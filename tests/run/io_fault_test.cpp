// Every I/O call a write makes, failed once: for each verb, the file-system
// layer below the engine fails the N-th read, write, sync, truncate or
// delete (and, in the persistent mode, every call after it, as a full disk
// does), for N over the calls the verb makes on a clean run. After each
// fault: the verb says so with a coded error or has done all of its work,
// nothing is left half-written (every table holds, row for row and value
// for value, what it held before, or what a clean run leaves), the same
// handle answers and writes again once the fault is gone, and the file
// reopens and verifies.
//
// CI runs a sample of N per verb; KELNO_IO_FAULT_ALL=1 runs every N.
#include <gtest/gtest.h>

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
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_import.hpp"
#include "store/governance/verify.hpp"
#include "store/io_fault_vfs.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/store_test_util.hpp"
#include "store/table_contents.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/supersede.hpp"

namespace kelno::run {
namespace {

namespace fs = std::filesystem;
using store::testing::IoFault;
using store::testing::IoFaultVfs;
using store::testing::Contents;
using store::testing::contents;
using store::testing::differences;
using store::testing::TempDir;
using testing::bundle_of_three;
using testing::kDictionaryTables;
using testing::likes;
using testing::WriteTemplate;



struct Verb {
  const char* name;
  std::function<core::Result<void>(store::Kelno&, const WriteTemplate&)> run;
};

std::vector<Verb> verbs(const std::string& bundle) {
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
      {"supersede",
       [](store::Kelno& s, const WriteTemplate& t) -> core::Result<void> {
         core::Fact next = likes("s1", "o1, then more");
         KELNO_TRY_VOID(store::supersede(s, t.addresses()[1], next));
         return {};
       }},
      {"forget", [](store::Kelno& s, const WriteTemplate& t) { return store::forget(s, t.addresses()[2]); }},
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
  };
}

// The N to fail for a verb that makes `calls` calls: every one, or a
// spread sample that always holds the first and last few.
std::vector<std::uint64_t> points(std::uint64_t calls) {
  std::vector<std::uint64_t> out;
  const char* all = std::getenv("KELNO_IO_FAULT_ALL");
  const bool every = all != nullptr && std::string(all) == "1";
  const std::uint64_t stride = every || calls <= 24 ? 1 : calls / 16;
  for (std::uint64_t n = 1; n <= calls; ++n)
    if (every || n <= 4 || n + 4 > calls || n % stride == 0) out.push_back(n);
  return out;
}

struct Outcome {
  Contents before;
  Contents after_clean;
};

// One clean run of the verb: how many calls it makes and what it leaves.
std::uint64_t clean_run(const WriteTemplate& t, const Verb& verb, Outcome& outcome) {
  TempDir dir;
  auto s = t.open(t.copy_into(dir));
  EXPECT_TRUE(s) << s.error().to_string();
  outcome.before = contents(**s);
  IoFaultVfs::instance().count_only();
  auto done = verb.run(**s, t);
  const std::uint64_t calls = IoFaultVfs::instance().disarm();
  EXPECT_TRUE(done) << verb.name << ": " << done.error().to_string();
  outcome.after_clean = contents(**s);
  return calls;
}

void fail_once(const WriteTemplate& t, const Verb& verb, const Outcome& outcome, std::uint64_t n, IoFault fault,
               bool persistent) {
  const std::string where = std::string(verb.name) + (t.sealed() ? " (sealed)" : " (plain)") + " call " +
                            std::to_string(n) + (persistent ? " persistent" : " once") +
                            (fault == IoFault::DiskFull ? " disk full" : " I/O error");
  TempDir dir;
  const std::string path = t.copy_into(dir);
  {
    auto s = t.open(path);
    ASSERT_TRUE(s) << where << ": " << s.error().to_string();
    IoFaultVfs::instance().arm(n, fault, persistent);
    auto done = verb.run(**s, t);
    IoFaultVfs::instance().disarm();
    if (!done) {
      EXPECT_FALSE(done.error().code().empty()) << where;
    }
    // Whole or nothing, as the verb reported it.
    const Contents now = contents(**s);
    EXPECT_EQ(done ? differences(outcome.after_clean, now) : differences(outcome.before, now, kDictionaryTables), "")
        << where << ": " << (done ? "ok" : done.error().to_string());
    // The same handle reads and writes again.
    auto report = store::verify(**s);
    ASSERT_TRUE(report) << where << ": " << report.error().to_string();
    EXPECT_TRUE(report->sound()) << where << ": " << report->integrity;
    EXPECT_TRUE(report->fts_notes.empty()) << where;
    auto next = store::add(**s, likes("after", "the fault"));
    EXPECT_TRUE(next) << where << ": " << next.error().to_string();
  }
  auto reopened = t.open(path);
  ASSERT_TRUE(reopened) << where << ": " << reopened.error().to_string();
  auto report = store::verify(**reopened);
  ASSERT_TRUE(report) << where << ": " << report.error().to_string();
  EXPECT_TRUE(report->sound()) << where << ": " << report->integrity;
}

class IoFaultEveryWriteStep : public ::testing::TestWithParam<bool> {
 protected:
  // Installed before any memory is opened: the sealed layer sizes its files
  // by the layer below it when it is first used. The clock pinned, so a
  // clean run and a faulted one write the same values.
  void SetUp() override {
    (void)IoFaultVfs::instance();
    ::setenv("KELNO_LOOP_NOW_MS", "1700000500000", 1);
  }
  void TearDown() override { ::unsetenv("KELNO_LOOP_NOW_MS"); }
};

TEST_P(IoFaultEveryWriteStep, EachVerbFailsWholeAndTheHandleRecovers) {
  const WriteTemplate t(GetParam());
  TempDir scratch;
  const std::string bundle = bundle_of_three(scratch);
  for (const Verb& verb : verbs(bundle)) {
    Outcome outcome;
    const std::uint64_t calls = clean_run(t, verb, outcome);
    ASSERT_GT(calls, 0u) << verb.name << " made no I/O call";
    ASSERT_NE(outcome.before, outcome.after_clean) << verb.name << " changed nothing";
    std::uint64_t faults_seen = 0;
    for (std::uint64_t n : points(calls)) {
      fail_once(t, verb, outcome, n, IoFault::IoError, false);
      fail_once(t, verb, outcome, n, n % 2 == 0 ? IoFault::DiskFull : IoFault::IoError, true);
      faults_seen += IoFaultVfs::instance().faults() > 0 ? 1 : 0;
      if (::testing::Test::HasFailure()) return;  // one verb's first fault says enough
    }
    EXPECT_GT(faults_seen, 0u) << verb.name;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, IoFaultEveryWriteStep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sealed" : "Plain"; });

}  // namespace
}  // namespace kelno::run
