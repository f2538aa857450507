// A writer process killed inside the folding of its write-ahead log: the
// fold on its own thread (before it copies, mid-copy, with the file copied
// but not synced, and once it is done but before the log starts over), and
// the whole-log fold that an erasure and the close run, while the writer
// goes on committing beside a fold held at its step; plain and sealed.
// Each case runs alone
// and beside a reader in another process that keeps the memory open
// through the crash (and so keeps the log's index as the killed writer
// left it). Then the memory reopens, holds every batch whose commit
// returned whole and no other, verifies clean and takes a write; and no
// file beside the memory holds a byte of the erased person once the
// erasure has returned, once the memory has been opened read-write after
// the crash, and once the erasure asked again has returned.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/blob/blob_store.hpp"
#include "store/embedded_db.hpp"
#include "store/governance/verify.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_subject.hpp"
#include "dying_child.hpp"
#include "kill_vfs.hpp"
#include "sealed_pages.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

namespace fs = std::filesystem;
using testing::DyingChild;
using testing::KillCall;
using testing::KillFile;
using testing::KillPoint;
using testing::KillThread;
using testing::KillVfs;
using testing::TempDir;

constexpr int kFactsPerBatch = 40;
constexpr const char* kPerson = "Ulmvek Trasmoor";
// How the person's bytes are looked for, in any letter case.
constexpr const char* kNeedles[] = {"ulmvek", "trasmoor"};
// Batches the set-up commits before the child starts.
constexpr int kSetUpBatches = 3;

// A batch of facts of one subject, each about a page of text: about a
// hundred log frames a batch, so ten take the log past its fold point.
std::vector<core::Fact> batch_facts(int k) {
  std::vector<core::Fact> facts;
  for (int i = 0; i < kFactsPerBatch; ++i) {
    core::Fact f("batch-" + std::to_string(k), "item-" + std::to_string(i),
                 "entry " + std::to_string(i) + " of batch " + std::to_string(k) + " " +
                     std::string(2500, static_cast<char>('a' + (k + i) % 26)));
    f.common().created_at = 1700000000000 + k;
    facts.push_back(std::move(f));
  }
  return facts;
}

core::Result<void> add_batch(Kelno& store, int k) {
  const std::vector<core::Fact> facts = batch_facts(k);
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  KELNO_TRY_VOID(add_batch_inner(store, batch));
  return {};
}

// The person's grains: a fact with an attachment that names them, and
// plain facts.
core::Result<void> add_person(Kelno& store, const std::string& round) {
  const std::string letter = "Dear clinic, this is " + std::string(kPerson) + ", about my scan (" + round + ").";
  KELNO_TRY(auto uri, put_blob(store, {reinterpret_cast<const std::uint8_t*>(letter.data()), letter.size()}));
  core::Fact sent(kPerson, "sent-" + round, "a scan for " + std::string(kPerson));
  sent.common().content_refs.push_back(core::ContentRef{.uri = uri});
  KELNO_TRY_VOID(add(store, sent));
  core::Fact diagnosis(kPerson, "diagnosis-" + round, "flu, said " + std::string(kPerson));
  KELNO_TRY_VOID(add(store, diagnosis));
  return {};
}

std::int64_t scalar(Kelno& store, const std::string& sql, Params params = {}) {
  auto rows = store.db().query(sql, std::move(params));
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (!rows || rows->empty()) return -1;
  return rows->front().integer(0).value_or(-1);
}

std::int64_t facts_of(Kelno& store, const std::string& subject) {
  return scalar(store, "SELECT count(*) FROM triples WHERE s IN (SELECT id FROM terms WHERE term = ?1)",
                {SqlValue{subject}});
}

// Every (file, needle) where a file of the memory's folder holds a needle.
// With the key of a sealed memory, its file and log are read in the clear,
// free pages and uncounted frames included, and a blob left is reported:
// every blob of these memories is the person's.
std::vector<std::string> files_naming_the_person(const std::string& folder,
                                                 const std::optional<SecretKey>& key = std::nullopt) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    if (key && path.find(".blobs/") != std::string::npos) found.push_back(path + ": a sealed blob");
    const std::string data = testing::readable_text(path, key);
    for (const char* needle : kNeedles) {
      if (data.find(needle) != std::string::npos) found.push_back(path + ": " + needle);
    }
  }
  return found;
}

