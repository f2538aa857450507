#pragma once
// Writing a bundle: every op-log entry after a cursor, with the blobs of
// the grains they name, and the replicated meta rows as they are now. An
// increment whose records name a run without carrying its manifest link
// carries the link too, ahead of them, as the entry that stored it (counted
// in `ops`; the cursor stays the last entry after `since`).
#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

struct BundleWritten {
  std::int64_t ops = 0;     // records written
  std::int64_t bytes = 0;   // the file's size, 0 when it cannot be read
  std::int64_t cursor = 0;  // op_seq of the last record, or `since`
};

// The file is written beside `path` and renamed over it, so a failed write
// never leaves a cut bundle where a reader would take it for a whole one.
// Only reads the memory: a read-only handle writes bundles too.
// Writes a whole bundle file the same way; returns the size the file system
// reports for it afterwards, 0 when that cannot be read. `owner_only`: the
// file keeps mode 0600 (a sealed memory's bundle), else it gets the mode
// the umask gives a new file.
core::Result<std::int64_t> write_bundle_file(std::string_view path, const Bytes& bytes, bool owner_only);

core::Result<BundleWritten> bundle_since(Kelno& store, std::int64_t since, std::string_view path);

}  // namespace kelno::store
