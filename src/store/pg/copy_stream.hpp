#pragma once
// The plain inserts of a transaction's successive bulk jobs, with one COPY
// statement per table for all of them.
//
// A large write sends its rows a slice at a time, each slice a job with
// rows for several tables. Every COPY statement costs the server a setup
// of its own beside its rows (the buffered rows' slots it registers), paid
// once per table and job when each job copies its own rows. A stream keeps
// one COPY open across the jobs, for the table that gives it most rows
// (the postings), and holds the other tables' rows, encoded, to send as
// one COPY each when it finishes. Rows of one table keep their order; rows
// of different tables pass each other, which only inserts into tables of
// their own, reading none, allow (job_merge.hpp): the caller finishes the
// stream before any other statement.
//
// While its COPY is open the connection takes nothing else: pause or
// finish the stream first. A failure anywhere leaves the stream to be
// abandoned, and the transaction to be rolled back.
#include <libpq-fe.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/db.hpp"
#include "store/pg/copy_target.hpp"
#include "store/pg/layout.hpp"

namespace kelno::store::pg {

class CopyStream {
 public:
  // Held rows past this many bytes finish the stream, so that what waits
  // in memory stays below what the queued jobs themselves hold.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{8} << 20;

  // Whether rows were added since the last finish: a COPY open, or rows
  // held.
  bool active() const { return open_.has_value() || !held_.empty(); }
  // Whether the connection is inside the stream's COPY.
  bool open() const { return open_.has_value(); }

  // Adds one statement's rows (for `target`, its parameters encoded for
  // `types`): to the open COPY when it is `target`'s, to the rows held for
  // `target` when there are any, else, with `may_open` and no COPY open,
  // to a COPY opened for them, else to rows held anew. A table the stream
  // has rows of under another row form finishes it first.
  core::Result<void> add(PGconn* c, const PgLayout& layout, const CopyTarget& target, const CopyConstants& constants,
                         const Params& params, const std::vector<Oid>& types, bool may_open);
  // Hands the open COPY's rows added so far to the server. The server
  // speaks during a COPY only to refuse it (or with a notice): when it has,
  // the COPY is ended at once and its answer returned.
  core::Result<void> send_added(PGconn* c);
  // Ends the open COPY, so that the connection can take other statements;
  // the held rows stay held.
  core::Result<void> pause(PGconn* c);
  // Ends the open COPY, then sends each table's held rows as one COPY, in
  // the order their first rows came; with `then_commit` the COMMIT follows
  // in the last one's query, or alone. Empty afterwards, whatever the
  // outcome.
  core::Result<void> finish(PGconn* c, const PgLayout& layout, bool then_commit);
  // After a failure: ends the open COPY so that none of its rows are
  // stored, and forgets the held ones.
  void abandon(PGconn* c);

 private:
  struct Held {
    CopyTarget target;
    // The COPY data so far: its header, then the rows.
    std::string rows;
  };
  core::Result<void> open_for(PGconn* c, const PgLayout& layout, const CopyTarget& target);
  // Puts `pending_` into the client's buffer; false when the connection
  // failed.
  bool put_pending(PGconn* c);

  std::optional<CopyTarget> open_;
  // Rows of the open COPY encoded but not yet handed to the client.
  std::string pending_;
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace kelno::store::pg