// What the child does, on its own handle of the memory, over the killing
// layer. It says "attempt k" before and "committed k" after each batch,
// and "erased" once an erasure has returned.
struct ChildRun {
  DyingChild& child;
  Kelno& store;
  KillVfs& vfs;
  int next = kSetUpBatches;

  LogFolder& folder() {
    auto* db = dynamic_cast<EmbeddedDb*>(&store.db());
    if (db == nullptr || db->log_folder() == nullptr) child.fail("the writer folds its log itself");
    return *db->log_folder();
  }
  void commit() {
    const int k = next++;
    child.say("attempt " + std::to_string(k));
    if (auto r = add_batch(store, k); !r) child.fail("batch " + std::to_string(k) + ": " + r.error().to_string());
    child.say("committed " + std::to_string(k));
  }
  // Commits until the held call has been reached (the fold is asked for
  // once a commit leaves the log at its fold point).
  void commit_until_held() {
    for (int i = 0; i < 100 && !vfs.held(); ++i) commit();
    if (!vfs.held()) child.fail("the fold never reached the held call");
  }
  void commit_until_folded() {
    const std::uint64_t before = folder().folds();
    for (int i = 0; i < 100 && folder().folds() == before; ++i) {
      commit();
      folder().wait_idle();
    }
    if (folder().folds() == before) child.fail("the log was never folded");
  }
  void erase() {
    auto erased = forget_subject_inner(store, "shared", kPerson, false, std::nullopt);
    if (!erased) child.fail("erasure: " + erased.error().to_string());
    if (!erased->first.cleanup_failures.empty()) child.fail("erasure clean-up: " + erased->first.cleanup_failures[0]);
    if (erased->first.grains_erased == 0) child.fail("the erasure found nothing");
    child.say("erased");
  }
};

KillPoint hold_fold_at(KillCall call, std::uint64_t nth) {
  return {.file = KillFile::Memory, .call = call, .thread = KillThread::Folder, .nth = nth, .at = {}, .hold = true};
}
KillPoint kill_writer_at(KillFile file, KillCall call, std::uint64_t nth, std::optional<sqlite3_int64> at = {}) {
  return {.file = file, .call = call, .thread = KillThread::Writer, .nth = nth, .at = at, .hold = false};
}

