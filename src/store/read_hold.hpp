#pragma once
// One read snapshot held over a scope of reads (see `Db::begin_read`).
#include "store/db.hpp"

namespace kelno::store {

class ReadHold {
 public:
  // Holds nothing when not `wanted`.
  explicit ReadHold(Db& db, bool wanted = true) : db_(db), held_(wanted && db.begin_read()) {}
  // One snapshot on every backend that can hold one (`Db::begin_snapshot`),
  // for reads that must agree with one another.
  struct Snapshot {};
  ReadHold(Db& db, Snapshot) : db_(db), held_(db.begin_snapshot()) {}
  ~ReadHold() { release(); }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  // Ends the snapshot before the scope does (before a write or a slow call).
  void release() {
    if (held_) db_.end_read();
    held_ = false;
  }

 private:
  Db& db_;
  bool held_;
};

}  // namespace kelno::store
