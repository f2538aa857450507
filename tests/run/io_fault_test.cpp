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

constexpr const char* kPassphrase = "correct horse battery staple";
// Dictionary rows (ids for terms and text tokens) are stored apart from the
// write that asked for them, and kept whatever becomes of it.
const std::set<std::string> kKeptApart = {"terms", "fts_vocab"};

core::Fact fact(std::string s, std::string o) {
  core::Fact f(std::move(s), "likes", std::move(o));
  f.common().namespace_ = "team";
  f.common().created_at = 1700000000000;
  return f;
}

// The starting memory every iteration copies: six facts, two of them values
// of one key, plain or sealed.
class Template {
 public:
  explicit Template(bool sealed) : sealed_(sealed) {
    const std::string path = dir_.path("memory.db");
    if (sealed) {
      auto key = store::Kelno::derive_key_for(path, kPassphrase);
      EXPECT_TRUE(key) << key.error().to_string();
      key_ = *key;
    }
    auto opened = open(path);
    EXPECT_TRUE(opened) << opened.error().to_string();
    for (int i = 0; i < 5; ++i) {
      auto added = store::add(**opened, fact("s" + std::to_string(i), "o" + std::to_string(i)));
      EXPECT_TRUE(added) << added.error().to_string();
      if (added) addresses_.push_back(*added);
    }
    // An older value of s2's key, so that forgetting s2's newest one moves
    // its latest-entity row back to this one rather than deleting it.
    core::Fact older = fact("s2", "o2, earlier");
    older.common().created_at = 1699999999000;
    auto added = store::add(**opened, older);
    EXPECT_TRUE(added) << added.error().to_string();
  }

  core::Result<std::unique_ptr<store::Kelno>> open(const std::string& path) const {
    store::KelnoOptions options;
    if (key_) options.encryption_key = *key_;
    return store::open_internal(path, std::move(options), store::TelemetryMode::Off);
  }

  // A copy of the memory's files in a directory of its own.
  std::string copy_into(const TempDir& dir) const {
    for (const auto& entry : fs::directory_iterator(dir_.dir()))
      fs::copy(entry.path(), dir.dir() + "/" + entry.path().filename().string(), fs::copy_options::recursive);
    return dir.path("memory.db");
  }

  const std::vector<core::Hash>& addresses() const { return addresses_; }
  bool sealed() const { return sealed_; }

 private:
  TempDir dir_;
  bool sealed_;
  std::optional<store::SecretKey> key_;
  std::vector<core::Hash> addresses_;
};

// A bundle of three facts from another memory, for the import verb.
std::string make_bundle(const TempDir& dir) {
  auto other = store::open_internal(dir.path("other.db"), std::nullopt, store::TelemetryMode::Off);
  EXPECT_TRUE(other) << other.error().to_string();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store::add(**other, fact("b" + std::to_string(i), "x")));
  const std::string path = dir.path("three.bundle");
  auto written = store::bundle_since(**other, 0, path);
  EXPECT_TRUE(written) << written.error().to_string();
  return path;
}

struct Verb {
  const char* name;
  std::function<core::Result<void>(store::Kelno&, const Template&)> run;
};

std::vector<Verb> verbs(const std::string& bundle) {
  return {
      {"add_batch",
       [](store::Kelno& s, const Template&) -> core::Result<void> {
         const core::Fact a = fact("n1", "tea");
         const core::Fact b = fact("n2", "coffee");
         const core::Fact c = fact("s0", "juice");
         const core::AddableDyn* batch[] = {&a, &b, &c};
         KELNO_TRY_VOID(store::add_batch_inner(s, batch));
         return {};
       }},
      {"supersede",
       [](store::Kelno& s, const Template& t) -> core::Result<void> {
         core::Fact next = fact("s1", "o1, then more");
         KELNO_TRY_VOID(store::supersede(s, t.addresses()[1], next));
         return {};
       }},
      {"forget", [](store::Kelno& s, const Template& t) { return store::forget(s, t.addresses()[2]); }},
      {"bundle import",
       [bundle](store::Kelno& s, const Template&) -> core::Result<void> {
         KELNO_TRY_VOID(store::import_bundle_until(s, bundle));
         return {};
       }},
      {"run checkpoint",
       [](store::Kelno& s, const Template&) -> core::Result<void> {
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
std::uint64_t clean_run(const Template& t, const Verb& verb, Outcome& outcome) {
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

void fail_once(const Template& t, const Verb& verb, const Outcome& outcome, std::uint64_t n, IoFault fault,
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
    EXPECT_EQ(done ? differences(outcome.after_clean, now) : differences(outcome.before, now, kKeptApart), "")
        << where << ": " << (done ? "ok" : done.error().to_string());
    // The same handle reads and writes again.
    auto report = store::verify(**s);
    ASSERT_TRUE(report) << where << ": " << report.error().to_string();
    EXPECT_TRUE(report->sound()) << where << ": " << report->integrity;
    EXPECT_TRUE(report->fts_notes.empty()) << where;
    auto next = store::add(**s, fact("after", "the fault"));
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
  const Template t(GetParam());
  TempDir scratch;
  const std::string bundle = make_bundle(scratch);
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
