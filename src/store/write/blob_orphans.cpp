#include "store/write/blob_orphans.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/record/grain_reader.hpp"
#include "core/text/hex.hpp"
#include "store/blob/blob_file.hpp"
#include "store/blob/cas_uri.hpp"

namespace kelno::store {

std::vector<std::string> cas_hexes_of_blob(std::span<const std::uint8_t> blob) {
  auto grain = core::deserialize_blob(blob);
  if (!grain) return {};
  return cas_hexes(*grain);
}

Result<std::vector<std::string>> unreferenced_blobs(Db& db, std::vector<std::string> candidates) {
  std::ranges::sort(candidates);
  candidates.erase(std::ranges::unique(candidates).begin(), candidates.end());
  if (candidates.empty()) return candidates;
  // Every remaining grain is decoded: only grains with blobs pay for this.
  KELNO_TRY(auto rows, db.query("SELECT blob FROM grains", {}));
  std::set<std::string, std::less<>> used;
  for (const Row& row : rows) {
    auto blob = row.blob(0);
    if (!blob) continue;
    for (std::string& digest : cas_hexes_of_blob(*blob)) used.insert(std::move(digest));
  }
  std::erase_if(candidates, [&](const std::string& digest) { return used.contains(digest); });
  return candidates;
}

Result<std::uint64_t> delete_blob_rows(Db& db, std::span<const std::string> orphans) {
  std::uint64_t deleted = 0;
  for (const std::string& digest : orphans) {
    auto bytes = core::decode_hex(digest);
    if (!bytes) continue;
    KELNO_TRY(auto n, db.execute("DELETE FROM blobs WHERE hash=?1", {SqlValue{Bytes(bytes->begin(), bytes->end())}}));
    deleted += n;
  }
  return deleted;
}

std::uint64_t remove_blob_files(std::string_view dir, std::span<const std::string> orphans) {
  std::uint64_t removed = 0;
  for (const std::string& digest : orphans) {
    std::error_code ec;
    if (std::filesystem::remove(fs_blob_path(dir, digest), ec)) ++removed;
  }
  return removed;
}

}  // namespace kelno::store
