/*
 * Narrows a list of blob digests to those no stored grain names, then removes the survivors either
 * as rows of the blobs table or as files. Digests travel as hex text throughout and are matched by
 * exact spelling. The row path stops at the first database error, while the file path carries on
 * past a failing file and reports the first failure.
 */
#include "store/write/blob_orphans.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/record/grain_reader.hpp"
#include "core/text/hex.hpp"
#include "store/blob/blob_file.hpp"
#include "store/blob/blob_fs.hpp"
#include "store/blob/cas_uri.hpp"

namespace kelno::store {

std::vector<std::string> cas_hexes_of_blob(std::span<const std::uint8_t> blob) {
  auto grain = core::deserialize_blob(blob);
  if (!grain) return {};
  return cas_hexes(*grain);
}

Result<std::vector<std::string>> unreferenced_blobs(Db& db, std::vector<std::string> candidates) {
  // Sorting puts equal digests side by side, which unique needs: b, a, b becomes a, b. If a
  // remaining grain names b, only a is returned.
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
    // The hash column is matched as raw bytes, so the hex is decoded first; a digest that is not
    // hex is skipped.
    auto bytes = core::decode_hex(digest);
    if (!bytes) continue;
    KELNO_TRY(auto n, db.execute("DELETE FROM blobs WHERE hash=?1", {SqlValue{Bytes(bytes->begin(), bytes->end())}}));
    deleted += n;
  }
  return deleted;
}

BlobRemoval remove_blob_files(std::string_view dir, std::span<const std::string> orphans) {
  BlobRemoval out;
  // A set, so a folder that lost several files is synced once.
  std::set<std::string> folders;
  for (const std::string& digest : orphans) {
    const std::string path = fs_blob_path(dir, digest);
    if (blob_fs().remove_file(path) != 0) {
      // Copied at once, as later library calls may overwrite errno.
      const int error = errno;
      if (error != ENOENT && out.failure.empty())
        out.failure = "remove " + path + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
      continue;
    }
    ++out.removed;
    folders.insert(path.substr(0, path.find_last_of('/')));
  }
  // A removal lives in its folder's entries until they are synced: without
  // it a power loss brings an erased grain's attachment back.
  for (const std::string& folder : folders) {
    if (auto synced = sync_dir(folder); !synced && out.failure.empty()) out.failure = synced.error().to_string();
  }
  return out;
}

}  // namespace kelno::store