struct Case {
  const char* name;
  // The person is in the memory and the child erases them.
  bool erases;
  // The batch the child was committing when it died may be in the memory
  // (whole), as its commit reached the log; any other is there only once
  // its commit has returned.
  bool last_may_land;
  std::function<void(ChildRun&, std::unique_ptr<Kelno>&)> act;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"FoldHeldBeforeItCopies", false, false,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         run.vfs.arm(hold_fold_at(KillCall::Write, 1));
         run.commit_until_held();
         for (int i = 0; i < 3; ++i) run.commit();
         testing::die_now();
       }},
      // A batch dies halfway through writing its frames, beside the fold.
      {"FoldHeldMidCopyAndABatchKilledMidWrite", false, false,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         run.vfs.arm(hold_fold_at(KillCall::Write, 300));
         run.commit_until_held();
         for (int i = 0; i < 2; ++i) run.commit();
         run.vfs.arm(kill_writer_at(KillFile::Log, KillCall::Write, 40));
         run.commit();
       }},
      // A batch dies once its commit is in the log but before the log's
      // index counts it, beside the fold.
      {"FoldHeldMidCopyAndABatchKilledBeforeItsCommitIsCounted", false, true,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         run.vfs.arm(hold_fold_at(KillCall::Write, 300));
         run.commit_until_held();
         run.commit();
         run.vfs.arm(kill_writer_at(KillFile::Log, KillCall::Sync, 1));
         run.commit();
       }},
      // The same with no fold under way.
      {"ABatchKilledBeforeItsCommitIsCounted", false, true,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         run.commit();
         run.vfs.arm(kill_writer_at(KillFile::Log, KillCall::Sync, 1));
         run.commit();
       }},
      {"FoldHeldWithTheFileCopiedButNotSynced", false, false,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         run.vfs.arm(hold_fold_at(KillCall::Sync, 1));
         run.commit_until_held();
         for (int i = 0; i < 2; ++i) run.commit();
         testing::die_now();
       }},
      // The fold is done and published; the next commit starts the log
      // over and dies as it writes the log's new header.
      {"FoldDoneAndTheLogNotYetStartedOver", false, false,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         run.commit_until_folded();
         run.vfs.arm(kill_writer_at(KillFile::Log, KillCall::Write, 1, 0));
         run.commit();
       }},
      {"ErasureFoldKilledMidCopy", true, false,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         run.commit();
         if (auto r = add_person(run.store, "child"); !r) run.child.fail(r.error().to_string());
         run.vfs.arm(kill_writer_at(KillFile::Memory, KillCall::Write, 5));
         run.erase();
       }},
      // The erasure commits beside a fold under way, waits for it, and dies
      // as its own fold cuts the log.
      {"ErasureFoldBesideAFoldKilledAtTheLogCut", true, false,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         if (auto r = add_person(run.store, "child"); !r) run.child.fail(r.error().to_string());
         run.vfs.arm(hold_fold_at(KillCall::Write, 300));
         run.commit_until_held();
         run.commit();
         run.vfs.arm(kill_writer_at(KillFile::Log, KillCall::Truncate, 1));
         run.vfs.release();
         run.erase();
       }},
      // The erasure returned: its person is in no file from then on, when
      // the writer dies later beside a fold.
      {"ErasureReturnedThenKilledBesideAFold", true, false,
       [](ChildRun& run, std::unique_ptr<Kelno>&) {
         if (auto r = add_person(run.store, "child"); !r) run.child.fail(r.error().to_string());
         run.erase();
         run.vfs.arm(hold_fold_at(KillCall::Write, 300));
         run.commit_until_held();
         run.commit();
         testing::die_now();
       }},
      {"CloseFoldKilledMidCopy", false, false,
       [](ChildRun& run, std::unique_ptr<Kelno>& store) {
         for (int i = 0; i < 3; ++i) run.commit();
         run.vfs.arm(kill_writer_at(KillFile::Memory, KillCall::Write, 5));
         store.reset();
       }},
      {"CloseBesideAFoldKilledAtTheLogCut", false, false,
       [](ChildRun& run, std::unique_ptr<Kelno>& store) {
         run.vfs.arm(hold_fold_at(KillCall::Write, 300));
         run.commit_until_held();
         run.commit();
         run.vfs.arm(kill_writer_at(KillFile::Log, KillCall::Truncate, 1));
         run.vfs.release();
         store.reset();
       }},
  };
  return all;
}

struct Said {
  std::set<int> attempted;
  std::set<int> committed;
  bool erased = false;
  std::vector<std::string> other;
};

Said read_lines(const std::vector<std::string>& lines) {
  Said said;
  for (const std::string& line : lines) {
    if (line.starts_with("attempt ")) {
      said.attempted.insert(std::stoi(line.substr(8)));
    } else if (line.starts_with("committed ")) {
      said.committed.insert(std::stoi(line.substr(10)));
    } else if (line == "erased") {
      said.erased = true;
    } else {
      said.other.push_back(line);
    }
  }
  return said;
}

// The memory at `path`, sealed with `passphrase` when there is one.
Result<std::unique_ptr<Kelno>> open_memory(const std::string& path, const std::optional<std::string>& passphrase,
                                           bool read_only = false) {
  KelnoOptions options;
  options.read_only = read_only;
  if (passphrase) {
    if (read_only) return open_read_only_with_passphrase(path, *passphrase, std::move(options));
    return open_with_passphrase_telemetry(path, *passphrase, TelemetryMode::Off);
  }
  return open_internal(path, read_only ? std::optional<KelnoOptions>(std::move(options)) : std::nullopt,
                       TelemetryMode::Off);
}

void set_up(const std::string& path, bool person, const std::optional<std::string>& passphrase) {
  auto opened = open_memory(path, passphrase);
  ASSERT_TRUE(opened) << opened.error().to_string();
  for (int k = 0; k < kSetUpBatches; ++k) ASSERT_TRUE(add_batch(**opened, k));
  if (person) {
    auto r = add_person(**opened, "set-up");
    ASSERT_TRUE(r) << r.error().to_string();
  }
}

