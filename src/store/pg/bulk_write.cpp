#include "store/pg/bulk_write.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "store/pg/binds.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/prepared.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

// Sends what the client holds for the server, reading the server's answers
// into the client's buffer meanwhile, so that neither side waits on the
// other with both socket buffers full.
bool flush_reading(PGconn* c) {
  while (true) {
    const int left = PQflush(c);
    if (left == 0) return true;
    if (left < 0) return false;
    pollfd p{PQsocket(c), POLLIN | POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    if ((p.revents & POLLIN) != 0 && PQconsumeInput(c) == 0) return false;
  }
}

// One statement of a job with its prepared form.
struct Sendable {
  BulkStatement* statement;
  const PreparedStatement* prepared;
};

// Sends the statements as one pipeline ended by one sync and reads every
// answer, each encoded just before it is sent. The first failure is
// returned; the server skips what follows it up to the sync.
Result<void> run_pipeline(PGconn* c, std::span<const Sendable> items) {
  if (PQenterPipelineMode(c) != 1) return std::unexpected(pg_err(nullptr, c));
  bool sent = PQsetnonblocking(c, 1) == 0;
  std::optional<KelnoError> unencodable;
  for (std::size_t i = 0; sent && i < items.size(); ++i) {
    auto e = encode_params(items[i].statement->params, items[i].prepared->param_types);
    if (!e) {
      unencodable = std::move(e).error();
      break;
    }
    sent = PQsendQueryPrepared(c, items[i].prepared->name.c_str(), static_cast<int>(e->values.size()),
                               e->values.data(), e->lengths.data(), e->formats.data(), 1) == 1 &&
           flush_reading(c);
  }
  // What was sent before an unencodable statement still ends with a sync,
  // so that the pipeline can be left; the caller rolls the rest back.
  sent = sent && PQpipelineSync(c) == 1 && flush_reading(c);
  PQsetnonblocking(c, 0);
  std::optional<KelnoError> failed;
  if (sent) {
    while (true) {
      PGresult* r = PQgetResult(c);
      if (r == nullptr) {
        if (PQstatus(c) == CONNECTION_BAD) break;
        continue;
      }
      const ResultPtr owned(r);
      const auto status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_ABORTED && !failed)
        failed = pg_err(r, c);
    }
  }
  if (!sent || PQstatus(c) == CONNECTION_BAD) failed = pg_err(nullptr, c);
  PQexitPipelineMode(c);
  if (unencodable) return std::unexpected(std::move(*unencodable));
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

void put_be(std::string& out, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Appends the rows of one encoded statement in COPY's binary row format,
// whose fields are the same bytes as binary parameters.
void append_copy_rows(std::string& out, const Params& params, const EncodedParams& encoded, std::size_t width) {
  for (std::size_t at = 0; at + width <= params.size(); at += width) {
    put_be(out, static_cast<std::uint32_t>(width), 2);
    for (std::size_t i = at; i < at + width; ++i) {
      if (std::holds_alternative<std::nullptr_t>(params[i])) {
        put_be(out, 0xFFFFFFFFu, 4);
        continue;
      }
      const std::string& field = encoded.storage[i];
      put_be(out, static_cast<std::uint32_t>(field.size()), 4);
      out += field;
    }
  }
}

// Runs one COPY FROM STDIN in binary format of the rows of `items`. The
// rows go to the server a chunk at a time as they are encoded, so that the
// server stores the first rows while the client encodes the last.
Result<void> stream_copy(PGconn* c, const std::string& command, const CopyTarget& target,
                         std::span<const Sendable> items) {
  ResultPtr started(PQexec(c, command.c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) return std::unexpected(pg_err(started.get(), c));
  constexpr std::size_t kChunk = 1 << 16;
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  std::string chunk(kSignature, sizeof kSignature - 1);
  chunk.reserve(2 * kChunk);
  chunk.push_back('\0');
  put_be(chunk, 0, 4);
  put_be(chunk, 0, 4);
  bool sent = true;
  std::optional<KelnoError> unencodable;
  for (const Sendable& item : items) {
    auto e = encode_params(item.statement->params, item.prepared->param_types);
    if (!e) {
      unencodable = std::move(e).error();
      break;
    }
    append_copy_rows(chunk, item.statement->params, *e, target.width);
    if (chunk.size() >= kChunk) {
      sent = PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size())) == 1;
      chunk.clear();
      if (!sent) break;
    }
  }
  const bool whole = sent && !unencodable;
  if (whole) {
    put_be(chunk, 0xFFFFu, 2);
    sent = PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size())) == 1;
  }
  // A COPY ended with an error message stores none of its rows.
  const char* abandon = unencodable ? "the client could not encode a row" : "the client could not send the rows";
  if (PQputCopyEnd(c, whole && sent ? nullptr : abandon) != 1) return std::unexpected(pg_err(nullptr, c));
  std::optional<KelnoError> failed;
  while (PGresult* r = PQgetResult(c)) {
    const ResultPtr owned(r);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && !failed) failed = pg_err(r, c);
  }
  if (unencodable) return std::unexpected(std::move(*unencodable));
  if (!sent && !failed) failed = pg_err(nullptr, c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

bool same_target(const CopyTarget& a, const CopyTarget& b) { return a.table == b.table && a.columns == b.columns; }

}  // namespace

