// The log beside a sealed memory file, as a stranger may leave it: the input
// is the `-wal` (after one byte that says whether the file's first page is
// torn as a power loss during a fold leaves it). No frame of a log the file's
// key did not seal opens, so the database engine applies none of it: beside
// it a whole file opens and reads exactly what it committed (the grains
// written down when the scratch memory was made, and a sound file), unless
// the log claims commits of its own (frames under its generation's salts
// that end a commit), which the open refuses with STO-E001 naming the log
// rather than drop them unsaid; and a file whose first page is torn is
// refused with a coded error, since no frame of the log can stand in for
// that page.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/grain/fact.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/write/add_batch.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxLog = 64 * 1024;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

store::KelnoOptions sealed_with(const store::SecretKey& key) {
  store::KelnoOptions options;
  options.encryption_key = key;
  return options;
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) | static_cast<std::uint8_t>(b[at + 3]);
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at + 3])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 8) | static_cast<std::uint8_t>(b[at]);
}

// Whether the log claims a commit, read as the engine's log format lays it
// out: a 32-byte header (magic, version 3007000, page size, checkpoint
// count, two salts, a checksum of the first 24 bytes in the byte order the
// magic's low bit names), then frames of a 24-byte header (page, the size
// of the database after a commit or 0, the two salts) and one page. Frames
// belong to the header's salts, or to the first frame's when the header
// fails; a header that fails is read with the memory's own page size.
bool claims_a_commit(std::string_view log) {
  if (log.size() < 32) return false;
  const std::uint32_t magic = be32(log, 0);
  const std::uint32_t page = be32(log, 8);
  bool header = (magic == 0x377f0682 || magic == 0x377f0683) && be32(log, 4) == 3007000 && page >= 512 &&
                page <= 65536 && (page & (page - 1)) == 0;
  if (header) {
    const bool big = (magic & 1) != 0;
    std::uint32_t s0 = 0;
    std::uint32_t s1 = 0;
    for (std::size_t i = 0; i < 24; i += 8) {
      s0 += (big ? be32(log, i) : le32(log, i)) + s1;
      s1 += (big ? be32(log, i + 4) : le32(log, i + 4)) + s0;
    }
    header = s0 == be32(log, 24) && s1 == be32(log, 28);
  }
  const std::size_t frame = 24 + (header ? page : 4096);
  const std::size_t frames = (log.size() - 32) / frame;
  if (frames == 0) return false;
  const std::string_view salts = header ? log.substr(16, 8) : log.substr(32 + 8, 8);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t at = 32 + i * frame;
    if (log.substr(at + 8, 8) == salts && be32(log, at + 4) != 0) return true;
  }
  return false;
}

std::vector<std::string> stored_grains(store::Kelno& memory) {
  std::vector<std::string> out;
  auto rows = memory.db().query("SELECT hex(hash) FROM grains ORDER BY hash", {});
  FUZZ_CHECK(rows.has_value());
  for (const auto& row : *rows) out.push_back(std::string(row.text(0).value_or("")));
  return out;
}

// A sealed memory of a few facts, folded into its file and closed; its bytes,
// its key and the grains it holds, made once per process.
struct Sealed {
  fs::path dir;
  fs::path file;
  std::optional<store::SecretKey> key;
  std::string bytes;
  std::vector<std::string> grains;

  Sealed() : dir(fs::temp_directory_path() / ("kelno-fuzz-sealed-wal-" + std::to_string(getpid()))) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
    file = dir / "memory.db";
    auto derived = store::Kelno::derive_key_for(file.string(), "fuzz passphrase");
    FUZZ_CHECK(derived.has_value());
    key = *derived;
    {
      auto memory = store::open_internal(file.string(), sealed_with(*key), store::TelemetryMode::Off);
      FUZZ_CHECK(memory.has_value());
      std::vector<core::Fact> facts;
      for (int i = 0; i < 8; ++i) {
        facts.emplace_back("s" + std::to_string(i), "likes", "o" + std::to_string(i));
        facts.back().common().namespace_ = "team";
        facts.back().common().created_at = 1700000000000 + i;
      }
      std::vector<const core::AddableDyn*> batch;
      for (const auto& f : facts) batch.push_back(&f);
      FUZZ_CHECK(store::add_batch_inner(**memory, batch).has_value());
      grains = stored_grains(**memory);
      FUZZ_CHECK(grains.size() == 8);
    }  // the closing handle folds its log into the file
    bytes = read_whole(file);
    FUZZ_CHECK(bytes.size() >= 4096);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("kelno-fuzz-sealed-wal-" + std::to_string(getpid())), ignored);
    });
  }
};

Sealed& sealed() {
  static auto* made = new Sealed;  // never destroyed: see scratch_memory.hpp
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > kMaxLog + 1) return 0;
  Sealed& s = sealed();
  const bool torn = (data[0] & 1) != 0;
  std::string file_bytes = s.bytes;
  // The second half of the first page, as a torn write of its new image
  // leaves it.
  if (torn) file_bytes.replace(2048, 2048, std::string(2048, '\x5a'));
  write_whole(s.file, file_bytes);
  std::error_code ignored;
  fs::remove(s.dir / "memory.db-shm", ignored);
  const std::string log(fuzz::as_text(data + 1, size - 1));
  write_whole(s.dir / "memory.db-wal", log);

  auto memory = store::open_internal(s.file.string(), sealed_with(*s.key), store::TelemetryMode::Off);
  if (torn) {
    FUZZ_CHECK(!memory.has_value() && !memory.error().code().empty());
    return 0;
  }
  if (claims_a_commit(log)) {
    FUZZ_CHECK(!memory.has_value() && memory.error().code() == "STO-E001" &&
               memory.error().to_string().find("memory.db-wal") != std::string::npos);
    // Refused before anything was written: the file is as it was.
    FUZZ_CHECK(read_whole(s.file) == file_bytes);
    return 0;
  }
  FUZZ_CHECK(memory.has_value());
  FUZZ_CHECK(stored_grains(**memory) == s.grains);
  auto check = (*memory)->db().query("PRAGMA integrity_check", {});
  FUZZ_CHECK(check.has_value() && !check->empty() && check->front().text(0) == "ok");
  return 0;
}
