#pragma once
// Rows of one table gathered in memory and written several per statement.
//
// A write adds a handful of rows to each of a dozen tables per grain; run as
// one statement each, the statement overhead (binding, cursor setup, the
// statement's own bookkeeping) costs more than the rows. A RowBatch keeps the
// rows in the order they were added and writes them in that order: handed to
// the backend whole as one run where it takes runs (`Db::insert_rows`), and
// otherwise with multi-row inserts. Either way the table ends up exactly as
// one insert per row would leave it, implicit rowids included.
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/db.hpp"

namespace kelno::store {

// The texts of one multi-row insert: for n from 1 to kMaxRows (a power of
// two), `head` followed by n copies of the row form, each '?' of the row
// numbered in turn (?1, ?2, … across the rows). Built once per table and
// kept for the life of the process, so the texts serve as hot-statement keys.
class MultiInsert {
 public:
  static constexpr std::size_t kMaxRows = 32;

  // `head` is "INSERT … INTO t(cols) VALUES ", `row` one row such as
  // "(?,?,NULL,?)".
  MultiInsert(std::string_view head, std::string_view row);
  MultiInsert(const MultiInsert&) = delete;
  MultiInsert& operator=(const MultiInsert&) = delete;

  // Parameters per row.
  std::size_t width() const { return width_; }
  // The statement for n rows (1 ≤ n ≤ kMaxRows; RowBatch uses powers of
  // two only).
  std::string_view sql(std::size_t n) const { return texts_[n]; }
  std::string_view head() const { return head_; }
  std::string_view row() const { return row_; }

 private:
  std::size_t width_ = 0;
  std::string head_;
  std::string row_;
  std::array<std::string, kMaxRows + 1> texts_;
};

// Fewer rows than this go as statements even where the backend takes runs:
// one or two short statements cost no more than a run, and small writes
// keep the statements they always ran.
inline constexpr std::size_t kMinRunRows = 8;

class RowBatch {
 public:
  explicit RowBatch(const MultiInsert& insert) : insert_(insert) {}
  // For an INSERT OR REPLACE whose conflict key is the first `key_width`
  // columns: a row whose key already occurs in the statement being built
  // starts a new statement, since one statement may not touch a key twice
  // on every backend. Rows keep their order, so the end state is that of
  // one insert per row. (A backend that takes runs applies a run's rows one
  // after another, so a repeated key there is the same as in a new
  // statement.)
  RowBatch(const MultiInsert& insert, std::size_t key_width) : insert_(insert), key_width_(key_width) {}

  // One row; exactly width() values, each moved in when it can be (a list
  // of SqlValue would copy every text and blob once more).
  template <class... V>
  void add(V&&... row) {
    assert(sizeof...(V) == insert_.width());
    (values_.emplace_back(std::forward<V>(row)), ...);
  }
  bool empty() const { return values_.empty(); }
  // Room for `rows` more rows, so that gathering a slice of known size
  // moves no value twice.
  void reserve_rows(std::size_t rows) { values_.reserve(values_.size() + rows * insert_.width()); }
  // Writes the gathered rows in order and empties the batch. The first
  // failing statement's error is returned.
  Result<void> flush(Db& db);
  // Hands the gathered rows to `db` as one run; true when it took them
  // (the batch is then empty), false when they are still here.
  Result<bool> offer(Db& db);
  // Appends the statements that write the gathered rows, in order, and
  // empties the batch (for `Db::execute_hot_all`).
  void take(std::vector<HotStatement>& out);

 private:
  // The rows cut where a key repeats.
  std::vector<Params> segments_without_repeated_keys();

  const MultiInsert& insert_;
  std::size_t key_width_ = 0;
  // Every row's values, row after row.
  Params values_;
};

// A RowBatch of integer columns only, kept as plain integers: the rows a
// run hands over need no value objects, and statements get them only when
// the backend takes no runs.
class IntRowBatch {
 public:
  explicit IntRowBatch(const MultiInsert& insert) : insert_(insert) {}

  template <class... V>
  void add(V... row) {
    assert(sizeof...(V) == insert_.width());
    (values_.push_back(static_cast<std::int64_t>(row)), ...);
  }
  bool empty() const { return values_.empty(); }
  void reserve_rows(std::size_t rows) { values_.reserve(values_.size() + rows * insert_.width()); }
  Result<void> flush(Db& db);
  Result<bool> offer(Db& db);
  void take(std::vector<HotStatement>& out);

 private:
  const MultiInsert& insert_;
  std::vector<std::int64_t> values_;
};

}  // namespace kelno::store
