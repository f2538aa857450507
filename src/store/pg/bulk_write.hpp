#pragma once
// The hot statements of one transaction, sent in bulk. Runs of plain
// multi-row inserts into one table go by binary COPY, whose rows are
// streamed to the server while the later ones are still being encoded;
// runs of upserts go as array statements (upsert_run.hpp); everything
// between runs goes as one libpq pipeline. Each table gets its statements
// in their order; jobs merged while they waited (job_merge.hpp) may move
// statements of different tables past each other.
//
// A TxnWriter sends them from a helper thread, so that the caller gathers
// its next rows while the server takes the last ones. Its states:
//   idle     no thread, nothing queued;
//   holding  no thread; small jobs wait to go with the transaction's next
//            step (settle, a larger job, or the COMMIT), so that several
//            of them and the COMMIT cost one round trip, not one each;
//   running  a thread takes the queued jobs in order (submit starts it);
//   streaming  (running or not) between stream_jobs and end_stream, the
//            jobs' plain inserts go to one COPY per table, the connection
//            inside a COPY between jobs; nothing is held;
//   failed   a job failed: its error is kept, later jobs are dropped.
// The jobs the thread has sent are freed on the owner's thread, by its next
// submit (after queuing), settle or commit.
// settle() waits for the thread, finishes the stream (abandons it after
// drop_held), sends what is held and moves every state back to idle;
// commit() does the same with the COMMIT after the jobs. While a thread
// runs, the connection is the thread's alone: every other use of it must
// settle first.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include "store/pg/copy_stream.hpp"
#include "store/pg/copy_target.hpp"
#include "store/pg/layout.hpp"

namespace kelno::store::pg {

// Sends what the client holds for the server (the connection in
// nonblocking mode), reading the server's answers into the client's buffer
// meanwhile, so that neither side waits on the other with both socket
// buffers full. False when the connection failed.
bool flush_reading(PGconn* c);

// The table and key columns of a delete by key equality only
// ("DELETE FROM t WHERE a=?1 AND b=?2").
struct KeyDelete {
  std::string table;
  std::vector<std::string> columns;
};
std::optional<KeyDelete> key_delete(std::string_view sql);

// One statement: its translated text, its COPY target or key delete when
// it has one, and the one table it writes when it writes that table alone
// from its parameters (sole_table in job_merge.hpp; empty otherwise).
struct BulkStatement {
  std::string text;
  std::optional<CopyTarget> copy;
  std::optional<KeyDelete> deletes;
  Params params;
  std::string table;
};

// Sends the statements on `conn` (inside a transaction) and reads every
// answer; the first failure is returned. A run of key deletes and plain
// inserts into a table whose every unique key holds the delete's columns
// (heads: one delete, then one insert, per new head) goes as one delete of
// all the keys and one COPY of all the rows, cut wherever a delete would
// meet a row inserted earlier in the run: the table ends up as after the
// statements one by one, and an insert fails exactly when it would have.
// With `then_commit` the transaction's COMMIT goes with the last of them
// (at the end of their last pipeline, or in the query of their last COPY),
// so that the server commits without first waiting for the client to read
// their answers; after a failure the transaction is left open, aborted.
//
// With a `stream`, the runs of plain inserts go to it instead (rows of
// one table in order, tables past each other), and it is finished before
// any other statement, or with the COMMIT; otherwise it is left under way
// for the next job, its rows so far handed to the server. A failure
// abandons it.
core::Result<void> write_bulk(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement>& statements,
                              bool then_commit = false, CopyStream* stream = nullptr);

class TxnWriter {
 public:
  TxnWriter() = default;
  ~TxnWriter() {
    drop_held();
    (void)settle();
  }
  TxnWriter(const TxnWriter&) = delete;
  TxnWriter& operator=(const TxnWriter&) = delete;

  // Queues `job` behind the earlier ones and returns without waiting for
  // the server (while kMaxQueued jobs wait, it waits for room). Small jobs
  // while nothing is queued are held, to be sent on this thread by the
  // next settle or commit: handing them to a thread would cost more than
  // it saves. When an earlier job failed, drops `job` and returns that
  // failure, as settle.
  core::Result<void> submit(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement> job);
  // Waits until every queued and held job has run; returns the first
  // failure since the last settle.
  core::Result<void> settle();
  // Commits the transaction behind the queued jobs, sent with the last of
  // them (write_bulk's then_commit), and waits for it. False when no job
  // was queued or running: nothing was sent, the caller commits. A failure
  // (the jobs' first, or the COMMIT's) leaves the transaction for the
  // caller to roll back.
  core::Result<bool> commit();
  // Forgets the held jobs, unsent: the transaction is to be rolled back.
  void drop_held();
  // From now until end_stream (or the transaction's end), the plain inserts
  // of the jobs go to one stream (copy_stream.hpp): one COPY per table for
  // all of them, where each job would start its own. Between jobs the
  // connection then stays inside a COPY; settle and commit finish it.
  void stream_jobs();
  // The jobs of the stream are all queued: it is finished behind them,
  // without waiting (a thread is started when none runs), so that the
  // server takes the held rows while the caller works on.
  void end_stream();

 private:
  // Jobs waiting beside the one being sent; bounds the rows held in memory.
  // The jobs that waited are sent as one (merge_jobs), so the more may wait,
  // the fewer COPYs a large write takes.
  static constexpr std::size_t kMaxQueued = 16;
  // Fewer statements than this (the held ones with the new) are held.
  static constexpr std::size_t kMinQueuedStatements = 64;
  // Starts a thread to take the queue (running_ set); false when none could
  // be had and the queue was taken on this thread.
  bool start_draining();
  void drain();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::vector<BulkStatement>> queue_;
  std::vector<BulkStatement> held_;
  // Jobs the thread has sent, freed by the owner's next call. Freeing the
  // thousands of statements of a merged job takes milliseconds, and on the
  // thread they would pass with the server waiting for the next job's rows;
  // the owner frees them once that job is queued.
  std::vector<std::vector<BulkStatement>> sent_;
  PooledConn* conn_ = nullptr;
  const PgLayout* layout_ = nullptr;
  bool running_ = false;
  // The COMMIT is to follow the jobs queued; once it has, committed_.
  bool commit_asked_ = false;
  bool committed_ = false;
  // Between stream_jobs and end_stream; end_asked_ until the thread has
  // finished the stream.
  bool streaming_ = false;
  bool end_asked_ = false;
  // The transaction is to be rolled back: the next settle abandons the
  // stream instead of finishing it.
  bool discard_stream_ = false;
  // Used by the thread while it runs, by the owner otherwise.
  CopyStream stream_;
  std::optional<core::KelnoError> failed_;
  std::thread thread_;
};

}  // namespace kelno::store::pg
