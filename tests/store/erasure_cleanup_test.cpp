// An erasure's clean-up after its commit (the orphaned blob files, the
// telemetry rows) is stored with the erasure as a meta row, carried out,
// and finished by a later erasure, a retry or the next read-write open
// when it was cut short. The rows a crash leaves are written here by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "store/blob/blob_fs.hpp"
#include "store/blob/blob_store.hpp"
#include "store/blob/cas_uri.hpp"
#include "store/telemetry.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/erasure_cleanup.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/forget_subject.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempMemory;
using testing::fact;

// The blob calls in use, but for removals, which fail as a disk gone bad
// does: the erasure commits and its clean-up fails.
class RefusedRemovals final : public BlobFs {
 public:
  RefusedRemovals() : inner_(blob_fs()) { install_blob_fs(this); }
  ~RefusedRemovals() override { install_blob_fs(&inner_); }
  int make_dir(const std::string& path, mode_t mode) override { return inner_.make_dir(path, mode); }
  int create_new(const std::string& path) override { return inner_.create_new(path); }
  int open_dir(const std::string& path) override { return inner_.open_dir(path); }
  ssize_t write(int fd, const void* data, std::size_t size) override { return inner_.write(fd, data, size); }
  int sync(int fd) override { return inner_.sync(fd); }
  int close(int fd) override { return inner_.close(fd); }
  int rename(const std::string& from, const std::string& to) override { return inner_.rename(from, to); }
  int rename_new(const std::string& from, const std::string& to) override { return inner_.rename_new(from, to); }
  int remove_file(const std::string&) override {
    errno = EIO;
    return -1;
  }

