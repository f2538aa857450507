#pragma once
// A blob as its storage hands it back, wherever a memory keeps it (a file
// of the ".blobs" directory, or a row of the `blobs` table).
#include <cstdint>
#include <string_view>

#include "store/db.hpp"

namespace kelno::store {

// What a length read takes: the stored size and at most the first few bytes
// (enough to tell a sealed blob by its header), never the whole body.
struct BlobHead {
  std::uint64_t size = 0;
  Bytes prefix;
};

// STO-E001 "blob missing: {uri}".
KelnoError blob_missing(std::string_view uri);

}  // namespace kelno::store
