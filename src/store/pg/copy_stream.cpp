/*
 * Sorts the rows of successive plain inserts between one COPY kept open on the connection and
 * strings held in memory for the other tables. add encodes a statement into either; rows for the
 * open COPY gather in pending_ and pass to libpq in chunks, and send_added pushes on what is there
 * without waiting for a full one. pause closes the open COPY, and finish does so before it sends
 * each held string as a COPY of its own. open_ tells whether the connection is inside a COPY, so
 * it is set only once the server has accepted one and cleared before the COPY is ended.
 */
#include "store/pg/copy_stream.hpp"

#include <poll.h>

#include <algorithm>

#include "store/pg/conn.hpp"
#include "store/pg/pg_err.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

// The open COPY's rows go to the client a chunk at a time, so that the
// server stores the first rows while the client encodes the last.
constexpr std::size_t kChunk = 1 << 16;

// Texts that end a COPY so that it stores none of its rows.
constexpr const char* kUnsent = "the client could not send the rows";
constexpr const char* kAbandoned = "the client abandoned the rows";

// Whether the server has sent something the client has not read.
bool server_spoke(PGconn* c) {
  // A zero timeout only looks at the socket and never waits. A hang-up or error counts as speech
  // too, so that the caller goes on to read the failure.
  pollfd p{PQsocket(c), POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Runs `query` (a COPY … FROM STDIN, then the COMMIT with `then_commit`)
// with `data` as its whole COPY data.
Result<void> copy_whole(PGconn* c, const std::string& query, const std::string& data, bool then_commit) {
  ResultPtr started(PQexec(c, query.c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) return std::unexpected(pg_err(started.get(), c));
  constexpr std::size_t kPiece = 1 << 20;
  bool sent = true;
  for (std::size_t at = 0; sent && at < data.size(); at += kPiece)
    sent = PQputCopyData(c, data.data() + at, static_cast<int>(std::min(kPiece, data.size() - at))) == 1;
  std::optional<KelnoError> failed = end_copy(c, sent ? nullptr : kUnsent, then_commit);
  if (!sent && !failed) failed = pg_err(nullptr, c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

Result<void> CopyStream::open_for(PGconn* c, const PgLayout& layout, const CopyTarget& target) {
  ResultPtr started(PQexec(c, copy_command(layout, target).c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) return std::unexpected(pg_err(started.get(), c));
  open_ = target;
  pending_.clear();
  pending_.reserve(2 * kChunk);
  append_copy_header(pending_);
  return {};
}

bool CopyStream::put_pending(PGconn* c) {
  if (pending_.empty()) return true;
  const bool sent = PQputCopyData(c, pending_.data(), static_cast<int>(pending_.size())) == 1;
  pending_.clear();
  return sent;
}

Result<void> CopyStream::add(PGconn* c, const PgLayout& layout, const CopyTarget& target,
                             const CopyConstants& constants, const Params& params, const std::vector<Oid>& types,
                             bool may_open) {
  auto other_form = [&](const CopyTarget& t) { return t.table == target.table && !same_target(t, target); };
  // One table under two row forms needs two COPYs, and the held one would go after the open one
  // whatever the order of its rows; finishing first keeps the table's order.
  if ((open_ && other_form(*open_)) ||
      std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return other_form(h.target); }))
    KELNO_TRY_VOID(finish(c, layout, false));
  if (open_ && same_target(*open_, target)) {
    KELNO_TRY_VOID(append_copy_rows(pending_, params, types, target, constants));
    if (pending_.size() >= kChunk && !put_pending(c)) return std::unexpected(pg_err(nullptr, c));
    return {};
  }
  auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return same_target(h.target, target); });
  if (held == held_.end() && may_open && !open_) {
    KELNO_TRY_VOID(open_for(c, layout, target));
    // open_ now equals `target`, so this second call takes the branch above and recurses no
    // further.
    return add(c, layout, target, constants, params, types, false);
  }
  if (held == held_.end()) {
    held = held_.insert(held_.end(), Held{target, {}});
    append_copy_header(held->rows);
  }
  const std::size_t before = held->rows.size();
  KELNO_TRY_VOID(append_copy_rows(held->rows, params, types, target, constants));
  held_bytes_ += held->rows.size() - before;
  if (held_bytes_ > kMaxHeldBytes) return finish(c, layout, false);
  return {};
}

Result<void> CopyStream::send_added(PGconn* c) {
  if (!open_) return {};
  // PQflush gives 1 when a nonblocking connection still has bytes left, which counts as failure
  // here: the connection must be in blocking mode.
  if (!put_pending(c) || PQflush(c) != 0) return std::unexpected(pg_err(nullptr, c));
  // After a mere notice the COPY ends well and its rows stay; a later add may open another.
  if (server_spoke(c)) return pause(c);
  return {};
}

Result<void> CopyStream::pause(PGconn* c) {
  if (!open_) return {};
  open_.reset();
  append_copy_trailer(pending_);
  const bool sent = put_pending(c);
  std::optional<KelnoError> failed = end_copy(c, sent ? nullptr : kUnsent, false);
  if (!sent && !failed) failed = pg_err(nullptr, c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

Result<void> CopyStream::finish(PGconn* c, const PgLayout& layout, bool then_commit) {
  // Emptied before anything can fail, so that no error path leaves rows to be sent twice.
  std::vector<Held> held = std::exchange(held_, {});
  held_bytes_ = 0;
  KELNO_TRY_VOID(pause(c));
  for (std::size_t i = 0; i < held.size(); ++i) {
    // With three held tables only the third query carries the COMMIT. A failure in an earlier COPY
    // returns before that query is sent, and a failure in the last makes the server skip the rest
    // of its query.
    const bool commits = then_commit && i + 1 == held.size();
    append_copy_trailer(held[i].rows);
    KELNO_TRY_VOID(copy_whole(c, copy_command(layout, held[i].target) + (commits ? "; COMMIT" : ""), held[i].rows,
                              commits));
    // Freed as soon as sent: the later tables' rows wait meanwhile.
    std::string().swap(held[i].rows);
  }
  if (!then_commit || !held.empty()) return {};
  ResultPtr r(PQexec(c, "COMMIT"));
  if (auto failed = commit_failure(r.get(), c)) return std::unexpected(std::move(*failed));
  return {};
}

void CopyStream::abandon(PGconn* c) {
  held_.clear();
  held_bytes_ = 0;
  pending_.clear();
  if (!open_) return;
  open_.reset();
  (void)end_copy(c, kAbandoned, false);
}

}  // namespace kelno::store::pg
