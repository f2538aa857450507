#include "store/write/blob_orphans.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/record/grain_reader.hpp"
#include "core/text/hex.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kCasPrefix = "cas://sha256:";

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::vector<std::string> cas_hexes(const core::DeserializedGrain& grain) {
  std::vector<std::string> out;
  const nlohmann::json* refs = grain.find("content_refs");
  if (refs == nullptr || !refs->is_array()) return out;
  for (const nlohmann::json& ref : *refs) {
    if (!ref.is_object()) continue;
    auto uri = ref.find("uri");
    if (uri == ref.end() || !uri->is_string()) continue;
    const std::string& text = uri->get_ref<const std::string&>();
    if (!text.starts_with(kCasPrefix)) continue;
    const std::string_view digest = std::string_view(text).substr(kCasPrefix.size());
    if (is_lower_hex_digest(digest)) out.emplace_back(digest);
  }
  return out;
}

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

std::string blob_file_path(std::string_view dir, std::string_view digest) {
  std::string out(dir);
  out += '/';
  out.append(digest.substr(0, 2));
  out += '/';
  out.append(digest.substr(2));
  return out;
}

std::uint64_t remove_blob_files(std::string_view dir, std::span<const std::string> orphans) {
  std::uint64_t removed = 0;
  for (const std::string& digest : orphans) {
    std::error_code ec;
    if (std::filesystem::remove(blob_file_path(dir, digest), ec)) ++removed;
  }
  return removed;
}

}  // namespace kelno::store
