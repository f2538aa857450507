#include "store/write/row_batch.hpp"

#include <algorithm>
#include <bit>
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

Result<void> RowBatch::flush(Db& db) {
  std::vector<Params> full = std::move(full_);
  Params open = std::move(open_);
  full_.clear();
  open_.clear();
  for (Params& params : full) {
    KELNO_TRY(auto done, db.execute_hot(insert_.sql(MultiInsert::kMaxRows), std::move(params)));
    (void)done;
  }
  const std::size_t width = insert_.width();
  std::size_t rows = width == 0 ? 0 : open.size() / width;
  auto next = open.begin();
  while (rows > 0) {
    // Powers of two only, so that a table needs at most six prepared forms
    // whatever the batch sizes.
    const std::size_t n = std::bit_floor(rows);
    Params params;
    if (n == rows && next == open.begin()) {
      params = std::move(open);
    } else {
      const auto end = next + static_cast<std::ptrdiff_t>(n * width);
      params.assign(std::make_move_iterator(next), std::make_move_iterator(end));
      next = end;
    }
    rows -= n;
    KELNO_TRY(auto done, db.execute_hot(insert_.sql(n), std::move(params)));
    (void)done;
  }
  return {};
}

}  // namespace kelno::store
