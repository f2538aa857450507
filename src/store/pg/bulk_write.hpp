#pragma once
// The hot statements of one transaction, sent in bulk. Runs of plain
// multi-row inserts into one table go by binary COPY, whose rows are
// streamed to the server while the later ones are still being encoded;
// everything between runs goes as one libpq pipeline. Order is kept
// throughout.
//
// A TxnWriter sends them from a helper thread, so that the caller gathers
// its next rows while the server takes the last ones. Its states:
//   idle     no thread, nothing queued;
//   running  a thread takes the queued jobs in order (submit starts it);
//   failed   a job failed: its error is kept, later jobs are dropped.
// settle() waits for the thread and moves every state back to idle. While
// a thread runs, the connection is the thread's alone: every other use of
// it must settle first.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"
#include "store/pg/conn.hpp"
#include "store/pg/layout.hpp"

namespace kelno::store::pg {

// The table and columns of a plain multi-row insert, one whose rows hold
// bare placeholders only ("INSERT INTO t(a,b) VALUES (?1,?2),(?3,?4)"): its
// rows can go through COPY as they are. OR ROLLBACK changes nothing here: a
// failing row ends the transaction on this server either way.
struct CopyTarget {
  std::string table;
  std::string columns;
  std::size_t width = 0;
};
std::optional<CopyTarget> copy_target(std::string_view sql);

// One statement: its translated text, its COPY target when it has one.
struct BulkStatement {
  std::string text;
  std::optional<CopyTarget> copy;
  Params params;
};

// Sends the statements on `conn` (inside a transaction) and reads every
// answer; the first failure is returned.
core::Result<void> write_bulk(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement>& statements);

class TxnWriter {
 public:
  TxnWriter() = default;
  ~TxnWriter() { (void)settle(); }
  TxnWriter(const TxnWriter&) = delete;
  TxnWriter& operator=(const TxnWriter&) = delete;

  // Queues `job` behind the earlier ones and returns without waiting for
  // the server (while kMaxQueued jobs wait, it waits for room). When an
  // earlier job failed, drops `job` and returns that failure, as settle.
  core::Result<void> submit(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement> job);
  // Waits until every queued job has run; returns the first failure since
  // the last settle.
  core::Result<void> settle();

 private:
  // Jobs waiting beside the one being sent; bounds the rows held in memory.
  static constexpr std::size_t kMaxQueued = 2;
  void drain();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<BulkStatement>> queue_;
  PooledConn* conn_ = nullptr;
  const PgLayout* layout_ = nullptr;
  bool running_ = false;
  std::optional<core::KelnoError> failed_;
  std::thread thread_;
};

}  // namespace kelno::store::pg
