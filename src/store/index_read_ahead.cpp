#include "store/index_read_ahead.hpp"

#include <algorithm>

namespace kelno::store {

namespace {

constexpr std::uint8_t kInteriorIndexPage = 2;
constexpr std::uint8_t kLeafIndexPage = 10;
// Far deeper than a tree of any size this engine holds: a walk that gets
// there is reading something else.
constexpr std::size_t kMaxDepth = 16;
// The upper pages one walk may read: a point range meets at most two
// children a level, so an index of this engine's depth needs a few reads a
// range; a file whose pages point back at each other is given up on after
// a few thousand reads rather than read over and over.
constexpr std::size_t kReadsPerRange = 16;
constexpr std::size_t kReadsAtLeast = 256;

// A varint of the file format at `p` (before `end`): its bytes, 0 when it
// runs past `end`.
std::size_t read_varint(const unsigned char* p, const unsigned char* end, std::uint64_t& out) {
  out = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    if (p + i >= end) return 0;
    if (i == 8) {
      out = (out << 8) | p[i];
      return 9;
    }
    out = (out << 7) | (p[i] & 0x7fU);
    if ((p[i] & 0x80U) == 0) return i + 1;
  }
  return 0;
}

std::uint32_t big_endian(const unsigned char* p, std::size_t bytes) {
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < bytes; ++i) out = (out << 8) | p[i];
  return out;
}

// One stored column as the index sorts it: NULL before every number, text
// and blobs after.
struct SortValue {
  int rank = 0;
  std::int64_t number = 0;
};
using CellKey = std::array<SortValue, kMaxReadAheadColumns>;

// The leading `columns` columns of the record at `p` (`size` bytes); none
// for a real number (never in the engine's integer indexes) or a record
// that runs past its bytes.
std::optional<CellKey> record_key(const unsigned char* p, std::size_t size, std::size_t columns) {
  const unsigned char* end = p + size;
  std::uint64_t header = 0;
  const std::size_t n = read_varint(p, end, header);
  if (n == 0 || header < n || header > size) return std::nullopt;
  const unsigned char* types = p + n;
  const unsigned char* types_end = p + header;
  const unsigned char* body = p + header;
  CellKey key{};
  for (std::size_t c = 0; c < columns; ++c) {
    std::uint64_t type = 0;
    const std::size_t m = read_varint(types, types_end, type);
    if (m == 0) return std::nullopt;
    types += m;
    if (type == 0) {
      key[c] = {0, 0};
    } else if (type <= 6) {
      static constexpr std::array<std::size_t, 7> kWidth{0, 1, 2, 3, 4, 6, 8};
      const std::size_t width = kWidth[type];
      if (body + width > end) return std::nullopt;
      // Sign-extended from the first byte.
      std::int64_t v = (body[0] & 0x80U) != 0 ? -1 : 0;
      for (std::size_t i = 0; i < width; ++i) v = static_cast<std::int64_t>((static_cast<std::uint64_t>(v) << 8) | body[i]);
      key[c] = {1, v};
      body += width;
    } else if (type == 8 || type == 9) {
      key[c] = {1, type == 8 ? 0 : 1};
    } else if (type >= 12) {
      // Text and blobs sort after every number: the columns after it
      // never decide a comparison with an integer key.
      for (std::size_t rest = c; rest < columns; ++rest) key[rest] = {2, 0};
      return key;
    } else {
      return std::nullopt;
    }
  }
  return key;
}

int compare(const CellKey& cell, const std::array<std::int64_t, kMaxReadAheadColumns>& key, std::size_t columns) {
  for (std::size_t c = 0; c < columns; ++c) {
    if (cell[c].rank != 1) return cell[c].rank < 1 ? -1 : 1;
    if (cell[c].number != key[c]) return cell[c].number < key[c] ? -1 : 1;
  }
  return 0;
}

struct Interior {
  std::vector<CellKey> keys;
  // One more than the keys: the last is the page's right-most child.
  std::vector<std::uint32_t> children;
};

enum class PageKind { Interior, Leaf, Other };

// The payload bytes an index cell keeps on its own page, the rest being
// on overflow pages.
std::size_t local_payload(std::uint64_t payload, std::size_t usable) {
  const std::size_t most = (usable - 12) * 64 / 255 - 23;
  if (payload <= most) return static_cast<std::size_t>(payload);
  const std::size_t least = (usable - 12) * 32 / 255 - 23;
  const std::size_t local = least + static_cast<std::size_t>((payload - least) % (usable - 4));
  return local <= most ? local : least;
}

