// The leaves found for a batch of seeks, checked against the pages the
// engine itself reads for those seeks (recorded by a VFS shim), over
// indexes of one to three levels written in shuffled order.
#include "store/index_read_ahead.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/file_read_ahead.hpp"

namespace kelno::store {
namespace {

constexpr std::size_t kPage = 4096;

// The pages of the main file that connections opened through "recording"
// read, in order.
std::vector<std::uint32_t> g_read;

struct ShimFile {
  sqlite3_file head;
  bool main;
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real(); }

const sqlite3_io_methods kShimMethods = {
    1,
    [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); },
    [](sqlite3_file* f, void* buf, int amount, sqlite3_int64 at) {
      if (reinterpret_cast<ShimFile*>(f)->main && amount == static_cast<int>(kPage) && at % kPage == 0) {
        g_read.push_back(static_cast<std::uint32_t>(at / kPage + 1));
      }
      return real_of(f)->pMethods->xRead(real_of(f), buf, amount, at);
    },
    [](sqlite3_file* f, const void* buf, int amount, sqlite3_int64 at) {
      return real_of(f)->pMethods->xWrite(real_of(f), buf, amount, at);
    },
    [](sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); },
    [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); },
    [](sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xLock(real_of(f), lock); },
    [](sqlite3_file* f, int lock) { return real_of(f)->pMethods->xUnlock(real_of(f), lock); },
    [](sqlite3_file* f, int* out) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out); },
    [](sqlite3_file* f, int op, void* arg) { return real_of(f)->pMethods->xFileControl(real_of(f), op, arg); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); },
    [](sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); },
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

sqlite3_vfs* recording_vfs() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *base;
    v.iVersion = 1;
    v.zName = "recording";
    v.pAppData = base;
    v.szOsFile = static_cast<int>(sizeof(ShimFile)) + base->szOsFile;
    v.xOpen = [](sqlite3_vfs* self, const char* name, sqlite3_file* file, int flags, int* out) {
      auto* below = static_cast<sqlite3_vfs*>(self->pAppData);
      auto* shim = reinterpret_cast<ShimFile*>(file);
      const int rc = below->xOpen(below, name, shim->real(), flags, out);
      shim->main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
      shim->head.pMethods = shim->real()->pMethods != nullptr ? &kShimMethods : nullptr;
      return rc;
    };
    return v;
  }();
  static const bool registered = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  EXPECT_TRUE(registered);
  return &vfs;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
}

struct Row {
  std::int64_t a, b, c, d;
};

// A test's file, removed at its end.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() { std::filesystem::remove(path); }
};

// A table of `rows` indexed on (a, b, c, d), written in the rows' order.
std::string write_index(const std::string& name, const std::vector<Row>& rows) {
  const std::string path = ::testing::TempDir() + "/" + name + ".db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db, "PRAGMA page_size=4096");
  exec(db, "CREATE TABLE t(a INTEGER, c INTEGER, b INTEGER, d INTEGER)");
  exec(db, "CREATE INDEX ix ON t(a, b, c, d)");
  exec(db, "BEGIN");
  sqlite3_stmt* put = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t(a, b, c, d) VALUES (?1, ?2, ?3, ?4)", -1, &put, nullptr), SQLITE_OK);
  for (const Row& r : rows) {
    sqlite3_bind_int64(put, 1, r.a);
    sqlite3_bind_int64(put, 2, r.b);
    sqlite3_bind_int64(put, 3, r.c);
    sqlite3_bind_int64(put, 4, r.d);
    EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  exec(db, "COMMIT");
  sqlite3_close(db);
  return path;
}

std::uint32_t root_of(const std::string& path) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'ix'", -1, &s, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
  const auto root = static_cast<std::uint32_t>(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return root;
}

// The index's pages read from the file, and every page read recorded.
class FilePages final : public IndexPages {
 public:
  explicit FilePages(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FilePages() override { ::close(fd_); }
  bool read(std::uint32_t number, std::span<unsigned char> into) override {
    read_.insert(number);
    return ::pread(fd_, into.data(), into.size(), static_cast<off_t>(number - 1) * kPage) ==
           static_cast<ssize_t>(into.size());
  }
  void ask_ahead(std::span<const std::uint32_t> numbers) override { asked_.insert(numbers.begin(), numbers.end()); }
  std::uint32_t page_count() const { return static_cast<std::uint32_t>(::lseek(fd_, 0, SEEK_END) / kPage); }
  std::set<std::uint32_t> read_, asked_;

 private:
  int fd_;
};

// The pages a fresh connection reads to answer each of `sqls` (all of
// their rows), its schema read before.
std::set<std::uint32_t> pages_the_engine_reads(const std::string& path, const std::vector<std::string>& sqls) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, recording_vfs()->zName), SQLITE_OK);
  exec(db, "BEGIN");
  exec(db, "SELECT count(*) FROM sqlite_master");
  g_read.clear();
  for (const std::string& sql : sqls) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
  }
  std::set<std::uint32_t> out(g_read.begin(), g_read.end());
  exec(db, "COMMIT");
  sqlite3_close(db);
  return out;
}

