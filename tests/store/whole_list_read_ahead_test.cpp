// A list a search reads whole, on a handle that holds none of it and a
// file the kernel holds none of: its leaves are asked for before the list
// is read, so the disk fetches them side by side rather than one after
// another as the read walks them.
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "page_residency.hpp"
#include "store/index_read_ahead.hpp"
#include "store/recall/text_search.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::PageResidency;
using testing::TempMemory;
using testing::fact;

constexpr std::size_t kPage = 4096;

// Pages of a file through a descriptor of the test's own.
class FilePages final : public IndexPages {
 public:
  explicit FilePages(int fd) : fd_(fd) {}
  bool read(std::uint32_t number, std::span<unsigned char> into) override {
    return ::pread(fd_, into.data(), into.size(), static_cast<off_t>(number - 1) * kPage) ==
           static_cast<ssize_t>(into.size());
  }
  void ask_ahead(std::span<const std::uint32_t>) override {}

 private:
  int fd_;
};


// "the" in each of 40,000 grains, a list of some hundred leaves, beside a
// word of each grain's own.
void fill(TempMemory& m) {
  std::vector<core::Fact> facts;
  for (int i = 0; i < 40'000; ++i) {
    core::Fact f = fact("d" + std::to_string(i), "says", "x").namespace_("shared");
    f.common().embedding_text = "the w" + std::to_string(i);
    facts.push_back(std::move(f));
  }
  std::vector<const core::AddableDyn*> batch;
  for (const auto& f : facts) batch.push_back(&f);
  auto added = add_batch_inner(m.store(), batch);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
}

TEST(WholeListReadAheadTest, AListReadWholeHasItsLeavesAskedForBeforeTheReadWalksThem) {
  TempMemory m;
  fill(m);
  // The log folded into the file, and a handle that holds no list. No
  // helper thread and no mapping, so that no page of the file stays mapped
  // where the kernel cannot let it go: every page is read through the
  // connection's cache, as the pages past the mapping of a large file are.
  KelnoOptions no_threads;
  no_threads.start_thread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  m.reopen(std::move(no_threads));
  ASSERT_TRUE(m.store().db().query("PRAGMA mmap_size=0", {}));
  const std::int64_t ns = m.store().term_lookup("shared")->value();
  const std::int64_t term = m.scalar("SELECT id FROM fts_vocab WHERE term = 'the'");
  const std::int64_t root = m.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'idx_fts_post'");
  ASSERT_GT(term, 0);
  ASSERT_GT(root, 0);
  const PageResidency file(m.path());
  ASSERT_TRUE(file.usable());
  FilePages pages(file.fd());
  const std::uint32_t page_count = static_cast<std::uint32_t>(std::filesystem::file_size(m.path()) / kPage);
  // The bytes each page keeps at its end, from the file's header.
  unsigned char reserved = 0;
  ASSERT_EQ(::pread(file.fd(), &reserved, 1, 20), 1);
  const IndexKeyRange list{.low = {term, ns, 0, 0}, .high = {term, ns, 0, 0}};
  const auto leaves = index_leaves(
      pages, {.root = static_cast<std::uint32_t>(root), .page_count = page_count, .page_size = kPage,
              .usable_size = kPage - reserved, .columns = 2},
      std::span(&list, 1));
  ASSERT_TRUE(leaves.has_value());
  ASSERT_GE(leaves->size(), 40U);

  // The leaves the kernel comes to hold while the list's first statement
  // waits to start, so while the engine reads nothing: only pages asked
  // for arrive. A page still being read in counts as missing, so the
  // wait lasts until they all arrived, or long after they would have.
  std::optional<std::size_t> held_at_read;
  m.plan().before_statement = [&](std::string_view sql) {
    if (held_at_read || sql.find("FROM fts_post p") == std::string_view::npos) return;
    held_at_read = file.in_memory(*leaves);
    for (int wait = 0; wait < 5000 && *held_at_read < leaves->size(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      held_at_read = file.in_memory(*leaves);
    }
  };
  if (!file.drop()) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  auto found = search_text_inner(m.store(), std::vector<std::int64_t>{ns}, "the", 10, false);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  EXPECT_EQ(found->size(), 10U);
  ASSERT_TRUE(held_at_read.has_value());
  EXPECT_GE(*held_at_read * 10, leaves->size() * 9) << *held_at_read << " of " << leaves->size();
}

}  // namespace
}  // namespace kelno::store