// What page `number` is; an interior page's keys and children in `out`.
PageKind parse_page(std::span<const unsigned char> page, std::uint32_t number, const IndexTree& tree, Interior& out) {
  const std::size_t usable = tree.usable_size;
  // The first page is the schema table's, behind the file's header: never
  // an index's.
  if (number == 1) return PageKind::Other;
  const unsigned char* p = page.data();
  if (p[0] == kLeafIndexPage) return PageKind::Leaf;
  if (p[0] != kInteriorIndexPage) return PageKind::Other;
  const std::size_t cells = big_endian(p + 3, 2);
  if (12 + 2 * cells > usable) return PageKind::Other;
  out.keys.clear();
  out.children.clear();
  for (std::size_t i = 0; i < cells; ++i) {
    const std::size_t at = big_endian(p + 12 + 2 * i, 2);
    if (at + 4 >= usable) return PageKind::Other;
    std::uint64_t payload = 0;
    const std::size_t n = read_varint(p + at + 4, p + usable, payload);
    if (n == 0) return PageKind::Other;
    const std::size_t local = local_payload(payload, usable);
    if (at + 4 + n + local > usable) return PageKind::Other;
    auto key = record_key(p + at + 4 + n, local, tree.columns);
    if (!key) return PageKind::Other;
    out.children.push_back(big_endian(p + at, 4));
    out.keys.push_back(*key);
  }
  out.children.push_back(big_endian(p + 8, 4));
  for (std::uint32_t child : out.children) {
    if (child == 0 || child > tree.page_count) return PageKind::Other;
  }
  return PageKind::Interior;
}

// A page to read and the ranges (`first` to `last` of the walk's) that
// may have entries under it.
struct Node {
  std::uint32_t page = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

// The children of `node` under which each of its ranges may have entries,
// appended to `next`. A child holds the entries between the keys either
// side of it, so a range reaches from the first child whose key is not
// below its low end to the first whose key is above its high end.
void add_children(const Node& node, const Interior& page, std::span<const IndexKeyRange> ranges, std::size_t columns,
                  std::vector<Node>& next) {
  const auto& keys = page.keys;
  for (std::size_t r = node.first; r <= node.last; ++r) {
    const auto from = std::partition_point(keys.begin(), keys.end(),
                                           [&](const CellKey& k) { return compare(k, ranges[r].low, columns) < 0; });
    const auto to = std::partition_point(from, keys.end(),
                                         [&](const CellKey& k) { return compare(k, ranges[r].high, columns) <= 0; });
    for (auto i = static_cast<std::size_t>(from - keys.begin()); i <= static_cast<std::size_t>(to - keys.begin()); ++i) {
      const std::uint32_t child = page.children[i];
      // Ranges ascend, so a child two ranges share is the last one added.
      if (!next.empty() && next.back().page == child && next.back().last + 1 == r) {
        next.back().last = r;
      } else {
        next.push_back({child, r, r});
      }
    }
  }
}

std::vector<std::uint32_t> pages_of(std::span<const Node> nodes) {
  std::vector<std::uint32_t> out;
  out.reserve(nodes.size());
  for (const Node& n : nodes) out.push_back(n.page);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> index_leaves(IndexPages& pages, const IndexTree& tree,
                                                       std::span<const IndexKeyRange> ranges) {
  if (ranges.empty() || tree.columns == 0 || tree.columns > kMaxReadAheadColumns || tree.root == 0 ||
      tree.root > tree.page_count || tree.usable_size < 480 || tree.usable_size > tree.page_size) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(tree.page_size);
  std::vector<Node> level{{tree.root, 0, ranges.size() - 1}};
  std::vector<Node> next;
  Interior page;
  const std::size_t may_read = kReadsAtLeast + kReadsPerRange * ranges.size();
  std::size_t read = 0;
  for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
    next.clear();
    // Checked before the level's pages are asked ahead as well as read.
    read += level.size();
    if (read > may_read) return std::nullopt;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (!pages.read(level[i].page, buffer)) return std::nullopt;
      const PageKind kind = parse_page(buffer, level[i].page, tree, page);
      // Every leaf is at the same depth: the first page of a level tells
      // what all of them are.
      if (i == 0 && kind == PageKind::Leaf) return pages_of(level);
      if (kind != PageKind::Interior) return std::nullopt;
      if (i == 0 && level.size() > 1) {
        const auto rest = pages_of(std::span<const Node>(level).subspan(1));
        pages.ask_ahead(rest);
      }
      add_children(level[i], page, ranges, tree.columns, next);
      if (next.size() > tree.page_count) return std::nullopt;
    }
    level.swap(next);
  }
  return std::nullopt;
}

}  // namespace kelno::store
