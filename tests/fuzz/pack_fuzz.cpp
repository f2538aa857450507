// Agent pack manifests. The input is pack.json in a folder that also holds
// a blob, grain files of several kinds and a nested folder; the reader
// follows whatever the manifest names among them, and a pack that reads is
// taken through an install's dry run (the plan) on a scratch memory. The plan
// of each kept input is written down.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "pack/install.hpp"
#include "pack/reader.hpp"
#include "pack/report.hpp"
#include "store/open.hpp"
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

// A memory for the install plans, made in the pack folder. A dry run
// writes nothing, so one serves every input. It is never closed: its
// teardown would reach statics of the library already gone at exit.
cal::KelnoFacade& facade() {
  static const auto* made = [] {
    auto opened = store::open_internal((pack_dir() / "memory.db").string(), std::nullopt, store::TelemetryMode::Off);
    FUZZ_CHECK(opened.has_value());
    return new std::shared_ptr<cal::KelnoFacade>(
        cal::KelnoFacade::with_session(std::move(*opened), std::nullopt, std::nullopt));
  }();
  return **made;
}

std::int64_t grain_count() {
  const auto rows = facade().with_store(
      [](store::Kelno& s) { return s.db().query("SELECT COUNT(*) FROM grains", {}); });
  FUZZ_CHECK(rows.has_value());
  return rows->front().integer(0).value_or(-1);
}

// The install plan, through every check an install makes before it writes.
// A plan the dry run gives is the one validation gives (the same addresses
// when the pack names its namespace; without one, an install gives its
// grains the memory's), leaves the memory as it was, and names a plan
// address the install then accepts as the expected one.
void check_plan(const std::filesystem::path& dir, bool names_namespace) {
  const std::int64_t before = grain_count();
  pack::InstallOptions options;
  options.dry_run = true;
  const auto planned = pack::install_pack(facade(), dir, options);
  FUZZ_CHECK(grain_count() == before);
  if (!planned) {
    FUZZ_CHECK(planned.error().code().starts_with("PCK-E") || planned.error().code().starts_with("AUT-E"));
    fuzz::answer("plan refused " + std::string(planned.error().code()));
    return;
  }
  std::string plan = "plan";
  for (const auto& row : planned->report.grains) plan += " " + row.file + ":" + row.grain_type + ":" + row.hash;
  fuzz::answer(plan);
  const auto validated = pack::validate_pack(dir);
  FUZZ_CHECK(validated.has_value());
  const auto& rows = planned->report.grains;
  FUZZ_CHECK(rows.size() == validated->grains.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    FUZZ_CHECK(rows[i].file == validated->grains[i].file && rows[i].grain_type == validated->grains[i].grain_type);
    if (names_namespace) FUZZ_CHECK(rows[i].hash == validated->grains[i].hash);
    FUZZ_CHECK(rows[i].hash.size() == 64);
  }
  for (const auto& row : rows) {
    if (row.grain_type != "workflow") continue;
    options.expected_hash = row.hash;
    FUZZ_CHECK(pack::install_pack(facade(), dir, options).has_value());
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 8192) return 0;
  const auto& dir = pack_dir();
  write(dir / "pack.json", fuzz::as_text(data, size));
  const auto pack = pack::read_pack(dir);
  if (!pack) {
    // The folder's name holds the process id: the answer names it "<pack>".
    std::string why = pack.error();
    for (std::size_t at; (at = why.find(dir.string())) != std::string::npos;) why.replace(at, dir.string().size(), "<pack>");
    fuzz::answer("unreadable: " + why);
  }
  if (pack) {
    for (std::size_t i = 1; i < pack->unread_keys.size(); ++i)
      FUZZ_CHECK(pack->unread_keys[i - 1] < pack->unread_keys[i]);
    for (const auto& [name, blob] : pack->blobs) FUZZ_CHECK(blob.address.size() == 13 + 64);
    check_plan(dir, pack->namespace_.has_value());
  }
  return 0;
}
