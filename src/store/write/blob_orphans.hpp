#pragma once
// Content-addressed blobs that an erasure leaves without a user. A grain's
// blobs are the "cas://sha256:<64 hex>" URIs of its content_refs. The check
// runs inside the erasure's transaction, against every grain still stored,
// so a blob another grain references is never reclaimed.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

// Digests of a stored grain blob; none when it does not decode.
std::vector<std::string> cas_hexes_of_blob(std::span<const std::uint8_t> blob);

// The candidates (sorted, unique) that no remaining grain references.
Result<std::vector<std::string>> unreferenced_blobs(Db& db, std::vector<std::string> candidates);

// On a memory without a blob directory: deletes the blob rows of the
// orphans inside the open transaction; the number of rows deleted.
Result<std::uint64_t> delete_blob_rows(Db& db, std::span<const std::string> orphans);


// What the removal of orphaned blob files did: how many it removed (a file
// already gone is not counted and is no failure), and the first failure,
// empty when there was none.
struct BlobRemoval {
  std::uint64_t removed = 0;
  std::string failure;
};

// After the commit: removes the orphans' files and syncs their folders, so
// that the removal survives a power loss once this returns without failure.
BlobRemoval remove_blob_files(std::string_view dir, std::span<const std::string> orphans);

}  // namespace kelno::store
