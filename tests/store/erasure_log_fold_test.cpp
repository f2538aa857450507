// An erasure folds the log whole when it returns, but a fold goes no
// further than the oldest snapshot a reader in another process holds: the
// erased rows' earlier pages stay in the file and the log until that read
// ends. The handle's folder then empties the log on its own, plain or
// sealed, and also for a handle whose folder's thread would not start at
// the open (the erasure starts it); the same erasure asked again finds
// nothing to erase and still folds the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/embedded_db.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/forget_subject.hpp"
#include "dying_child.hpp"
#include "sealed_pages.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

namespace fs = std::filesystem;
using testing::DyingChild;
using testing::TempDir;

constexpr const char* kPerson = "Ulmvek Trasmoor";

// With the key of a sealed memory its file and log are read in the clear,
// free pages and frames the engine no longer counts included.
bool a_file_names_the_person(const std::string& folder, const std::optional<SecretKey>& key) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (testing::readable_text(entry.path().string(), key).find("trasmoor") != std::string::npos) return true;
  }
  return false;
}

// Until no file names the person, with a bound far past any wait a loaded
// machine makes (the wait ends as soon as they are gone).
bool the_person_leaves_every_file(const std::string& folder, const std::optional<SecretKey>& key) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (a_file_names_the_person(folder, key)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

constexpr const char* kPassphrase = "pass phrase";

struct Kind {
  const char* name;
  bool sealed;
  // The handle's threads would not start while it opened, its log folder's
  // among them.
  bool no_threads_at_open;
};

// The writer's handle of the kind; `no_threads` fails its thread starts
// while it holds.
Result<std::unique_ptr<Kelno>> open_writer(const std::string& path, const Kind& kind,
                                           const std::atomic<bool>& no_threads) {
  KelnoOptions options;
  options.start_thread = [&no_threads](std::function<void()> body) {
    if (no_threads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  if (kind.sealed) {
    KELNO_TRY(auto key, Kelno::derive_key_for(path, kPassphrase));
    options.encryption_key = key;
  }
  return open_internal(path, std::move(options), TelemetryMode::Off);
}

Result<std::unique_ptr<Kelno>> open_reader(const std::string& path, const Kind& kind) {
  KelnoOptions options;
  options.read_only = true;
  if (kind.sealed) return open_read_only_with_passphrase(path, kPassphrase, std::move(options));
  return open_internal(path, std::move(options), TelemetryMode::Off);
}

void an_erasure_beside_a_reader_leaves_no_file_naming_the_person(const Kind& kind) {
  TempDir dir;
  const std::string folder = dir.path("memory");
  fs::create_directory(folder);
  const std::string path = folder + "/m.db";
  std::atomic<bool> no_threads{false};
  std::optional<SecretKey> key;
  {
    auto opened = open_writer(path, kind, no_threads);
    ASSERT_TRUE(opened) << opened.error().to_string();
    for (const char* relation : {"diagnosis", "lives-in", "visited"}) {
      ASSERT_TRUE(add(**opened, core::Fact(kPerson, relation, std::string("noted of ") + kPerson)));
    }
    ASSERT_TRUE(add(**opened, core::Fact("kim", "likes", "tea")));
    if (kind.sealed) {
      auto derived = Kelno::derive_key_for(path, kPassphrase);
      ASSERT_TRUE(derived) << derived.error().to_string();
      key = *derived;
      // The search reads the sealed log in the clear: the person is there
      // before the close folds it.
      std::string log = testing::open_sealed_log(path + "-wal", *key);
      std::transform(log.begin(), log.end(), log.begin(), [](unsigned char c) { return std::tolower(c); });
      ASSERT_NE(log.find("trasmoor"), std::string::npos);
    }
  }
  // Reads in another process, its snapshot held until it is let end.
  DyingChild reader([&](DyingChild& self) {
    auto opened = open_reader(path, kind);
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

  no_threads = kind.no_threads_at_open;
  auto opened = open_writer(path, kind, no_threads);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto* embedded = dynamic_cast<EmbeddedDb*>(&(*opened)->db());
  ASSERT_NE(embedded, nullptr);
  EXPECT_EQ(embedded->log_folder() == nullptr, kind.no_threads_at_open);
  no_threads = false;
  auto erased = forget_subject_inner(**opened, "shared", kPerson, false, std::nullopt);
  ASSERT_TRUE(erased) << erased.error().to_string();
  EXPECT_EQ(erased->first.grains_erased, 3u);
  EXPECT_TRUE(a_file_names_the_person(folder, key)) << "the reader's snapshot did not hold the fold back";

  EXPECT_EQ(reader.wait().exit_code, 0);
  // The read over, the owed fold takes the person out with no call at all.
  EXPECT_TRUE(the_person_leaves_every_file(folder, key));
  auto again = forget_subject_inner(**opened, "shared", kPerson, false, std::nullopt);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->first.grains_erased, 0u);
  EXPECT_FALSE(a_file_names_the_person(folder, key));
}

TEST(ErasureLogFold, OnceAReaderLetGoTheOwedFoldEmptiesEveryFileOfThePersonWithNoCall) {
  const Kind kinds[] = {
      {"plain", false, false},
      {"sealed", true, false},
      {"plain, its folder's thread not started at the open", false, true},
      {"sealed, its folder's thread not started at the open", true, true},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    an_erasure_beside_a_reader_leaves_no_file_naming_the_person(kind);
  }
}

}  // namespace
}  // namespace kelno::store