struct Case {
  const char* name;
  std::size_t rows;
  // Ranges of c at a = kA, b = kB (the rest of the rows spread over other a, b).
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  std::size_t least_depth;
};

constexpr std::int64_t kA = -3;
constexpr std::int64_t kB = 7'000'000'000;

std::vector<Row> shuffled_rows(std::size_t count) {
  std::vector<Row> rows;
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i < count; ++i) {
    // A third of the rows are the searched (a, b); c spans one- to
    // six-byte integers and both signs, so each width of stored integer
    // lies on the way down.
    const bool searched = i % 3 == 0;
    const auto c = static_cast<std::int64_t>(i) * 977 - 40'000'000;
    rows.push_back({searched ? kA : static_cast<std::int64_t>(rng() % 5) - 2,
                    searched ? kB : static_cast<std::int64_t>(rng() % 3), c, static_cast<std::int64_t>(rng() % 4)});
  }
  std::shuffle(rows.begin(), rows.end(), rng);
  return rows;
}

TEST(IndexReadAheadTest, TheLeavesFoundHoldEveryPageTheEnginesOwnSeeksRead) {
  std::vector<std::pair<std::int64_t, std::int64_t>> points;
  // Seqs present (i % 3 == 0 makes c = 2931k - 40M) and absent between them.
  for (std::int64_t k = 0; k < 180'000; k += 1'777) points.push_back({k * 977 - 40'000'000, k * 977 - 40'000'000});
  for (std::int64_t k = 5; k < 180'000; k += 4'001) points.push_back({k * 977 - 40'000'000 + 1, k * 977 - 40'000'000 + 1});
  std::sort(points.begin(), points.end());
  const std::vector<Case> cases = {
      {"root_is_a_leaf", 60, {{-40'000'000, -39'000'000}}, 0},
      {"points_two_levels", 20'000, points, 2},
      {"points_three_levels", 180'000, points, 3},
      {"whole_list_and_edges", 180'000, {{INT64_MIN, -39'990'000}, {-1'000, 1'000}, {100'000'000, INT64_MAX}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write_index(c.name, shuffled_rows(c.rows));
    const RemovedAtEnd removed{path};
    FilePages pages(path);
    std::vector<IndexKeyRange> ranges;
    std::vector<std::string> seeks;
    for (const auto& [lo, hi] : c.ranges) {
      ranges.push_back({.low = {kA, kB, lo, 0}, .high = {kA, kB, hi, 0}});
      seeks.push_back("SELECT a, b, c, d FROM t INDEXED BY ix WHERE a = " + std::to_string(kA) + " AND b = " +
                      std::to_string(kB) + " AND c BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi));
    }
    const IndexTree tree{.root = root_of(path), .page_count = pages.page_count(), .page_size = kPage,
                         .usable_size = kPage, .columns = 3};
    const auto leaves = index_leaves(pages, tree, ranges);
    ASSERT_TRUE(leaves.has_value());
    EXPECT_TRUE(std::is_sorted(leaves->begin(), leaves->end()));

    const std::set<std::uint32_t> engine = pages_the_engine_reads(path, seeks);
    const std::set<std::uint32_t> found(leaves->begin(), leaves->end());
    for (std::uint32_t p : engine) {
      EXPECT_TRUE(found.contains(p) || pages.read_.contains(p)) << "page " << p << " of the seeks was not found";
    }
    // Not every leaf: the walk narrows to the ranges' own.
    std::size_t engine_leaves = 0;
    for (std::uint32_t p : engine) engine_leaves += found.contains(p) ? 1 : 0;
    EXPECT_LE(found.size(), engine_leaves + 2 * c.ranges.size() + 1);
    if (c.least_depth > 0) {
      // The interior levels below the first were asked for ahead.
      EXPECT_GE(pages.read_.size() + 1, c.least_depth);
      for (std::uint32_t p : pages.asked_) EXPECT_TRUE(pages.read_.contains(p));
    }
  }
}

// Pages that are not an index's end the walk: it answers none, and reads
// no further than it must.
TEST(IndexReadAheadTest, PagesUnlikeAnIndexsEndTheWalk) {
  struct Fake final : IndexPages {
    std::vector<std::vector<unsigned char>> content;
    std::size_t reads = 0;
    bool read(std::uint32_t number, std::span<unsigned char> into) override {
      ++reads;
      if (number == 0 || number > content.size()) return false;
      std::memcpy(into.data(), content[number - 1].data(), into.size());
      return true;
    }
    void ask_ahead(std::span<const std::uint32_t>) override {}
  };
  // Page 2 an interior index page whose one cell and right-most child
  // both lead back to itself.
  auto looping = [] {
    std::vector<unsigned char> p(kPage, 0);
    p[0] = 2;
    p[4] = 1;                 // one cell
    p[11] = 2;                // right-most child: page 2
    p[12] = 0x0f;             // cell at 0x0f00
    const std::size_t at = 0x0f00;
    p[at + 3] = 2;            // its child: page 2
    p[at + 4] = 3;            // payload of 3 bytes
    p[at + 5] = 2;            // record header of 2 bytes
    p[at + 6] = 1;            // one 1-byte integer
    p[at + 7] = 5;
    return p;
  };
  const IndexTree tree{.root = 2, .page_count = 2, .page_size = kPage, .usable_size = kPage, .columns = 1};
  const std::vector<IndexKeyRange> ranges = {{.low = {1}, .high = {9}}};
  struct Shape {
    const char* name;
    std::vector<unsigned char> page;
  };
  std::vector<unsigned char> table_leaf(kPage, 0);
  table_leaf[0] = 13;
  std::vector<unsigned char> cells_past_end(kPage, 0);
  cells_past_end[0] = 2;
  cells_past_end[3] = 0xff;
  cells_past_end[4] = 0xff;
  std::vector<unsigned char> child_past_file = looping();
  child_past_file[11] = 9;
  std::vector<unsigned char> real_number = looping();
  real_number[0x0f00 + 6] = 7;
  const std::vector<Shape> shapes = {{"a loop", looping()},
                                     {"a table's page", table_leaf},
                                     {"more cells than fit", cells_past_end},
                                     {"a child past the file", child_past_file},
                                     {"a real number in the key", real_number}};
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    Fake pages;
    pages.content = {std::vector<unsigned char>(kPage, 0), s.page};
    EXPECT_FALSE(index_leaves(pages, tree, ranges).has_value());
    EXPECT_LE(pages.reads, 16U);
  }
  // In a large file the same loop is not caught by the file's size: each
  // level is twice the one above. The walk still gives up after a few
  // hundred reads for one range, not tens of thousands.
  Fake pages;
  pages.content = {std::vector<unsigned char>(kPage, 0), looping()};
  IndexTree large = tree;
  large.page_count = 1U << 30;
  EXPECT_FALSE(index_leaves(pages, large, ranges).has_value());
  EXPECT_LE(pages.reads, 272U);
}

// The upper pages of a real index with random bytes changed: whatever they
// hold, the walk stays inside each page, reads a bounded number of pages,
// and answers none or leaves that lie in the file.
TEST(IndexReadAheadTest, UpperPagesWithRandomBytesChangedAreReadWithinTheirBounds) {
  const std::string path = write_index("mutated", shuffled_rows(180'000));
  const RemovedAtEnd removed{path};
  struct InMemory final : IndexPages {
    std::vector<std::vector<unsigned char>> content;
    std::size_t reads = 0;
    std::set<std::uint32_t> read_;
    bool read(std::uint32_t number, std::span<unsigned char> into) override {
      ++reads;
      read_.insert(number);
      if (number == 0 || number > content.size() || into.size() != kPage) return false;
      std::memcpy(into.data(), content[number - 1].data(), kPage);
      return true;
    }
    void ask_ahead(std::span<const std::uint32_t> numbers) override {
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    }
  };
  InMemory clean;
  FilePages file(path);
  std::vector<unsigned char> page(kPage);
  for (std::uint32_t n = 1; n <= file.page_count(); ++n) {
    ASSERT_TRUE(file.read(n, page));
    clean.content.push_back(page);
  }
  std::vector<IndexKeyRange> ranges;
  for (std::int64_t k = 0; k < 180'000; k += 2'999) {
    const std::int64_t c = k * 977 - 40'000'000;
    ranges.push_back({.low = {kA, kB, c, 0}, .high = {kA, kB, c, 0}});
  }
  const IndexTree tree{.root = root_of(path), .page_count = file.page_count(), .page_size = kPage,
                       .usable_size = kPage, .columns = 3};
  ASSERT_TRUE(index_leaves(clean, tree, ranges).has_value());
  // The pages the clean walk reads are the ones worth changing.
  const std::vector<std::uint32_t> upper(clean.read_.begin(), clean.read_.end());
  ASSERT_GE(upper.size(), 2U);
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3'000; ++round) {
    InMemory pages;
    pages.content = clean.content;
    const std::size_t changes = 1 + rng() % 12;
    for (std::size_t i = 0; i < changes; ++i) {
      auto& bytes = pages.content[upper[rng() % upper.size()] - 1];
      const std::size_t cells = std::min((std::size_t{bytes[3]} << 8) | bytes[4], (kPage - 14) / 2);
      switch (rng() % 3) {
        case 0: {
          // A cell moved to the page's last bytes, where its payload
          // would run past the page.
          const std::size_t cell = 12 + 2 * (rng() % std::max<std::size_t>(cells, 1));
          const std::size_t to = kPage - 1 - rng() % 40;
          bytes[cell] = static_cast<unsigned char>(to >> 8);
          bytes[cell + 1] = static_cast<unsigned char>(to);
          break;
        }
        case 1:
          // The header and the first cell pointers, which steer the walk.
          bytes[rng() % 64] = static_cast<unsigned char>(rng());
          break;
        default:
          bytes[rng() % kPage] = static_cast<unsigned char>(rng());
      }
    }
    const auto leaves = index_leaves(pages, tree, ranges);
    EXPECT_LE(pages.reads, 256 + 16 * ranges.size()) << "round " << round;
    if (!leaves) continue;
    EXPECT_TRUE(std::is_sorted(leaves->begin(), leaves->end())) << "round " << round;
    EXPECT_EQ(std::adjacent_find(leaves->begin(), leaves->end()), leaves->end()) << "round " << round;
    for (std::uint32_t leaf : *leaves) {
      EXPECT_TRUE(leaf >= 1 && leaf <= tree.page_count) << "round " << round << ": leaf " << leaf;
    }
  }
}

// A file of 20,000 shuffled rows with its read-ahead opened, removed at
// the end; `kWholeList` is the searched (a, b)'s whole list.
struct ReadAheadFile {
  explicit ReadAheadFile(const char* name) : removed{write_index(name, shuffled_rows(20'000))} {
    EXPECT_EQ(::stat(removed.path.c_str(), &st), 0);
    ahead = FileReadAhead::open(removed.path, st.st_dev, st.st_ino);
  }
  RemovedAtEnd removed;
  struct stat st {};
  std::unique_ptr<FileReadAhead> ahead;
};

const std::vector<IndexKeyRange> kWholeList = {{.low = {kA, kB, INT64_MIN}, .high = {kA, kB, INT64_MAX}}};

// Over a real file the leaves are asked for through a descriptor of its
// own; a file replaced under its name is not read.
TEST(IndexReadAheadTest, AFileReadAheadReadsOnlyTheFileItWasOpenedFor) {
  const ReadAheadFile file("through_a_descriptor");
  const std::string& path = file.removed.path;
  const struct stat& st = file.st;
  const auto& ahead = file.ahead;
  ASSERT_NE(ahead, nullptr);
  EXPECT_GT(ahead->ask_for_leaves(root_of(path), kWholeList, 3).leaves, 10U);
  EXPECT_EQ(ahead->ask_for_leaves(1, kWholeList, 3).leaves, 0U);  // the schema's page is a table's
  // A walk that gives up will give up again: such walks are spaced out.
  std::size_t walks = 0;
  for (int i = 0; i < 64; ++i) {
    if (!ahead->worth_walking()) continue;
    ++walks;
    EXPECT_EQ(ahead->ask_for_leaves(1, kWholeList, 3).leaves, 0U);
  }
  EXPECT_LE(walks, 8U);
  EXPECT_EQ(FileReadAhead::open(path, st.st_dev, st.st_ino + 1), nullptr);
}

// A warm file's walks are mostly left out, but never for long: once the
// file's pages are gone again, a walk soon notices and every call walks.
TEST(IndexReadAheadTest, AWarmFileIsWalkedAgainNowAndThenAndEveryTimeOnceItIsCold) {
  const ReadAheadFile file("warm_then_cold");
  const struct stat& st = file.st;
  const std::string& path = file.removed.path;
  const auto& ahead = file.ahead;
  ASSERT_NE(ahead, nullptr);
  const std::uint32_t root = root_of(path);
  auto walks_in = [&](std::size_t calls) {
    std::size_t walks = 0;
    for (std::size_t i = 0; i < calls; ++i) {
      if (!ahead->worth_walking()) continue;
      ++walks;
      EXPECT_GT(ahead->ask_for_leaves(root, kWholeList, 3).leaves, 10U);
    }
    return walks;
  };
  // Read whole, the file's pages are in memory.
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> all(static_cast<std::size_t>(st.st_size));
    EXPECT_EQ(::pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    ::close(fd);
  }
  EXPECT_EQ(walks_in(4), 4U);
  const std::size_t warm = walks_in(64);
  EXPECT_GE(warm, 2U);
  EXPECT_LE(warm, 8U);

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  unsigned char byte = 0;
  iovec one{.iov_base = &byte, .iov_len = 1};
  const bool dropped = ::preadv2(fd, &one, 1, static_cast<off_t>(kPage) * 20, RWF_NOWAIT) != 1;
  ::close(fd);
  if (!dropped) GTEST_SKIP() << "this file system keeps the file's pages in memory";
  // Within a recheck's span one walk finds the leaves missing and asks for
  // them; once its seeks have read them, the calls after it walk again.
  std::size_t until_walked = 0;
  while (until_walked < 16 && !ahead->worth_walking()) ++until_walked;
  EXPECT_LT(until_walked, 16U);
  const FileReadAhead::Asked asked = ahead->ask_for_leaves(root, kWholeList, 3);
  EXPECT_GT(asked.leaves, 10U);
  EXPECT_GT(asked.missing, 0U);
  ahead->seeks_done(asked.missing);
  EXPECT_EQ(walks_in(4), 4U);
}

// How many of the file's pages are in memory, found without reading any
// (a read that finds its page missing has it read in).
std::size_t pages_in_memory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const std::size_t size = std::filesystem::file_size(path);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  EXPECT_NE(map, MAP_FAILED);
  std::vector<unsigned char> in((size + kPage - 1) / kPage);
  EXPECT_EQ(::mincore(map, size, in.data()), 0);
  ::munmap(map, size);
  ::close(fd);
  return static_cast<std::size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; }));
}

// Drops the file's pages from memory; false when the file system keeps
// them anyway. The file is read whole first: a page still being read in
// (asked for ahead) would stay.
bool dropped_from_memory(const std::string& path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::vector<unsigned char> all(std::filesystem::file_size(path));
    EXPECT_EQ(::pread(fd, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
    if (pages_in_memory(path) == 0) return true;
  }
  return false;
}

// A cold file's leaves are asked for, but when the seeks after the walks
// read few of them (the engine held them itself), asking stops paying:
// such walks are spaced out as warm ones are. Seeks that read at least a
// quarter of what was asked keep every call walking.
TEST(IndexReadAheadTest, WalksWhoseSeeksReadFewOfTheLeavesAskedForAreSpacedOut) {
  struct Case {
    const char* name;
    std::size_t read_share_of_16;  // of what the walk asked for, in 16ths
    bool every_call_walks;
  };
  const Case cases[] = {
      {"none read", 0, false},
      {"a fifth read", 3, false},
      {"a quarter read", 4, true},
      {"all read", 16, true},
  };
  for (const Case& c : cases) {
    const ReadAheadFile file("paid_or_not");
    const std::string& path = file.removed.path;
    const auto& ahead = file.ahead;
    ASSERT_NE(ahead, nullptr);
    const std::uint32_t root = root_of(path);
    std::size_t walks = 0;
    for (int call = 0; call < 36; ++call) {
      if (!dropped_from_memory(path)) {
        GTEST_SKIP() << "this file system keeps the file's pages in memory";
      }
      if (!ahead->worth_walking()) continue;
      ++walks;
      const FileReadAhead::Asked asked = ahead->ask_for_leaves(root, kWholeList, 3);
      // Most leaves are found missing: all but the one the walk read to
      // see that its level is the leaves', and any that the kernel read
      // in beside a page a probe found missing.
      EXPECT_GE(asked.leaves, 16U) << c.name;
      EXPECT_LE(asked.missing, asked.leaves) << c.name;
      EXPECT_GE(asked.missing * 3, asked.leaves) << c.name;
      ahead->seeks_done((asked.missing * c.read_share_of_16 + 15) / 16);
    }
    if (c.every_call_walks) {
      EXPECT_EQ(walks, 36U) << c.name;
    } else {
      EXPECT_LE(walks, 4U + 36 / 16 + 1) << c.name;
      EXPECT_GE(walks, 4U) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelno::store
