#include "store/write/row_batch.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <set>

namespace kelno::store {

MultiInsert::MultiInsert(std::string_view head, std::string_view row)
    : width_(static_cast<std::size_t>(std::count(row.begin(), row.end(), '?'))), head_(head), row_(row) {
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

// The statements for `rows` (whole rows of `insert`, in order): full
// statements of kMaxRows rows, then power-of-two ones, so that a table needs
// at most six prepared forms whatever the batch sizes.
void statements_for(const MultiInsert& insert, Params rows, std::vector<HotStatement>& out) {
  const std::size_t width = insert.width();
  std::size_t left = width == 0 ? 0 : rows.size() / width;
  auto next = rows.begin();
  while (left > 0) {
    const std::size_t n = std::min(std::bit_floor(left), MultiInsert::kMaxRows);
    Params params;
    if (n == left && next == rows.begin()) {
      params = std::move(rows);
    } else {
      const auto end = next + static_cast<std::ptrdiff_t>(n * width);
      params.assign(std::make_move_iterator(next), std::make_move_iterator(end));
      next = end;
    }
    left -= n;
    out.push_back({insert.sql(n), std::move(params)});
  }
}

Result<void> run_statements(Db& db, std::vector<HotStatement> statements) { return db.execute_hot_all(statements); }

}  // namespace

std::vector<Params> RowBatch::segments_without_repeated_keys() {
  const std::size_t width = insert_.width();
  Params all = std::move(values_);
  values_.clear();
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

namespace {

// Either batch: its rows as one run when the backend takes them, else as
// its statements.
template <class Batch>
Result<void> flush_batch(Batch& batch, Db& db) {
  KELNO_TRY(bool taken, batch.offer(db));
  if (taken) return {};
  std::vector<HotStatement> statements;
  batch.take(statements);
  return run_statements(db, std::move(statements));
}

}  // namespace

Result<bool> RowBatch::offer(Db& db) {
  const std::size_t width = insert_.width();
  if (width == 0 || values_.size() < kMinRunRows * width) return false;
  KELNO_TRY(bool taken, db.insert_rows({insert_.head(), insert_.row(), width, values_, {}}));
  if (taken) values_.clear();
  return taken;
}

Result<void> RowBatch::flush(Db& db) { return flush_batch(*this, db); }

void RowBatch::take(std::vector<HotStatement>& out) {
  if (key_width_ > 0 && insert_.width() > 0) {
    for (Params& segment : segments_without_repeated_keys()) statements_for(insert_, std::move(segment), out);
    return;
  }
  Params rows = std::move(values_);
  values_.clear();
  statements_for(insert_, std::move(rows), out);
}

Result<bool> IntRowBatch::offer(Db& db) {
  const std::size_t width = insert_.width();
  if (width == 0 || values_.size() < kMinRunRows * width) return false;
  KELNO_TRY(bool taken, db.insert_rows({insert_.head(), insert_.row(), width, {}, values_}));
  if (taken) values_.clear();
  return taken;
}

Result<void> IntRowBatch::flush(Db& db) { return flush_batch(*this, db); }

void IntRowBatch::take(std::vector<HotStatement>& out) {
  Params rows(values_.begin(), values_.end());
  values_.clear();
  statements_for(insert_, std::move(rows), out);
}

}  // namespace kelno::store
