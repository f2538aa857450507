#include "store/write/row_batch.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <set>

namespace kelno::store {

MultiInsert::MultiInsert(std::string_view head, std::string_view row)
    : width_(static_cast<std::size_t>(std::count(row.begin(), row.end(), '?'))) {
  std::string text(head);
  std::size_t next = 1;
  for (std::size_t n = 1; n <= kMaxRows; ++n) {
    if (n > 1) text += ',';
    for (char c : row) {
      text += c;
      if (c == '?') text += std::to_string(next++);
    }
    texts_[n] = text;
  }
}

namespace {

// Orders keys of values; NULLs compare equal to each other, which is how a
// conflict key would meet them (the store's keys are never NULL).
struct KeyLess {
  static int cmp(const SqlValue& a, const SqlValue& b) {
    if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
    return std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            return 0;
          } else {
            const T& y = std::get<T>(b);
            return x < y ? -1 : (y < x ? 1 : 0);
          }
        },
        a);
  }
};

}  // namespace

std::vector<Params> RowBatch::segments_without_repeated_keys() {
  const std::size_t width = insert_.width();
  Params all;
  for (Params& p : full_) std::move(p.begin(), p.end(), std::back_inserter(all));
  std::move(open_.begin(), open_.end(), std::back_inserter(all));
  full_.clear();
  open_.clear();
  // First where the segments start: the keys of the current one are held
  // as the offsets of their rows in `all` and compared in place, so no key
  // is copied. The rows move only after every comparison.
  const auto key_less = [&](std::size_t a, std::size_t b) {
    for (std::size_t i = 0; i < key_width_; ++i)
      if (int c = KeyLess::cmp(all[a + i], all[b + i]); c != 0) return c < 0;
    return false;
  };
  std::set<std::size_t, decltype(key_less)> keys(key_less);
  std::vector<std::size_t> starts{0};
  const std::size_t used = all.size() - all.size() % width;
  for (std::size_t at = 0; at < used; at += width) {
    if (!keys.insert(at).second) {
      // A key met again starts a new segment; statements never span two.
      starts.push_back(at);
      keys.clear();
      keys.insert(at);
    }
  }
  std::vector<Params> segments;
  segments.reserve(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : used;
    segments.emplace_back(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(starts[k])),
                          std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return segments;
}

Result<void> RowBatch::flush(Db& db) {
  std::vector<HotStatement> statements;
  take(statements);
  return db.execute_hot_all(statements);
}

void RowBatch::take(std::vector<HotStatement>& out) {
  if (key_width_ > 0 && insert_.width() > 0) {
    for (Params& segment : segments_without_repeated_keys()) statements_for({}, std::move(segment), out);
    return;
  }
  std::vector<Params> full = std::move(full_);
  Params open = std::move(open_);
  full_.clear();
  open_.clear();
  statements_for(std::move(full), std::move(open), out);
}

void RowBatch::statements_for(std::vector<Params> full, Params open, std::vector<HotStatement>& out) const {
  for (Params& params : full) out.push_back({insert_.sql(MultiInsert::kMaxRows), std::move(params)});
  const std::size_t width = insert_.width();
  std::size_t rows = width == 0 ? 0 : open.size() / width;
  auto next = open.begin();
  while (rows > 0) {
    // Powers of two only, so that a table needs at most six prepared forms
    // whatever the batch sizes.
    const std::size_t n = std::min(std::bit_floor(rows), MultiInsert::kMaxRows);
    Params params;
    if (n == rows && next == open.begin()) {
      params = std::move(open);
    } else {
      const auto end = next + static_cast<std::ptrdiff_t>(n * width);
      params.assign(std::make_move_iterator(next), std::make_move_iterator(end));
      next = end;
    }
    rows -= n;
    out.push_back({insert_.sql(n), std::move(params)});
  }
}

}  // namespace kelno::store
