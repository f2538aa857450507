#include "store/log_frames.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/json/debug_quote.hpp"
#include "store/db.hpp"
#include "store/secret_key.hpp"

namespace kelno::store {
namespace {

// The log's layout, as the database engine documents it: a 32-byte header
// (magic, format version, page size, checkpoint sequence, two salts, a
// checksum of the first 24 bytes), then frames of a 24-byte header (page
// number, the database size in pages on a frame that ends a commit and 0
// on any other, the two salts, a running checksum) and one page.
constexpr std::int64_t kHeader = 32;
constexpr std::int64_t kFrameHeader = 24;
constexpr std::uint32_t kFormatVersion = 3007000;
constexpr std::uint32_t kMagic = 0x377f0682;  // the low bit: big-endian checksum words
constexpr std::size_t kSaltsInHeader = 16;
constexpr std::size_t kSaltsInFrame = 8;
// The page size every memory is created with, for a log whose header fails.
constexpr std::uint32_t kMemoryPageSize = 4096;
// Frames read per system call.
constexpr std::int64_t kFramesPerRead = 64;

// The engine's log index: two copies of a 48-byte header in the host's byte
// order, of which the place of the last frame applied and the log's salts
// are read here.
constexpr std::size_t kIndexHeader = 48;
constexpr std::size_t kIndexIsInit = 12;
constexpr std::size_t kIndexLastFrame = 16;
constexpr std::size_t kIndexSalts = 32;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

bool valid_page_size(std::uint32_t size) { return size >= 512 && size <= 65536 && (size & (size - 1)) == 0; }

// The engine's running checksum over `n` bytes (a multiple of 8), on from `sum`.
void add_checksum(std::array<std::uint32_t, 2>& sum, const std::uint8_t* p, std::size_t n, bool big) {
  for (std::size_t i = 0; i < n; i += 8) {
    sum[0] += (big ? be32(p + i) : le32(p + i)) + sum[1];
    sum[1] += (big ? be32(p + i + 4) : le32(p + i + 4)) + sum[0];
  }
}

bool header_holds(const std::uint8_t* h) {
  const std::uint32_t magic = be32(h);
  if ((magic & ~std::uint32_t{1}) != kMagic || be32(h + 4) != kFormatVersion || !valid_page_size(be32(h + 8)))
    return false;
  std::array<std::uint32_t, 2> sum{};
  add_checksum(sum, h, 24, (magic & 1) != 0);
  return sum[0] == be32(h + 24) && sum[1] == be32(h + 28);
}

struct Fd {
  int fd = -1;
  explicit Fd(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  bool regular(std::int64_t& size) const {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = st.st_size;
    return true;
  }
};

bool read_at(int fd, std::uint8_t* out, std::size_t n, std::int64_t at) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at) + static_cast<off_t>(done));
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The commits of the generation `log.salts` names, walking every whole frame.
bool read_commits(int fd, LogFrames& log) {
  const std::int64_t frame = kFrameHeader + log.page_size;
  std::vector<std::uint8_t> block(static_cast<std::size_t>(frame * kFramesPerRead));
  for (std::int64_t first = 0; first < log.frames; first += kFramesPerRead) {
    const std::int64_t count = std::min(kFramesPerRead, log.frames - first);
    if (!read_at(fd, block.data(), static_cast<std::size_t>(count * frame), kHeader + first * frame)) return false;
    for (std::int64_t i = 0; i < count; ++i) {
      const std::uint8_t* head = block.data() + i * frame;
      if (std::memcmp(head + kSaltsInFrame, log.salts.data(), log.salts.size()) != 0) continue;
      if (be32(head + 4) == 0) continue;
      log.commit_places.push_back(first + i + 1);
    }
  }
  return true;
}

std::string quoted(const std::string& s) { return core::quote_debug(s); }

std::string keep_files(const std::string& file) {
  return "keep " + quoted(file) + ", " + quoted(file + "-wal") + " and " + quoted(file + "-shm") +
         " (with " + quoted(file + ".kdf") + " of a sealed memory) together";
}

}  // namespace

std::int64_t LogFrames::commits_after(std::int64_t applied) const {
  std::int64_t n = 0;
  for (std::int64_t place : commit_places) n += place > applied ? 1 : 0;
  return n;
}

std::optional<LogFrames> read_log_frames(const std::string& log_path) {
  const Fd f(log_path);
  LogFrames log;
  if (!f.regular(log.bytes) || log.bytes < kHeader) return std::nullopt;
  std::uint8_t header[kHeader];
  if (!read_at(f.fd, header, sizeof header, 0)) return std::nullopt;
  log.header_valid = header_holds(header);
  log.page_size = log.header_valid ? be32(header + 8) : kMemoryPageSize;
  log.frames = (log.bytes - kHeader) / (kFrameHeader + log.page_size);
  if (log.frames == 0) return std::nullopt;
  if (log.header_valid) {
    std::memcpy(log.salts.data(), header + kSaltsInHeader, log.salts.size());
    log.header_checksum = {be32(header + 24), be32(header + 28)};
    log.big_endian_checksums = (be32(header) & 1) != 0;
  } else {
    std::uint8_t first[kFrameHeader];
    if (!read_at(f.fd, first, sizeof first, kHeader)) return std::nullopt;
    std::memcpy(log.salts.data(), first + kSaltsInFrame, log.salts.size());
  }
  if (!read_commits(f.fd, log)) return std::nullopt;
  return log;
}

