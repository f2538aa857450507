#pragma once
// One blob file of a memory's ".blobs" directory. The blob with digits H
// lives at <dir>/<H[0..2]>/<H[2..64]>, so no directory holds more than a
// 256th of the blobs. A blob appears under its final name only by an atomic
// rename of a complete, synced file, so a reader in any process finds the
// whole blob or none.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/blob/stored_blob.hpp"
#include "store/db.hpp"

namespace kelno::store {

// `hex` must be 64 lower-case digits (cas_hex's answer).
std::string fs_blob_path(std::string_view blobs_dir, std::string_view hex);

// Creates one directory with owner-only permissions and syncs its new entry
// into its parent; an existing directory is kept as it is. Anything else at
// the path is refused.
core::Result<void> make_private_dir(const std::string& path);

// Syncs a folder's entries (names created, renamed or removed in it).
core::Result<void> sync_dir(const std::string& dir);

// Writes the stored bytes of the blob `hex` unless something already exists
// under its name. The bytes go to a fresh, exclusively created temporary
// beside the final name, are synced, renamed into place, and the directory
// is synced; each folder it creates has its entry synced into its parent
// first. When it returns, the blob survives a power loss.
core::Result<void> write_blob_file(std::string_view blobs_dir, std::string_view hex,
                                   std::span<const std::uint8_t> stored);

// Places a whole file at `path`, replacing what is there, the way a blob
// file is placed: a fresh temporary beside it (named `path`, `mark` and
// random digits; owner-only, or `mode` when given), synced, renamed over
// `path`, the folder synced. When it returns, the file survives a power
// loss under its name; a crash before leaves the old file (or none) there,
// never a short one.
core::Result<void> replace_file_durably(const std::string& path, std::span<const std::uint8_t> bytes,
                                        std::string_view mark, std::optional<mode_t> mode);

// The whole file; any failure is "blob missing: {uri}".
core::Result<Bytes> read_blob_file(std::string_view blobs_dir, std::string_view hex, std::string_view uri);

// The file's size and at most its first `prefix` bytes.
core::Result<BlobHead> read_blob_head(std::string_view blobs_dir, std::string_view hex, std::string_view uri,
                                      std::size_t prefix);

}  // namespace kelno::store
