// The log beside a sealed memory file, as a stranger may leave it: the input
// is the `-wal` (after one byte that says whether the file's first page is
// torn as a power loss during a fold leaves it). No frame of a log the file's
// key did not seal opens, so such a log reads as empty: beside it a whole
// file opens and reads exactly what it committed (the grains written down
// when the scratch memory was made, and a sound file), and a file whose
// first page is torn is refused with a coded error, since no frame of the
// log can stand in for that page.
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
  write_whole(s.dir / "memory.db-wal", fuzz::as_text(data + 1, size - 1));

  auto memory = store::open_internal(s.file.string(), sealed_with(*s.key), store::TelemetryMode::Off);
  if (torn) {
    FUZZ_CHECK(!memory.has_value() && !memory.error().code().empty());
    return 0;
  }
  FUZZ_CHECK(memory.has_value());
  FUZZ_CHECK(stored_grains(**memory) == s.grains);
  auto check = (*memory)->db().query("PRAGMA integrity_check", {});
  FUZZ_CHECK(check.has_value() && !check->empty() && check->front().text(0) == "ok");
  return 0;
}
