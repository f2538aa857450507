#include "store/write/row_batch.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <iterator>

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

void RowBatch::add(std::initializer_list<SqlValue> row) {
  assert(row.size() == insert_.width());
  values_.insert(values_.end(), row.begin(), row.end());
}

Result<void> RowBatch::flush(Db& db) {
  const std::size_t width = insert_.width();
  std::size_t rows = width == 0 ? 0 : values_.size() / width;
  auto next = values_.begin();
  while (rows > 0) {
    // Powers of two only, so that a table needs at most six prepared forms
    // whatever the batch sizes.
    const std::size_t n = std::bit_floor(std::min(rows, MultiInsert::kMaxRows));
    const auto end = next + static_cast<std::ptrdiff_t>(n * width);
    Params params(std::make_move_iterator(next), std::make_move_iterator(end));
    next = end;
    rows -= n;
    if (auto r = db.execute_hot(insert_.sql(n), std::move(params)); !r) {
      values_.clear();
      return std::unexpected(std::move(r).error());
    }
  }
  values_.clear();
  return {};
}

}  // namespace kelno::store