std::optional<std::int64_t> frames_applied(const LogIndexHead& head, const LogFrames& log) {
  static_assert(std::tuple_size_v<LogIndexHead> == 2 * kIndexHeader);
  const std::uint8_t* index = head.data();
  std::uint32_t version = 0;
  std::memcpy(&version, index, sizeof version);
  // The engine writes the two copies one after the other; copies that
  // differ are an index being written, which is not judged.
  if (version != kFormatVersion || index[kIndexIsInit] != 1 ||
      std::memcmp(index, index + kIndexHeader, kIndexHeader) != 0) {
    return std::nullopt;
  }
  std::uint32_t last = 0;
  std::memcpy(&last, index + kIndexLastFrame, sizeof last);
  if (!log.header_valid) return 0;
  if (std::memcmp(index + kIndexSalts, log.salts.data(), log.salts.size()) != 0) {
    // The engine starts a log over only once the file holds all of it: it
    // writes the index of the new generation (empty, the first salt one
    // past the log's) before it cuts the log or writes its new header. A
    // writer killed between the two leaves that index to a process that
    // still has it mapped, and a log none of whose commits is wanted.
    const bool started_over = last == 0 && be32(index + kIndexSalts) == be32(log.salts.data()) + 1;
    return started_over ? log.frames : 0;
  }
  return static_cast<std::int64_t>(last);
}

ReadFrame stored_frames(const std::string& log_path, const LogFrames& log) {
  auto f = std::make_shared<const Fd>(log_path);
  const std::int64_t frame = kFrameHeader + log.page_size;
  return [f, frame](std::int64_t place, std::uint8_t* out) {
    return place > 0 && read_at(f->fd, out, static_cast<std::size_t>(frame), kHeader + (place - 1) * frame);
  };
}

bool frames_hold_after(const LogFrames& log, const LogIndexHead& head, const ReadFrame& read) {
  const std::uint8_t* index = head.data();
  if (!log.header_valid || log.commit_places.empty() ||
      std::memcmp(index + kIndexSalts, log.salts.data(), log.salts.size()) != 0) {
    return false;
  }
  std::uint32_t last = 0;
  std::memcpy(&last, index + kIndexLastFrame, sizeof last);
  const auto applied = static_cast<std::int64_t>(last);
  if (applied >= log.commit_places.back()) return false;
  std::vector<std::uint8_t> block(static_cast<std::size_t>(kFrameHeader + log.page_size));
  std::array<std::uint32_t, 2> sum = log.header_checksum;
  if (applied > 0) {
    // The running checksum as the last frame applied left it.
    if (!read(applied, block.data())) return false;
    sum = {be32(block.data() + 16), be32(block.data() + 20)};
  }
  bool holds = true;
  for (std::int64_t place = applied + 1; holds && place <= log.commit_places.back(); ++place) {
    const std::uint8_t* frame = block.data();
    holds = read(place, block.data()) && be32(frame) != 0 &&
            std::memcmp(frame + kSaltsInFrame, log.salts.data(), log.salts.size()) == 0;
    if (!holds) break;
    add_checksum(sum, frame, 8, log.big_endian_checksums);
    add_checksum(sum, frame + kFrameHeader, log.page_size, log.big_endian_checksums);
    holds = sum[0] == be32(frame + 16) && sum[1] == be32(frame + 20);
  }
  // A sealed page read in the clear leaves no copy behind.
  wipe_bytes(block.data(), block.size());
  return holds;
}

core::Result<void> refuse_unapplied_commits(const std::string& file, const LogFrames& log, std::int64_t applied,
                                            bool holds_memory) {
  const std::int64_t lost = log.commits_after(applied);
  if (lost == 0) return {};
  const std::string why =
      log.header_valid
          ? "a damaged or altered frame ends the database engine's recovery of it before frame " +
                std::to_string(applied + 1) + " of the " + std::to_string(log.frames) + " it holds"
          : "its header is damaged, so the database engine applies none of the " + std::to_string(log.frames) +
                " frames it holds";
  const std::int64_t cut = kHeader + applied * (kFrameHeader + log.page_size);
  return std::unexpected(db_err(
      "memory file " + quoted(file) + " has a write-ahead log " + quoted(file + "-wal") +
      " whose commits cannot all be applied: " + why + ", and " + std::to_string(lost) + " of its commits lie past it" +
      (holds_memory ? "" : " (without them the file holds no memory: it would have been taken for a new one)") +
      ". The memory was not opened and both files were left as they are \xE2\x80\x94 " + keep_files(file) +
      ", and restore the memory from a copy or a bundle; or, to open it as its commits before that frame left it "
      "(losing the later ones), cut a copy of the log to " + std::to_string(cut) +
      " bytes and open the copy (see \"A damaged write-ahead log\" in docs/memory-files.md)"));
}

core::Result<void> refuse_log_without_file(const std::string& file) {
  struct stat st {};
  const bool missing = ::stat(file.c_str(), &st) != 0;
  if (!missing && (!S_ISREG(st.st_mode) || st.st_size > 0)) return {};
  const auto log = read_log_frames(file + "-wal");
  if (!log || log->commit_places.empty()) return {};
  return std::unexpected(db_err(
      "memory file " + quoted(file) + (missing ? " does not exist" : " is empty") + ", but its write-ahead log " +
      quoted(file + "-wal") + " holds " + std::to_string(log->commit_places.size()) +
      " commits, which the database engine would delete with the log on opening an empty file. The memory was "
      "not opened and the log was left as it is \xE2\x80\x94 put the memory's file back beside its log (" +
      keep_files(file) + "), or move the log and " + quoted(file + "-shm") +
      " away to start a new memory at this path"));
}

}  // namespace kelno::store
