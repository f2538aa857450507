#include "store/vector/vector_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/usable_cores.hpp"
#include "store/kelno.hpp"
#include "store/vector/scan_pool.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kDataVersion = "PRAGMA data_version";
// Op-log entries of a range: others than adds and supersessions, and
// supersessions.
constexpr std::string_view kOpCounts =
    "SELECT COALESCE(SUM(op IS NULL OR op NOT IN (?3, ?4)), 0), COALESCE(SUM(op = ?4), 0) FROM oplog "
    "WHERE op_seq >= ?1 AND op_seq < ?2";
// The grains that new versions of a seq range replaced.
constexpr std::string_view kReplaced =
    "SELECT g.seq FROM grains n JOIN grains g ON g.hash = n.supersedes "
    "WHERE n.seq >= ?1 AND n.seq < ?2 AND n.supersedes IS NOT NULL";
// The width of one stored vector, and the row count (a scan of the whole
// table, run only when the seq counter cannot bound it), to refuse a matrix
// past the bound before reading any of it.
constexpr std::string_view kWidth = "SELECT length(vec) FROM embeddings LIMIT 1";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM embeddings";
// One slice of rows, seq-ascending, joined as the vector statements join.
constexpr std::string_view kRows =
    "SELECT e.seq, e.vec, g.hash, g.ns, g.s, g.p, g.svt IS NULL FROM embeddings e JOIN grains g ON g.seq = e.seq "
    "WHERE e.seq >= ?1 AND e.seq < ?2 ORDER BY e.seq LIMIT ?3";
constexpr std::int64_t kSlice = 2048;
// Past this many new seqs the matrix is read again rather than caught up.
constexpr std::int64_t kMaxCatchUpSeqs = 65536;

std::optional<VectorCache::Stamp> current_stamp(Kelno& store) {
  auto rows = store.db().query_hot(kDataVersion, {});
  if (!rows || rows->empty()) return std::nullopt;
  auto version = rows->front().integer(0);
  if (!version) return std::nullopt;
  return VectorCache::Stamp{store.counters().next_seq, store.counters().next_op_seq, *version};
}

std::optional<std::int64_t> opt_int(const Row& row, std::size_t i) {
  if (row.is_null(i)) return std::nullopt;
  return row.integer(i);
}

enum class Read { Ok, Unusable, Failed };

std::optional<std::size_t> declared_width(Kelno& store) {
  if (const auto& declared = store.declared_embedding()) return declared->dim;
  return std::nullopt;
}

// Appends the rows with from <= seq < to. Unusable: a row the statements
// treat specially, or the bound passed. With a declared width, vectors of
// another width are left out, as the statements leave them out.
Read append_rows(Db& db, VectorMatrix*& matrix, std::unique_ptr<VectorMatrix>& owned, std::int64_t from,
                 std::int64_t to, std::optional<std::size_t> width) {
  std::int64_t at = from;
  for (;;) {
    auto rows = db.query_hot(kRows, {at, to, kSlice});
    if (!rows) return Read::Failed;
    for (const Row& row : *rows) {
      if (row.size() < 7) return Read::Unusable;
      auto seq = row.integer(0);
      auto ns = row.integer(3);
      auto current = row.integer(6);
      const auto* vec = row.values.size() > 1 ? std::get_if<Bytes>(&row.values[1]) : nullptr;
      const auto* hash = std::get_if<Bytes>(&row.values[2]);
      if (!seq || !ns || !current || vec == nullptr || hash == nullptr || hash->size() != 32) return Read::Unusable;
      if (vec->empty() || vec->size() % sizeof(float) != 0) return Read::Unusable;
      const std::size_t dim = vec->size() / sizeof(float);
      at = *seq + 1;
      if (width && dim != *width) continue;
      if (!owned) owned = std::make_unique<VectorMatrix>(dim);
      if (owned->dim() != dim) return Read::Unusable;
      if ((owned->rows() + 1) * VectorMatrix::row_bytes(dim) > VectorCache::kMaxBytes) return Read::Unusable;
      std::vector<float> values(dim);
      std::memcpy(values.data(), vec->data(), vec->size());
      VectorMatrix::HashBytes h;
      std::memcpy(h.data(), hash->data(), 32);
      owned->append(*seq, values, h, *ns, opt_int(row, 4), opt_int(row, 5), *current != 0);
    }
    if (rows->size() < static_cast<std::size_t>(kSlice)) break;
  }
  if (!owned && width) owned = std::make_unique<VectorMatrix>(*width);
  matrix = owned.get();
  return Read::Ok;
}

