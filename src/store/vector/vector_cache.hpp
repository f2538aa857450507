#pragma once
// The in-memory vector matrix of a handle, kept valid exactly as the text
// posting lists are: it holds for one index state, told by the handle's
// seq and op-log allocators and the engine's count of commits made by other
// connections. When that state moves by adds and supersessions alone, the
// new grains' rows are appended and the versions they replaced stop being
// current; on anything else (a forget, vectors written in place, another
// connection's commit) the matrix is read again. Writes
// that change vectors without moving the allocators drop it themselves
// (`drop_vector_cache`).
//
// The matrix is not kept when it would pass `kMaxBytes`, nor when a stored
// row is something the statements treat specially (a NULL or malformed
// vector, rows of several widths, an address that is not 32 bytes): the
// SQL scan answers then.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "store/vector/vector_matrix.hpp"

namespace kelno::store {

class Kelno;
class ScanPool;

class VectorCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{768} << 20;
  // Threads a scan may use besides the caller's.
  static constexpr std::size_t kMaxHelpers = 3;

  VectorCache() = default;
  VectorCache(const VectorCache&) = delete;
  VectorCache& operator=(const VectorCache&) = delete;
  ~VectorCache();

  struct Stamp {
    std::int64_t next_seq = 0;
    std::int64_t next_op_seq = 0;
    std::int64_t data_version = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  std::optional<Stamp> stamp;
  // Null while the state cannot be held (see above).
  std::unique_ptr<VectorMatrix> matrix;
  // The stored vectors were past the bound at `stamp`; adds keep them so.
  bool too_large = false;
  // Whole reads of the stored vectors so far; catching up is not one. A
  // matrix's address cannot tell a caught-up matrix from one read again
  // (the allocator may hand the freed block straight back), this can.
  std::uint64_t reads = 0;
  // Started on the first scan that is large enough to split.
  std::unique_ptr<ScanPool> pool;
};

// The matrix for the handle's current index state, read or caught up as
// needed; null when the SQL scan must answer. A failing read leaves no
// matrix behind and answers null: the statements then report the error.
VectorMatrix* synced_vector_matrix(Kelno& store);

// The helper threads for a scan of that matrix; null for a small one.
ScanPool* vector_scan_pool(Kelno& store, const VectorMatrix& matrix);
// The handle's one pool of helper threads, started on first use: one fewer
// than the cores the process may use, at most kMaxHelpers (fewer when the
// process lets it start fewer); null on a single core, or when not one
// thread could be started. Shared by every split the handle makes; a split asked for while the
// pool runs another (text legs beside a vector scan) shares its threads.
ScanPool* handle_scan_pool(Kelno& store);

void drop_vector_cache(Kelno& store);

}  // namespace kelno::store
