#pragma once
// Rows of one table gathered in memory and written several per statement.
//
// A write adds a handful of rows to each of a dozen tables per grain; run as
// one statement each, the statement overhead (binding, cursor setup, the
// statement's own bookkeeping) costs more than the rows. A RowBatch keeps the
// rows in the order they were added and writes them in that order with
// multi-row inserts, so the table ends up exactly as one insert per row would
// leave it, implicit rowids included.
#include <array>
#include <cassert>
#include <cstddef>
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

 private:
  std::size_t width_ = 0;
  std::array<std::string, kMaxRows + 1> texts_;
};

class RowBatch {
 public:
  explicit RowBatch(const MultiInsert& insert) : insert_(insert) {}
  // For an INSERT OR REPLACE whose conflict key is the first `key_width`
  // columns: a row whose key already occurs in the statement being built
  // starts a new statement, since one statement may not touch a key twice
  // on every backend. Rows keep their order, so the end state is that of
  // one insert per row.
  RowBatch(const MultiInsert& insert, std::size_t key_width) : insert_(insert), key_width_(key_width) {}

  // One row; exactly width() values, each moved in when it can be (a list
  // of SqlValue would copy every text and blob once more).
  template <class... V>
  void add(V&&... row) {
    assert(sizeof...(V) == insert_.width());
    if (open_.empty()) open_.reserve(MultiInsert::kMaxRows * insert_.width());
    (open_.emplace_back(std::forward<V>(row)), ...);
    if (open_.size() == MultiInsert::kMaxRows * insert_.width()) full_.push_back(std::move(open_));
  }
  bool empty() const { return full_.empty() && open_.empty(); }
  // Writes the gathered rows in order and empties the batch. The first
  // failing statement's error is returned.
  Result<void> flush(Db& db);
  // Appends the statements that write the gathered rows, in order, and
  // empties the batch (for `Db::execute_hot_all`).
  void take(std::vector<HotStatement>& out);

 private:
  // The rows cut where a key repeats.
  std::vector<Params> segments_without_repeated_keys();
  // `full` holds kMaxRows rows each; `open` any number, written in
  // power-of-two statements.
  void statements_for(std::vector<Params> full, Params open, std::vector<HotStatement>& out) const;

  const MultiInsert& insert_;
  std::size_t key_width_ = 0;
  // Parameters of full statements (kMaxRows rows each), passed on as they
  // are; then the rows of the statement still being filled.
  std::vector<Params> full_;
  Params open_;
};

}  // namespace kelno::store