// After the crash: the memory opens read-write holding every batch whose
// commit returned and no other, no file names an erased person, it verifies
// and it takes a write.
void check_reopened(const Case& c, const Said& said, const std::string& path, const std::string& folder,
                    const std::optional<std::string>& passphrase, const std::optional<SecretKey>& key) {
  auto opened = open_memory(path, passphrase);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Kelno& store = **opened;
  for (int k = 0; k < kSetUpBatches; ++k) EXPECT_EQ(facts_of(store, "batch-" + std::to_string(k)), kFactsPerBatch);
  std::int64_t landed = 0;
  for (int k : said.attempted) {
    const std::int64_t n = facts_of(store, "batch-" + std::to_string(k));
    if (c.last_may_land && k == *said.attempted.rbegin() && !said.committed.contains(k)) {
      EXPECT_TRUE(n == 0 || n == kFactsPerBatch) << "batch " << k << " holds " << n;
      landed = n;
      continue;
    }
    EXPECT_EQ(n, said.committed.contains(k) ? kFactsPerBatch : 0) << "batch " << k;
  }
  EXPECT_EQ(scalar(store, "SELECT count(*) FROM triples WHERE s IN (SELECT id FROM terms WHERE term LIKE 'batch-%')"),
            kFactsPerBatch * static_cast<std::int64_t>(kSetUpBatches + said.committed.size()) + landed);
  if (c.erases) {
    EXPECT_EQ(facts_of(store, kPerson), 0);
    // A fold of the killed erasure's cut short is finished by the open.
    EXPECT_EQ(files_naming_the_person(folder, key), std::vector<std::string>{}) << "after the read-write open";
  }
  if (c.erases && !said.erased) {
    // The erasure was committed but never returned; the host asks again,
    // and once that returns no file holds the person, the handle open.
    auto again = forget_subject_inner(store, "shared", kPerson, false, std::nullopt);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->first.grains_erased, 0u);
    EXPECT_EQ(files_naming_the_person(folder, key), std::vector<std::string>{})
        << "the erasure asked again had returned";
  }
  auto report = verify(store);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->sound()) << report->failure_text();
  // The memory takes a write.
  auto r = add_batch(store, 1000);
  EXPECT_TRUE(r) << r.error().to_string();
}

// One case: set up, the child killed, the memory reopened and checked.
void run_case(const Case& c, bool beside_reader, const std::optional<std::string>& passphrase = std::nullopt) {
  TempDir dir;
  const std::string folder = dir.path("memory");
  fs::create_directory(folder);
  const std::string path = folder + "/m.db";
  ASSERT_NO_FATAL_FAILURE(set_up(path, c.erases, passphrase));
  std::optional<SecretKey> key;
  if (passphrase) {
    auto derived = Kelno::derive_key_for(path, *passphrase);
    ASSERT_TRUE(derived) << derived.error().to_string();
    key = *derived;
  }
  // The search finds the person where they are.
  if (c.erases) {
    ASSERT_NE(files_naming_the_person(folder, key), std::vector<std::string>{});
  }

  DyingChild child([&](DyingChild& self) {
    KillVfs& vfs = KillVfs::install();
    auto opened = open_memory(path, passphrase);
    if (!opened) self.fail(opened.error().to_string());
    std::unique_ptr<Kelno> store = std::move(*opened);
    ChildRun run{self, *store, vfs};
    (void)run.folder();
    c.act(run, store);
  });
  ASSERT_TRUE(child.started());
  // Forked before the parent opens anything, and kept open (idle) through
  // the writer's crash.
  std::optional<DyingChild> reader;
  if (beside_reader) {
    reader.emplace([&](DyingChild& self) {
      auto opened = open_memory(path, passphrase, true);
      if (!opened) self.fail(opened.error().to_string());
      if (facts_of(**opened, "batch-0") != kFactsPerBatch) self.fail("the reader does not read");
      self.say("open");
      self.wait_until_let_end();
      opened->reset();
      ::_exit(0);
    });
    ASSERT_TRUE(reader->started());
    reader->go();
    ASSERT_EQ(reader->read_line(), "open");
  }
  child.go();
  const DyingChild::End end = child.wait();
  const Said said = read_lines(end.lines);
  ASSERT_TRUE(end.killed) << "exit " << end.exit_code << ": " << ::testing::PrintToString(said.other);
  ASSERT_TRUE(said.other.empty()) << ::testing::PrintToString(said.other);
  if (said.erased) {
    EXPECT_EQ(files_naming_the_person(folder, key), std::vector<std::string>{}) << "the erasure had returned";
  }

  ASSERT_NO_FATAL_FAILURE(check_reopened(c, said, path, folder, passphrase, key));
  if (reader) {
    const DyingChild::End reader_end = reader->wait();
    EXPECT_EQ(reader_end.exit_code, 0) << ::testing::PrintToString(reader_end.lines);
  }
  if (c.erases) {
    EXPECT_EQ(files_naming_the_person(folder, key), std::vector<std::string>{});
  }
}

