#pragma once
// Finding the leaf pages of an index b-tree that a batch of seeks will land
// on, by reading the file's interior pages ourselves, so that the kernel
// can be asked for all of those leaves at once.
//
// A batch of seeks through the engine reads one leaf at a time: when the
// leaves are not in the page cache, each waits for the disk in turn. The
// disk answers many requests side by side far faster than one after
// another, so the leaves are asked for ahead (nothing waits for them), and
// the engine's own seeks then find them in the page cache.
//
// This is only a hint to the kernel: whatever the pages read here hold
// (a page the log has since replaced, one a writer is changing), the
// engine's own reads decide every answer. A page that is not as an index
// page would be ends the walk, and nothing more is asked for.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelno::store {

// At most this many leading integer columns of an index entry are compared.
constexpr std::size_t kMaxReadAheadColumns = 4;

// The entries whose first `columns` columns (see IndexTree) lie between
// `low` and `high`, both included, in the index's order.
struct IndexKeyRange {
  std::array<std::int64_t, kMaxReadAheadColumns> low{};
  std::array<std::int64_t, kMaxReadAheadColumns> high{};
};

// Where an index's pages come from.
class IndexPages {
 public:
  virtual ~IndexPages() = default;
  // Page `number` (from 1), whole, into `into`; false when it cannot be read.
  virtual bool read(std::uint32_t number, std::span<unsigned char> into) = 0;
  // Asks for these pages (ascending, distinct) to be read ahead, without
  // waiting for them.
  virtual void ask_ahead(std::span<const std::uint32_t> numbers) = 0;
};

struct IndexTree {
  std::uint32_t root = 0;
  std::uint32_t page_count = 0;
  std::size_t page_size = 0;
  // The page size less the bytes reserved at every page's end.
  std::size_t usable_size = 0;
  // The leading columns compared, at most kMaxReadAheadColumns.
  std::size_t columns = 0;
};

// The leaf pages (ascending) that may hold an entry in one of `ranges`
// (ascending, not overlapping), found by descending from the root. Each
// level's pages below the first are asked ahead before they are read, so
// a cold level costs about one wait, not one a page; the leaves are only
// found, not asked for. None when a page read is not as the index's own
// would be, or the tree is deeper than any this engine writes.
std::optional<std::vector<std::uint32_t>> index_leaves(IndexPages& pages, const IndexTree& tree,
                                                       std::span<const IndexKeyRange> ranges);

}  // namespace kelno::store
