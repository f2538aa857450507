// An erasure folds the log whole when it returns, but a fold goes no
// further than the oldest snapshot a reader in another process holds: the
// erased rows' earlier pages stay in the file and the log until that read
// ends. The handle's folder then empties the log on its own; the same
// erasure asked again finds nothing to erase and still folds the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_subject.hpp"
#include "dying_child.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

namespace fs = std::filesystem;
using testing::DyingChild;
using testing::TempDir;

constexpr const char* kPerson = "Ulmvek Trasmoor";

bool a_file_names_the_person(const std::string& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::string data = testing::read_file(entry.path().string());
    std::transform(data.begin(), data.end(), data.begin(), [](unsigned char c) { return std::tolower(c); });
    if (data.find("trasmoor") != std::string::npos) return true;
  }
  return false;
}

TEST(ErasureLogFold, AnErasureAskedAgainOnceAReaderLetGoEmptiesTheLogOfThePerson) {
  TempDir dir;
  const std::string folder = dir.path("memory");
  fs::create_directory(folder);
  const std::string path = folder + "/m.db";
  {
    auto opened = open_internal(path, std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(opened) << opened.error().to_string();
    for (const char* relation : {"diagnosis", "lives-in", "visited"}) {
      ASSERT_TRUE(add(**opened, core::Fact(kPerson, relation, std::string("noted of ") + kPerson)));
    }
    ASSERT_TRUE(add(**opened, core::Fact("kim", "likes", "tea")));
  }
  // Reads in another process, its snapshot held until it is let end.
  DyingChild reader([&](DyingChild& self) {
    KelnoOptions options;
    options.read_only = true;
    auto opened = open_internal(path, std::move(options), TelemetryMode::Off);
    if (!opened) self.fail(opened.error().to_string());
    if (!(*opened)->db().begin_read() || !(*opened)->db().query("SELECT count(*) FROM grains", {})) {
      self.fail("the read did not begin");
    }
    self.say("reading");
    self.wait_until_let_end();
    (*opened)->db().end_read();
    ::_exit(0);
  });
  ASSERT_TRUE(reader.started());
  reader.go();
  ASSERT_EQ(reader.read_line(), "reading");

  auto opened = open_internal(path, std::nullopt, TelemetryMode::Off);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto erased = forget_subject_inner(**opened, "shared", kPerson, false, std::nullopt);
  ASSERT_TRUE(erased) << erased.error().to_string();
  EXPECT_EQ(erased->first.grains_erased, 3u);
  EXPECT_TRUE(a_file_names_the_person(folder)) << "the reader's snapshot did not hold the fold back";

  EXPECT_EQ(reader.wait().exit_code, 0);
  // The read over, the owed fold takes the person out with no call at all;
  // the wait ends when it does (or the suite's time limit says it never did).
  while (a_file_names_the_person(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto again = forget_subject_inner(**opened, "shared", kPerson, false, std::nullopt);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->first.grains_erased, 0u);
  EXPECT_FALSE(a_file_names_the_person(folder));
}

}  // namespace
}  // namespace kelno::store
