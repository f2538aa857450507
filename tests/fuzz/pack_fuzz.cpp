// Agent pack manifests. The input is pack.json in a folder that also holds
// a blob, grain files of several kinds and a nested folder; the reader
// follows whatever the manifest names among them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pack/reader.hpp"
#include "fuzz_support.hpp"

using namespace kelno;

namespace {

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// One folder per process, made on first use and removed at exit (a crash
// leaves it to the system's temporary-file cleaning).
std::filesystem::path make_pack_dir() {
  auto d = std::filesystem::temp_directory_path() / ("kelno-fuzz-pack-" + std::to_string(getpid()));
  std::filesystem::create_directories(d / "g");
  write(d / "code.bin", "code");
  write(d / "a.json", R"({"type":"tool","tool_name":"a","content":"","executor_uri":"blob:code","created_at":1})");
  write(d / "w.json", R"({"type":"workflow","steps":["one"],"created_at":1})");
  write(d / "g" / "f.fact.json",
        R"({"type":"fact","subject":"s","relation":"r","object":"o","tags":["blob:code"],"created_at":1})");
  write(d / "bad.json", R"({"type":"fact",)");
  return d;
}

const std::filesystem::path& pack_dir();

void remove_pack_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(pack_dir(), ignored);
}

const std::filesystem::path& pack_dir() {
  static const std::filesystem::path dir = make_pack_dir();
  // Registered once the path is built, so that at exit the folder is removed
  // before the path itself is destroyed (exit runs both in reverse order of
  // registration; from inside the path's initializer the removal would come
  // after the destruction and find no name to remove).
  static const bool removed_at_exit = std::atexit(remove_pack_dir) == 0;
  (void)removed_at_exit;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto& dir = pack_dir();
  write(dir / "pack.json", fuzz::as_text(data, size));
  if (const auto pack = pack::read_pack(dir)) {
    for (std::size_t i = 1; i < pack->unread_keys.size(); ++i)
      FUZZ_CHECK(pack->unread_keys[i - 1] < pack->unread_keys[i]);
    for (const auto& [name, blob] : pack->blobs) FUZZ_CHECK(blob.address.size() == 13 + 64);
  }
  return 0;
}