 private:
  BlobFs& inner_;
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A grain of `subject` with an attachment only it names, and a recall of
// it that the telemetry noted under the subject's name.
struct Attached {
  core::Hash grain;
  std::string digest;
  std::string file;
};
Attached attached(TempMemory& m, const std::string& subject) {
  auto uri = put_blob(m.store(), bytes_of("the scan of " + subject));
  EXPECT_TRUE(uri) << uri.error().to_string();
  core::Fact f = fact(subject, "sent", "a scan");
  f.common().content_refs.push_back(core::ContentRef{.uri = *uri});
  auto grain = add(m.store(), f);
  EXPECT_TRUE(grain) << grain.error().to_string();
  if (Telemetry* telemetry = m.store().telemetry()) {
    telemetry->record(RecallEvent{.ns = "shared", .top_hashes = {*grain}, .subject = subject,
                                  .query = "scans of " + subject, .ts_ms = 1700000000000, .n_results = 1});
    EXPECT_TRUE(telemetry->flush());
  }
  const std::string digest = *cas_hex(*uri);
  return {*grain, digest, *m.store().blobs_dir() + "/" + digest.substr(0, 2) + "/" + digest.substr(2)};
}

std::vector<std::pair<std::string, std::string>> cleanup_rows(TempMemory& m) {
  auto rows = m.store().meta_scan(kErasureCleanupPrefix);
  EXPECT_TRUE(rows) << rows.error().to_string();
  if (!rows) return {};
  return *rows;
}

std::int64_t telemetry_rows(TempMemory& m) {
  std::int64_t n = 0;
  for (const char* table : {"telem_grain_access", "telem_query_stat", "telem_recall_log"}) {
    auto rows = m.store().telemetry()->db().query(std::string("SELECT COUNT(*) FROM ") + table, {});
    EXPECT_TRUE(rows);
    n += rows->front().integer(0).value_or(0);
  }
  return n;
}

std::vector<std::string> open_warnings(TempMemory& m) { return m.store().open_warnings(); }

// A clean-up that failed keeps its row; the same erasure run again, a later
// erasure and the next read-write open each finish it, and a read-only open
// says it waits.
TEST(ErasureCleanupTest, ALeftCleanupIsFinishedByARetryALaterErasureOrTheNextOpen) {
  for (const char* finisher : {"retry", "later erasure", "open"}) {
    SCOPED_TRACE(finisher);
    TempMemory m({}, TelemetryMode::Full);
    const Attached sam = attached(m, "sam");
    const auto other = add(m.store(), fact("kim", "likes", "tea"));
    ASSERT_TRUE(other);
    {
      RefusedRemovals refused;
      auto failed = forget(m.store(), sam.grain);
      ASSERT_FALSE(failed);
      EXPECT_THAT(failed.error().to_string(), HasSubstr("the grain is erased, but its cleanup failed: remove "));
    }
    ASSERT_EQ(cleanup_rows(m).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(sam.file));

    if (std::string_view(finisher) == "retry") {
      // The grain is gone; its clean-up is done now, and said to be.
      EXPECT_EQ(forget(m.store(), sam.grain).error().kind(), core::ErrorKind::NotFound);
    } else if (std::string_view(finisher) == "later erasure") {
      EXPECT_TRUE(forget(m.store(), *other));
    } else {
      KelnoOptions read_only;
      read_only.read_only = true;
      m.reopen(std::move(read_only), TelemetryMode::Off);
      EXPECT_THAT(open_warnings(m), ::testing::Contains(HasSubstr("an erasure's clean-up was cut short")));
      EXPECT_TRUE(std::filesystem::exists(sam.file));
      m.reopen({}, TelemetryMode::Full);
      EXPECT_THAT(open_warnings(m), IsEmpty());
    }
    EXPECT_THAT(cleanup_rows(m), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(sam.file));
    auto noted = m.store().telemetry()->notes_grain(sam.grain);
    ASSERT_TRUE(noted);
    EXPECT_FALSE(*noted);
  }
}

// The row holds a name only where the telemetry file already holds it in
// the clear: rows written hashed are reached by the name's keyed
// fingerprint, and a name the file never saw is not stored at all.
TEST(ErasureCleanupTest, ARowStoresANameOnlyWhereTheTelemetryHoldsItInTheClear) {
  struct Case {
    TelemetryMode mode;
    bool recalled;
    bool name_stored;
    bool fingerprint_stored;
  };
  for (const Case& c : {Case{TelemetryMode::Full, true, true, false},
                        Case{TelemetryMode::AggregateHashed, true, false, true},
                        Case{TelemetryMode::Full, false, false, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.recalled);
    TempMemory m({}, c.mode);
    Telemetry* telemetry = m.store().telemetry();
    ASSERT_NE(telemetry, nullptr);
    auto uri = put_blob(m.store(), bytes_of("the scan"));
    ASSERT_TRUE(uri);
    core::Fact f = fact("Ulmvek", "sent", "a scan");
    f.common().content_refs.push_back(core::ContentRef{.uri = *uri});
    ASSERT_TRUE(add(m.store(), f));
    if (c.recalled) {
      telemetry->record(RecallEvent{.ns = "shared", .subject = "Ulmvek", .query = "what did Ulmvek send",
                                    .ts_ms = 1700000000000, .n_results = 1});
      ASSERT_TRUE(telemetry->flush());
    }
    {
      RefusedRemovals refused;
      auto erased = forget_subject_inner(m.store(), "shared", "Ulmvek", false, std::nullopt);
      ASSERT_TRUE(erased) << erased.error().to_string();
      EXPECT_THAT(erased->first.cleanup_failures, ::testing::Not(IsEmpty()));
    }
    const auto rows = cleanup_rows(m);
    ASSERT_EQ(rows.size(), 1u);
    const std::string& row = rows.front().second;
    EXPECT_EQ(row.find("Ulmvek") != std::string::npos, c.name_stored) << row;
    EXPECT_EQ(row.find(telemetry->keyed_fingerprint("Ulmvek")) != std::string::npos, c.fingerprint_stored) << row;
    // Whatever the row holds, what it names goes.
    m.reopen({}, c.mode);
    EXPECT_THAT(cleanup_rows(m), IsEmpty());
    EXPECT_EQ(telemetry_rows(m), 0);
  }
}

// What a crash may leave, written by hand: a handle without telemetry does
// the blob part and keeps the telemetry part for one with telemetry, and a
// blob a grain names again keeps its file.
TEST(ErasureCleanupTest, ALeftRowWaitsForTelemetryAndSparesABlobNamedAgain) {
  TempMemory m({}, TelemetryMode::Full);
  const Attached sam = attached(m, "sam");
  const Attached kim = attached(m, "kim");
  // sam's grain erased, its clean-up left as a crash would leave it (its
  // subject's telemetry too); the row also names kim's blob, which kim's
  // grain still names.
  {
    RefusedRemovals refused;
    ASSERT_FALSE(forget(m.store(), sam.grain));
  }
  const auto left = cleanup_rows(m);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_TRUE(m.store().meta_put(std::string(kErasureCleanupPrefix) + left.front().first,
                                 R"({"blobs":[")" + sam.digest + R"(",")" + kim.digest + R"("],"grains":[")" +
                                     sam.grain.to_hex() + R"("],"subjects":["sam"]})"));
  m.reopen({}, TelemetryMode::Off);
  EXPECT_FALSE(std::filesystem::exists(sam.file));
  EXPECT_TRUE(std::filesystem::exists(kim.file));
  const auto waiting = cleanup_rows(m);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting.front().second, R"({"grains":[")" + sam.grain.to_hex() + R"("],"subjects":["sam"]})");

  m.reopen({}, TelemetryMode::Full);
  EXPECT_THAT(cleanup_rows(m), IsEmpty());
  // kim's recall is all the telemetry keeps.
  Db& telemetry = m.store().telemetry()->db();
  auto kept = telemetry.query("SELECT hash FROM telem_grain_access", {});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().text(0), kim.grain.to_hex());
  auto samples = telemetry.query("SELECT sample FROM telem_query_stat", {});
  ASSERT_TRUE(samples);
  ASSERT_EQ(samples->size(), 1u);
  EXPECT_EQ(samples->front().text(0), "scans of kim");
}

// A row this engine did not write (a digest that would lead out of the blob
// folder, a field it does not know) is left as it is, said at the open,
// and never fails an erasure.
TEST(ErasureCleanupTest, ARowThatDoesNotReadIsLeftAndReachesNoFile) {
  TempMemory m;
  const std::string victim = std::filesystem::path(m.path()).parent_path() / "kept.txt";
  { std::ofstream(victim) << "not the engine's"; }
  const std::string key = std::string(kErasureCleanupPrefix) + "1";
  for (const std::string& row : {std::string(R"({"blobs":["../kept.txt"]})"), std::string(R"({"files":[]})"),
                                 std::string("not json")}) {
    SCOPED_TRACE(row);
    ASSERT_TRUE(m.store().meta_put(key, row));
    m.reopen();
    EXPECT_THAT(open_warnings(m),
                ::testing::Contains("meta row " + key + " does not read as an erasure's clean-up; it was left as it is"));
    EXPECT_TRUE(std::filesystem::exists(victim));
    auto grain = add(m.store(), fact("a", "b", "c"));
    ASSERT_TRUE(grain);
    EXPECT_TRUE(forget(m.store(), *grain));
    auto left = m.store().meta_get(key);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, row);
  }
}

}  // namespace
}  // namespace kelno::store