std::optional<CopyTarget> copy_target(std::string_view sql) {
  constexpr std::string_view kValues = ") VALUES (";
  std::size_t head = 0;
  for (std::string_view h : {"INSERT INTO ", "INSERT OR ROLLBACK INTO "})
    if (sql.starts_with(h)) head = h.size();
  if (head == 0) return std::nullopt;
  const std::size_t open = sql.find('(', head);
  const std::size_t values = sql.find(kValues, head);
  if (open == std::string_view::npos || values == std::string_view::npos || open > values) return std::nullopt;
  CopyTarget t;
  t.table = std::string(sql.substr(head, open - head));
  t.columns = std::string(sql.substr(open + 1, values - open - 1));
  const std::string_view rows = sql.substr(values + kValues.size() - 1);
  if (rows.find_first_not_of("(?0123456789,)") != std::string_view::npos) return std::nullopt;
  if (t.table.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) return std::nullopt;
  if (t.columns.find_first_not_of("abcdefghijklmnopqrstuvwxyz_,") != std::string::npos) return std::nullopt;
  const std::string_view first = rows.substr(0, rows.find(')'));
  t.width = static_cast<std::size_t>(std::count(first.begin(), first.end(), '?'));
  if (t.width == 0 || t.width != static_cast<std::size_t>(std::count(t.columns.begin(), t.columns.end(), ',')) + 1)
    return std::nullopt;
  return t;
}

Result<void> write_bulk(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement>& statements) {
  std::unordered_set<std::string_view> distinct;
  for (const BulkStatement& s : statements) distinct.insert(s.text);
  // Made room for all at once: emptying the cache midway would forget
  // statements prepared for this very job.
  if (conn.statements.size() + distinct.size() > PooledConn::kMaxStatements) clear_statements(conn);
  std::vector<Sendable> items;
  items.reserve(statements.size());
  for (BulkStatement& s : statements) {
    // Neighbours mostly share a text (full statements of one table).
    if (!items.empty() && items.back().statement->text == s.text) {
      items.push_back({&s, items.back().prepared});
      continue;
    }
    KELNO_TRY_VOID(prepare(conn, s.text, true));
    items.push_back({&s, &conn.statements.at(s.text)});
  }
  PGconn* c = conn.client.get();
  std::size_t piped_from = 0;
  std::size_t piped_to = 0;
  auto flush_pipeline = [&]() -> Result<void> {
    if (piped_from == piped_to) return {};
    auto done = run_pipeline(c, std::span(items).subspan(piped_from, piped_to - piped_from));
    piped_from = piped_to;
    return done;
  };
  for (std::size_t i = 0; i < items.size();) {
    const std::optional<CopyTarget>& target = statements[i].copy;
    std::size_t end = i + 1;
    if (target) {
      while (end < items.size() && statements[end].copy && same_target(*statements[end].copy, *target)) ++end;
    }
    if (!target || end - i < 2) {
      // Pipelined statements are contiguous: a COPY run flushes the ones
      // before it.
      piped_to = end;
      i = end;
      continue;
    }
    KELNO_TRY_VOID(flush_pipeline());
    const std::string command = "COPY \"" + layout.schema_for(target->table) + "\"." + target->table + "(" +
                                target->columns + ") FROM STDIN (FORMAT binary)";
    KELNO_TRY_VOID(stream_copy(c, command, *target, std::span(items).subspan(i, end - i)));
    i = end;
    piped_from = piped_to = end;
  }
  return flush_pipeline();
}

Result<void> TxnWriter::submit(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement> job) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !running_ || queue_.size() < kMaxQueued; });
  if (failed_) {
    lock.unlock();
    return settle();
  }
  conn_ = &conn;
  layout_ = &layout;
  queue_.push_back(std::move(job));
  if (running_) return {};
  // The last thread saw an empty queue and ended (or is ending).
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  lock.lock();
  running_ = true;
  try {
    thread_ = std::thread([this] { drain(); });
  } catch (const std::system_error&) {
    // No thread to be had: the job runs here, as it would have on it.
    lock.unlock();
    drain();
    return settle();
  }
  return {};
}

void TxnWriter::drain() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    std::vector<BulkStatement> job = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    lock.unlock();
    auto done = write_bulk(*conn_, *layout_, job);
    job.clear();
    lock.lock();
    if (!done) {
      failed_ = std::move(done).error();
      queue_.clear();
    }
  }
  running_ = false;
  changed_.notify_all();
}

Result<void> TxnWriter::settle() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !running_; });
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (!failed_) return {};
  KelnoError error = std::move(*failed_);
  failed_.reset();
  return std::unexpected(std::move(error));
}

}  // namespace kelno::store::pg