class LogFoldCrash : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(LogFoldCrash, TheReopenedMemoryHoldsEveryReturnedCommitWholeAndNoErasedByte) {
  run_case(cases()[std::get<0>(GetParam())], std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFoldCrash, ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<LogFoldCrash::ParamType>& info) {
      return std::string(cases()[std::get<0>(info.param)].name) + (std::get<1>(info.param) ? "BesideAReader" : "Alone");
    });

// What a killed writer leaves past the index that a reader keeps opens only
// while its frames hold: one of them altered is damage, refused as before,
// plain or sealed (a sealed page altered fails to authenticate).
void an_altered_frame_past_the_index_is_refused(const std::optional<std::string>& passphrase) {
  TempDir dir;
  const std::string path = dir.path("m.db");
  ASSERT_NO_FATAL_FAILURE(set_up(path, false, passphrase));
  DyingChild writer([&](DyingChild& self) {
    KillVfs& vfs = KillVfs::install();
    auto opened = open_memory(path, passphrase);
    if (!opened) self.fail(opened.error().to_string());
    ChildRun run{self, **opened, vfs};
    run.commit();
    run.vfs.arm(kill_writer_at(KillFile::Log, KillCall::Sync, 1));
    run.commit();
  });
  DyingChild reader([&](DyingChild& self) {
    auto opened = open_memory(path, passphrase, true);
    if (!opened) self.fail(opened.error().to_string());
    self.say("open");
    self.wait_until_let_end();
    ::_exit(0);
  });
  reader.go();
  ASSERT_EQ(reader.read_line(), "open");
  writer.go();
  ASSERT_TRUE(writer.wait().killed);

  // A byte of the page of the frame before the last, which is the
  // uncounted commit's.
  const std::string log = path + "-wal";
  constexpr std::int64_t kFrame = 24 + EmbeddedDb::kPageSize;
  const std::int64_t frames = (static_cast<std::int64_t>(fs::file_size(log)) - 32) / kFrame;
  ASSERT_GT(frames, 2);
  std::string bytes = testing::read_file(log);
  bytes[static_cast<std::size_t>(32 + (frames - 2) * kFrame + 24 + 100)] ^= 0x5a;
  testing::write_file(log, bytes);

  auto opened = open_memory(path, passphrase);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().to_string().find("whose commits cannot all be applied"), std::string::npos)
      << opened.error().to_string();
  EXPECT_EQ(reader.wait().exit_code, 0);
}

TEST(LogFoldCrash, AnAlteredFramePastTheIndexAKilledWriterLeftIsRefused) {
  for (const auto& passphrase : {std::optional<std::string>{}, std::optional<std::string>{"pass phrase"}}) {
    SCOPED_TRACE(passphrase ? "sealed" : "plain");
    an_altered_frame_past_the_index_is_refused(passphrase);
  }
}

// A sealed memory's folder opens its connection through the page cipher,
// with the key: the same kill points, the pages sealed.
class LogFoldCrashSealed : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(LogFoldCrashSealed, TheReopenedMemoryHoldsEveryReturnedCommitWholeAndNoErasedByte) {
  run_case(cases()[std::get<0>(GetParam())], std::get<1>(GetParam()), "pass phrase");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogFoldCrashSealed,
    ::testing::Combine(::testing::Range<std::size_t>(0, cases().size()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<LogFoldCrashSealed::ParamType>& info) {
      return std::string(cases()[std::get<0>(info.param)].name) + (std::get<1>(info.param) ? "BesideAReader" : "Alone");
    });

}  // namespace
}  // namespace kelno::store