// How the state moved from `from` to `to`: none when by something other
// than adds and supersessions (or too far); otherwise the number of
// supersessions among them.
std::optional<std::int64_t> supersessions_since(Db& db, const VectorCache::Stamp& from,
                                                const VectorCache::Stamp& to) {
  if (from.data_version != to.data_version || to.next_seq < from.next_seq || to.next_op_seq < from.next_op_seq ||
      to.next_seq - from.next_seq > kMaxCatchUpSeqs) {
    return std::nullopt;
  }
  auto ops = db.query_hot(kOpCounts, {from.next_op_seq, to.next_op_seq, kOpAdd, kOpSupersede});
  if (!ops || ops->empty() || ops->front().integer(0) != std::optional<std::int64_t>{0}) return std::nullopt;
  return ops->front().integer(1);
}

// Takes the versions that the new grains replaced out of the current rows.
// False when their count is not the number of supersessions logged (some
// other road changed liveness): the matrix is read again then.
bool mark_replaced(Db& db, VectorMatrix& matrix, std::int64_t from, std::int64_t to, std::int64_t supersessions) {
  if (supersessions == 0) return true;
  auto rows = db.query_hot(kReplaced, {from, to});
  if (!rows || static_cast<std::int64_t>(rows->size()) != supersessions) return false;
  for (const Row& row : *rows) {
    if (auto seq = row.integer(0)) matrix.mark_superseded(*seq);
  }
  return true;
}

}  // namespace

VectorCache::~VectorCache() = default;

VectorMatrix* synced_vector_matrix(Kelno& store) {
  auto stamp = current_stamp(store);
  if (!stamp) return nullptr;
  auto& slot = store.vector_cache();
  if (!slot) slot = std::make_shared<VectorCache>();
  VectorCache& cache = *slot;
  if (cache.stamp == stamp) return cache.matrix.get();

  Db& db = store.db();
  VectorMatrix* matrix = nullptr;
  const bool held = cache.stamp && (cache.matrix || cache.too_large);
  const auto supersessions = held ? supersessions_since(db, *cache.stamp, *stamp) : std::nullopt;
  if (supersessions && cache.too_large) {
    // Adds only grow stored vectors that were already past the bound.
    cache.stamp = stamp;
    return nullptr;
  }
  if (supersessions) {
    const std::int64_t from = std::max(cache.stamp->next_seq, cache.matrix->last_seq().value_or(0) + 1);
    Read read = append_rows(db, matrix, cache.matrix, from, stamp->next_seq, declared_width(store));
    if (read == Read::Ok && !mark_replaced(db, *cache.matrix, cache.stamp->next_seq, stamp->next_seq, *supersessions)) {
      read = Read::Failed;
    }
    if (read == Read::Ok) {
      cache.stamp = stamp;
      return matrix;
    }
    cache.matrix.reset();
    cache.stamp.reset();
    if (read == Read::Failed) return nullptr;
    cache.stamp = stamp;
    return nullptr;
  }

  cache.matrix.reset();
  cache.stamp.reset();
  cache.too_large = false;
  auto width = db.query_hot(kWidth, {});
  if (!width) return nullptr;
  if (width->empty()) {
    cache.stamp = stamp;
    return nullptr;
  }
  const auto floats = declared_width(store).value_or(
      static_cast<std::size_t>(std::max<std::int64_t>(width->front().integer(0).value_or(0), 0)) / sizeof(float));
  const std::size_t most = VectorCache::kMaxBytes / VectorMatrix::row_bytes(floats);
  if (static_cast<std::size_t>(std::max<std::int64_t>(stamp->next_seq, 0)) > most) {
    auto count = db.query_hot(kCount, {});
    if (!count || count->empty()) return nullptr;
    if (static_cast<std::size_t>(count->front().integer(0).value_or(0)) > most) {
      cache.too_large = true;
      cache.stamp = stamp;
      return nullptr;
    }
  }
  std::unique_ptr<VectorMatrix> owned;
  ++cache.reads;
  const Read read = append_rows(db, matrix, owned, 0, std::numeric_limits<std::int64_t>::max(), declared_width(store));
  if (read == Read::Failed) return nullptr;
  cache.stamp = stamp;
  if (read == Read::Ok) cache.matrix = std::move(owned);
  return cache.matrix.get();
}

ScanPool* vector_scan_pool(Kelno& store, const VectorMatrix& matrix) {
  if (matrix.rows() * matrix.dim() < VectorMatrix::kParallelFloats) return nullptr;
  if (!store.vector_cache()) return nullptr;
  return handle_scan_pool(store);
}

ScanPool* handle_scan_pool(Kelno& store) {
  auto& slot = store.vector_cache();
  if (!slot) slot = std::make_shared<VectorCache>();
  if (!slot->pool) {
    const std::size_t helpers = core::helper_threads(core::usable_cores(), VectorCache::kMaxHelpers);
    if (helpers == 0) return nullptr;
    slot->pool = std::make_unique<ScanPool>(helpers, store.start_thread());
  }
  // A process that let the pool start no thread leaves the splits serial.
  return slot->pool->threads() == 0 ? nullptr : slot->pool.get();
}

void drop_vector_cache(Kelno& store) {
  if (auto& slot = store.vector_cache()) {
    slot->matrix.reset();
    slot->stamp.reset();
  }
}

}  // namespace kelno::store
