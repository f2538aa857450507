// A sealed memory whose first page was torn by a power loss while the log
// was being folded into the file: the log still holds that page, so the
// memory opens with its key and reads all it committed; under another key
// it is refused, its log left as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/store_test_util.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

core::Fact torn_fact(int i) {
  core::Fact f("t" + std::to_string(i), "likes", "o" + std::to_string(i));
  f.common().namespace_ = "team";
  f.common().created_at = 1700000000000 + i;
  return f;
}

Result<std::unique_ptr<Kelno>> open_sealed(const std::string& path, const std::string& passphrase) {
  KELNO_TRY(auto key, Kelno::derive_key_for(path, passphrase));
  KelnoOptions options;
  options.encryption_key = key;
  return open_internal(path, std::move(options), TelemetryMode::Off);
}

TEST(SealedTornPage, AFirstPageTornWhileTheLogHoldsItOpensWithTheKeyOnly) {
  TempDir dir;
  const std::string path = dir.path("memory.db");
  {
    auto m = open_sealed(path, "right");
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE(add(**m, torn_fact(0)));
  }  // folded into the file
  TempDir copy;
  const std::string copied = copy.path("memory.db");
  {
    auto m = open_sealed(path, "right");
    ASSERT_TRUE(m) << m.error().to_string();
    // Enough to grow the file, so that its first page (which counts the
    // file's pages) is among the log's.
    std::vector<core::Fact> facts;
    for (int i = 1; i < 400; ++i) facts.push_back(torn_fact(i));
    std::vector<const core::AddableDyn*> batch;
    for (const auto& f : facts) batch.push_back(&f);
    ASSERT_TRUE(add_batch_inner(**m, batch));
    // The files as a power loss leaves them while this handle is open: the
    // log holds the new pages, the first one included.
    for (const char* name : {"memory.db", "memory.db-wal", "memory.db.kdf"})
      fs::copy_file(dir.path(name), copy.path(name));
  }
  ASSERT_GT(fs::file_size(copy.path("memory.db-wal")), 4096u);
  {
    // The second half of the first page, as a torn write of its new image leaves it.
    std::fstream file(copied, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(2048);
    const std::string junk(2048, '\x5a');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const auto log_before = testing::read_file(copy.path("memory.db-wal"));

  auto wrong = open_sealed(copied, "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("failed authentication"), std::string::npos) << wrong.error().to_string();
  EXPECT_EQ(testing::read_file(copy.path("memory.db-wal")), log_before);

  auto right = open_sealed(copied, "right");
  ASSERT_TRUE(right) << right.error().to_string();
  auto rows = (*right)->db().query("SELECT COUNT(*) FROM grains", {});
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->front().integer(0), 400);
  auto check = (*right)->db().query("PRAGMA integrity_check", {});
  ASSERT_TRUE(check) << check.error().to_string();
  EXPECT_EQ(check->front().text(0), "ok");
}

}  // namespace
}  // namespace kelno::store
