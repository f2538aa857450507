#include "store/pg/bulk_write.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>
#include <utility>

#include "store/pg/binds.hpp"
#include "store/pg/copy_target.hpp"
#include "store/pg/job_merge.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/prepared.hpp"
#include "store/pg/upsert_run.hpp"
#include "store/start_thread.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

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

namespace {

// One statement of a job with its prepared form.
struct Sendable {
  BulkStatement* statement;
  const PreparedStatement* prepared;
};

constexpr const char* kCommit = "COMMIT";

// Sends the statements as one pipeline ended by one sync and reads every
// answer, each encoded just before it is sent; with `then_commit` the
// transaction's COMMIT goes last in the same pipeline. The first failure
// is returned; the server skips what follows it up to the sync, the
// COMMIT too, and the transaction stays open, aborted.
Result<void> run_pipeline(PGconn* c, std::span<const Sendable> items, bool then_commit = false) {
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
  // Never after an unencodable statement: what was sent before it is rolled back.
  const bool commits = then_commit && !unencodable;
  if (commits) sent = sent && PQsendQueryParams(c, kCommit, 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
  // What was sent before an unencodable statement still ends with a sync,
  // so that the pipeline can be left; the caller rolls the rest back.
  sent = sent && PQpipelineSync(c) == 1 && flush_reading(c);
  PQsetnonblocking(c, 0);
  std::optional<KelnoError> failed;
  if (sent) {
    ResultPtr last;
    take_to_sync(c, [&](ResultPtr r) {
      const auto status = PQresultStatus(r.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_PIPELINE_ABORTED && !failed)
        failed = pg_err(r.get(), c);
      last = std::move(r);
    });
    if (commits && !failed && last) failed = commit_failure(last.get(), c);
  }
  if (!sent || PQstatus(c) == CONNECTION_BAD) failed = pg_err(nullptr, c);
  PQexitPipelineMode(c);
  if (unencodable) return std::unexpected(std::move(*unencodable));
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// Runs one COPY FROM STDIN in binary format of the rows of `items`. The
// rows go to the server a chunk at a time as they are encoded, so that the
// server stores the first rows while the client encodes the last.
// `command` may open with statements of its own (their answers come before
// the COPY's, and one that fails ends the query there). With `then_commit`
// the transaction's COMMIT follows in the same query, which the server
// drops, with the rest of the query, when the COPY fails.
Result<void> stream_copy(PGconn* c, const std::string& command, const CopyTarget& target,
                         std::span<const Sendable> items, const CopyConstants& constants = {},
                         bool then_commit = false) {
  const std::string query = then_commit ? command + "; " + kCommit : command;
  ResultPtr started(PQexec(c, query.c_str()));
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) return std::unexpected(pg_err(started.get(), c));
  constexpr std::size_t kChunk = 1 << 16;
  std::string chunk;
  chunk.reserve(2 * kChunk);
  append_copy_header(chunk);
  bool sent = true;
  std::optional<KelnoError> unencodable;
  for (const Sendable& item : items) {
    auto appended = append_copy_rows(chunk, item.statement->params, item.prepared->param_types, target, constants);
    if (!appended) {
      unencodable = std::move(appended).error();
      break;
    }
    if (chunk.size() >= kChunk) {
      sent = PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size())) == 1;
      chunk.clear();
      if (!sent) break;
    }
  }
  const bool whole = sent && !unencodable;
  if (whole) {
    append_copy_trailer(chunk);
    sent = PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size())) == 1;
  }
  // A COPY ended with an error message stores none of its rows.
  const char* abandon = unencodable ? "the client could not encode a row" : "the client could not send the rows";
  std::optional<KelnoError> failed = end_copy(c, whole && sent ? nullptr : abandon, then_commit);
  if (unencodable) return std::unexpected(std::move(*unencodable));
  if (!sent && !failed) failed = pg_err(nullptr, c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

// Tables whose deletes by key may move ahead of inserts of other keys:
// every unique key of theirs holds the key columns.
bool reorderable(std::string_view table) { return table == "heads"; }

// Upsert rows in a run below which they go as a pipeline instead.
constexpr std::size_t kMinUpsertRows = 64;

// Key deletes in a run below which it goes as a pipeline instead.
constexpr std::size_t kMinDeleteRun = 8;

std::vector<std::string> split_columns(std::string_view columns) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= columns.size();) {
    const std::size_t comma = std::min(columns.find(',', at), columns.size());
    out.emplace_back(columns.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Where each key column sits in the insert's rows; none when one is missing.
std::optional<std::vector<std::size_t>> key_positions(const KeyDelete& key, const CopyTarget& insert) {
  if (insert.table != key.table || !insert.fields.empty()) return std::nullopt;
  const std::vector<std::string> columns = split_columns(insert.columns);
  std::vector<std::size_t> out;
  for (const std::string& c : key.columns) {
    const auto it = std::find(columns.begin(), columns.end(), c);
    if (it == columns.end()) return std::nullopt;
    out.push_back(static_cast<std::size_t>(it - columns.begin()));
  }
  return out;
}

using Key = std::vector<std::int64_t>;

// The keys of a statement of a delete run: the delete's own, or one per
// inserted row; none when a key value is not an integer.
std::optional<std::vector<Key>> run_keys(const BulkStatement& s, std::size_t width,
                                         const std::vector<std::size_t>& positions) {
  std::vector<Key> out;
  const std::size_t rows = s.deletes ? 1 : s.params.size() / width;
  for (std::size_t r = 0; r < rows; ++r) {
    Key key;
    for (std::size_t j = 0; j < positions.size(); ++j) {
      const SqlValue& v = s.params[s.deletes ? j : r * width + positions[j]];
      const auto* i = std::get_if<std::int64_t>(&v);
      if (i == nullptr) return std::nullopt;
      key.push_back(*i);
    }
    out.push_back(std::move(key));
  }
  return out;
}

// The delete of every row whose key is one of `keys`, in one statement.
// The keys are integers, spelled in the text itself, so that the delete can
// open the query of the COPY that follows it.
std::string delete_keys_sql(const PgLayout& layout, const KeyDelete& key, const std::vector<Key>& keys) {
  std::string sql = "DELETE FROM \"" + layout.schema_for(key.table) + "\"." + key.table + " AS t USING unnest(";
  for (std::size_t j = 0; j < key.columns.size(); ++j) {
    sql += j > 0 ? ", '{" : "'{";
    for (std::size_t k = 0; k < keys.size(); ++k) sql += (k > 0 ? "," : "") + std::to_string(keys[k][j]);
    sql += "}'::int8[]";
  }
  sql += ") AS k(";
  for (std::size_t j = 0; j < key.columns.size(); ++j) sql += (j > 0 ? ", " : "") + key.columns[j];
  sql += ") WHERE ";
  for (std::size_t j = 0; j < key.columns.size(); ++j)
    sql += (j > 0 ? " AND t." : "t.") + key.columns[j] + " = k." + key.columns[j];
  return sql;
}

// The end of the delete run starting at `from` (a key delete), with the
// keys of its statements; `from` itself when there is none to send so.
std::size_t delete_run_end(std::span<const BulkStatement> statements, std::size_t from,
                           std::vector<std::vector<Key>>& keys) {
  const KeyDelete& key = *statements[from].deletes;
  if (!reorderable(key.table)) return from;
  std::optional<CopyTarget> insert;
  std::vector<std::size_t> positions;
  std::size_t end = from;
  for (; end < statements.size(); ++end) {
    const BulkStatement& s = statements[end];
    if (s.deletes) {
      if (s.deletes->table != key.table || s.deletes->columns != key.columns ||
          s.params.size() != key.columns.size())
        break;
    } else if (s.copy && !insert) {
      auto at = key_positions(key, *s.copy);
      if (!at) break;
      insert = *s.copy;
      positions = std::move(*at);
    } else if (!s.copy || !insert || !same_target(*s.copy, *insert)) {
      break;
    }
    std::vector<std::size_t> own(key.columns.size());
    for (std::size_t j = 0; j < own.size(); ++j) own[j] = j;
    auto k = run_keys(s, insert ? insert->width : 1, s.deletes ? own : positions);
    if (!k) break;
    keys.push_back(std::move(*k));
  }
  keys.resize(end - from);
  // A few rows gain nothing from two statements in place of one pipeline.
  const auto deletes = static_cast<std::size_t>(
      std::count_if(statements.begin() + static_cast<std::ptrdiff_t>(from),
                    statements.begin() + static_cast<std::ptrdiff_t>(end), [](const BulkStatement& s) { return s.deletes.has_value(); }));
  return insert && deletes >= kMinDeleteRun ? end : from;
}

}  // namespace

namespace {

// Sends a delete run as segments of one delete and one COPY each. A
// segment ends before a delete of a key the segment has inserted. With
// `then_commit` the COMMIT follows the last segment's COPY.
Result<bool> send_delete_run(PGconn* c, const PgLayout& layout, std::span<const Sendable> items,
                             const std::vector<std::vector<Key>>& keys, bool then_commit) {
  const KeyDelete& key = *items.front().statement->deletes;
  std::vector<Key> deleted;
  std::set<Key> inserted;
  std::vector<Sendable> inserts;
  const CopyTarget* target = nullptr;
  bool committed = false;
  auto send = [&](bool last) -> Result<void> {
    // The delete opens the COPY's query: one round trip for both.
    const std::string deletes = deleted.empty() ? "" : delete_keys_sql(layout, key, deleted);
    if (inserts.empty() && !deletes.empty()) {
      ResultPtr r(PQexec(c, deletes.c_str()));
      if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return std::unexpected(pg_err(r.get(), c));
    }
    if (!inserts.empty()) {
      committed = last && then_commit;
      const std::string command = (deletes.empty() ? "" : deletes + "; ") + copy_command(layout, *target);
      KELNO_TRY_VOID(stream_copy(c, command, *target, inserts, {}, committed));
    }
    deleted.clear();
    inserted.clear();
    inserts.clear();
    return {};
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    const BulkStatement& s = *items[i].statement;
    if (s.deletes) {
      if (inserted.contains(keys[i].front())) KELNO_TRY_VOID(send(false));
      deleted.push_back(keys[i].front());
      continue;
    }
    target = &*s.copy;
    inserts.push_back(items[i]);
    inserted.insert(keys[i].begin(), keys[i].end());
  }
  KELNO_TRY_VOID(send(true));
  return committed;
}

}  // namespace

std::optional<KeyDelete> key_delete(std::string_view sql) {
  constexpr std::string_view kHead = "DELETE FROM ";
  constexpr std::string_view kWhere = " WHERE ";
  if (!sql.starts_with(kHead)) return std::nullopt;
  const std::size_t where = sql.find(kWhere);
  if (where == std::string_view::npos) return std::nullopt;
  KeyDelete out;
  out.table = std::string(sql.substr(kHead.size(), where - kHead.size()));
  if (out.table.empty() || out.table.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos)
    return std::nullopt;
  std::string_view rest = sql.substr(where + kWhere.size());
  for (std::size_t n = 1;; ++n) {
    const std::string placeholder = "=?" + std::to_string(n);
    const std::size_t eq = rest.find(placeholder);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view column = rest.substr(0, eq);
    if (column.empty() || column.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string_view::npos)
      return std::nullopt;
    out.columns.emplace_back(column);
    rest.remove_prefix(eq + placeholder.size());
    if (rest.empty()) return out;
    if (!rest.starts_with(" AND ")) return std::nullopt;
    rest.remove_prefix(5);
  }
}

namespace {

// Whether sending the job needs the server's answers before its first
// statement: room made in the statement cache, a statement or a row form's
// constants not prepared yet.
bool prepares(const PooledConn& conn, const PgLayout& layout, std::span<const BulkStatement> statements,
              std::size_t distinct) {
  if (conn.statements.size() + distinct > PooledConn::kMaxStatements) return true;
  const std::string* previous = nullptr;
  for (const BulkStatement& s : statements) {
    if (previous != nullptr && *previous == s.text) continue;
    previous = &s.text;
    if (!conn.statements.contains(s.text)) return true;
    if (s.copy && !s.copy->fields.empty() && !conn.statements.contains(constants_statement(layout, *s.copy)))
      return true;
  }
  return false;
}

// The job's statements, each with its prepared form. A stream's open COPY
// is paused first when preparing them takes the server's answers.
Result<std::vector<Sendable>> prepare_job(PooledConn& conn, const PgLayout& layout,
                                          std::vector<BulkStatement>& statements, CopyStream* stream) {
  std::unordered_set<std::string_view> distinct;
  for (const BulkStatement& s : statements) distinct.insert(s.text);
  if (stream != nullptr && stream->open() && prepares(conn, layout, statements, distinct.size()))
    KELNO_TRY_VOID(stream->pause(conn.client.get()));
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
  return items;
}

// The end of the plain inserts from `from` that go to `stream`: every one
// up to the next other statement, when there are two or more or the stream
// is under way already; `from` itself otherwise.
std::size_t streamed_end(std::span<const BulkStatement> statements, std::size_t from, const CopyStream& stream) {
  std::size_t end = from;
  while (end < statements.size() && statements[end].copy) ++end;
  return end - from >= 2 || (end > from && stream.active()) ? end : from;
}

// Adds the rows of `items` (plain inserts) to the stream. Of the tables
// they insert into, the one with most rows is the one whose COPY the
// stream may open.
Result<void> stream_rows(PooledConn& conn, const PgLayout& layout, std::span<const Sendable> items,
                         CopyStream& stream) {
  struct Form {
    const CopyTarget* target;
    std::size_t params = 0;
    CopyConstants constants;
  };
  std::vector<Form> forms;
  auto form_of = [&](const CopyTarget& t) {
    return std::find_if(forms.begin(), forms.end(), [&](const Form& f) { return same_target(*f.target, t); });
  };
  for (const Sendable& item : items) {
    const CopyTarget& t = *item.statement->copy;
    auto f = form_of(t);
    if (f == forms.end()) f = forms.insert(forms.end(), Form{&t, 0, {}});
    f->params += item.statement->params.size();
  }
  // Before any row: a COPY the stream opens takes no other statement.
  for (Form& f : forms) {
    if (!f.target->fields.empty()) {
      KELNO_TRY(f.constants, encode_constants(conn, layout, *f.target));
    }
  }
  const Form& largest = *std::max_element(forms.begin(), forms.end(),
                                          [](const Form& a, const Form& b) { return a.params < b.params; });
  PGconn* c = conn.client.get();
  for (const Sendable& item : items) {
    const CopyTarget& t = *item.statement->copy;
    KELNO_TRY_VOID(stream.add(c, layout, t, form_of(t)->constants, item.statement->params,
                              item.prepared->param_types, same_target(t, *largest.target)));
  }
  return {};
}

Result<void> send_job(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement>& statements,
                      bool then_commit, CopyStream* stream) {
  const StatementPin pin(conn);
  KELNO_TRY(std::vector<Sendable> items, prepare_job(conn, layout, statements, stream));
  PGconn* c = conn.client.get();
  // Whether the COMMIT went with the last part. It goes on its own after
  // a last part that cannot carry it (an upsert run).
  bool committed = false;
  std::size_t piped_from = 0;
  std::size_t piped_to = 0;
  auto flush_pipeline = [&]() -> Result<void> {
    if (piped_from == piped_to) return {};
    const bool last = then_commit && piped_to == items.size();
    auto done = run_pipeline(c, std::span(items).subspan(piped_from, piped_to - piped_from), last);
    piped_from = piped_to;
    committed = last;
    return done;
  };
  for (std::size_t i = 0; i < items.size();) {
    if (stream != nullptr) {
      if (const std::size_t end = streamed_end(statements, i, *stream); end > i) {
        KELNO_TRY_VOID(flush_pipeline());
        KELNO_TRY_VOID(stream_rows(conn, layout, std::span(items).subspan(i, end - i), *stream));
        i = end;
        piped_from = piped_to = end;
        continue;
      }
      // Whatever else the job sends follows every row streamed before it.
      if (stream->active()) KELNO_TRY_VOID(stream->finish(c, layout, false));
    }
    if (statements[i].deletes) {
      std::vector<std::vector<Key>> keys;
      if (const std::size_t end = delete_run_end(statements, i, keys); end - i >= 2) {
        KELNO_TRY_VOID(flush_pipeline());
        KELNO_TRY(committed, send_delete_run(c, layout, std::span(items).subspan(i, end - i), keys,
                                             then_commit && end == items.size()));
        i = end;
        piped_from = piped_to = end;
        continue;
      }
    }
    if (auto form = statements[i].copy ? std::nullopt : upsert_form(statements[i].text)) {
      std::vector<const BulkStatement*> run;
      std::size_t rows = 0;
      std::size_t end = i;
      for (; end < items.size(); ++end) {
        const auto next = end == i ? form : upsert_form(statements[end].text);
        if (!next || next->head != form->head || next->tail != form->tail) break;
        run.push_back(&statements[end]);
        rows += statements[end].params.size() / form->width;
      }
      if (rows >= kMinUpsertRows) {
        KELNO_TRY_VOID(flush_pipeline());
        KELNO_TRY(bool sent, send_upsert_run(c, *form, run, items[i].prepared->param_types));
        if (sent) {
          i = end;
          piped_from = piped_to = end;
          continue;
        }
      }
    }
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
    const auto run = std::span(items).subspan(i, end - i);
    KELNO_TRY_VOID(flush_pipeline());
    CopyConstants constants;
    if (!target->fields.empty()) {
      KELNO_TRY(constants, encode_constants(conn, layout, *target));
    }
    committed = then_commit && end == items.size();
    KELNO_TRY_VOID(stream_copy(c, copy_command(layout, *target), *target, run, constants, committed));
    i = end;
    piped_from = piped_to = end;
  }
  KELNO_TRY_VOID(flush_pipeline());
  if (stream != nullptr && then_commit && !committed && stream->active()) return stream->finish(c, layout, true);
  if (then_commit && !committed) return run_pipeline(c, {}, true);
  if (stream != nullptr) return stream->send_added(c);
  return {};
}

}  // namespace

Result<void> write_bulk(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement>& statements,
                        bool then_commit, CopyStream* stream) {
  auto done = send_job(conn, layout, statements, then_commit, stream);
  if (!done && stream != nullptr) stream->abandon(conn.client.get());
  return done;
}

Result<void> TxnWriter::submit(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement> job) {
  // Declared before the lock, so freed after it is released and the new
  // job is queued.
  std::vector<std::vector<BulkStatement>> sent;
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !running_ || queue_.size() < kMaxQueued; });
  sent.swap(sent_);
  if (failed_) {
    lock.unlock();
    return settle();
  }
  conn_ = &conn;
  layout_ = &layout;
  if (!running_ && !streaming_ && held_.size() + job.size() < kMinQueuedStatements) {
    held_.insert(held_.end(), std::make_move_iterator(job.begin()), std::make_move_iterator(job.end()));
    return {};
  }
  if (!held_.empty()) queue_.push_back(std::exchange(held_, {}));
  queue_.push_back(std::move(job));
  if (running_) return {};
  lock.unlock();
  if (!start_draining()) return settle();
  return {};
}

bool TxnWriter::start_draining() {
  // The last thread saw an empty queue and ended (or is ending).
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mu_);
  running_ = true;
  std::optional<std::thread> drainer = try_start_thread(store::start_thread, [this] { drain(); });
  if (!drainer) {
    // No thread to be had: the queue is taken here, as it would have been
    // on it.
    lock.unlock();
    drain();
    return false;
  }
  thread_ = std::move(*drainer);
  return true;
}

void TxnWriter::drain() {
  std::unique_lock lock(mu_);
  // The COMMIT is asked for after the last job was queued: every job it
  // follows is among those taken with it. So is the stream's end.
  while (!queue_.empty() || commit_asked_ || end_asked_) {
    std::vector<std::vector<BulkStatement>> waiting;
    while (!queue_.empty()) {
      waiting.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool commits = std::exchange(commit_asked_, false);
    const bool ends = std::exchange(end_asked_, false);
    CopyStream* stream = streaming_ || ends || stream_.active() ? &stream_ : nullptr;
    // Read under the lock: the owner's next submit sets them again.
    PooledConn& conn = *conn_;
    const PgLayout& layout = *layout_;
    changed_.notify_all();
    lock.unlock();
    std::vector<BulkStatement> job;
    if (!waiting.empty()) job = waiting.size() == 1 ? std::move(waiting.front()) : merge_jobs(std::move(waiting));
    Result<void> done;
    if (!job.empty() || commits) done = write_bulk(conn, layout, job, commits, stream);
    if (done && ends && stream_.active()) {
      done = stream_.finish(conn.client.get(), layout, false);
      if (!done) stream_.abandon(conn.client.get());
    }
    lock.lock();
    sent_.push_back(std::move(job));
    if (!done) {
      failed_ = std::move(done).error();
      queue_.clear();
      commit_asked_ = false;
      end_asked_ = false;
    } else if (commits) {
      committed_ = true;
    }
  }
  running_ = false;
  changed_.notify_all();
}

Result<bool> TxnWriter::commit() {
  std::vector<std::vector<BulkStatement>> sent;
  {
    std::unique_lock lock(mu_);
    streaming_ = false;
    if (!running_ && !failed_) {
      sent.swap(sent_);
      std::vector<BulkStatement> job = std::exchange(held_, {});
      PooledConn* conn = conn_;
      const PgLayout* layout = layout_;
      lock.unlock();
      if (thread_.joinable()) thread_.join();
      if (job.empty() && !stream_.active()) return false;
      KELNO_TRY_VOID(write_bulk(*conn, *layout, job, true, stream_.active() ? &stream_ : nullptr));
      return true;
    }
    if (!failed_) commit_asked_ = true;
  }
  KELNO_TRY_VOID(settle());
  std::lock_guard lock(mu_);
  return std::exchange(committed_, false);
}

void TxnWriter::drop_held() {
  std::lock_guard lock(mu_);
  held_.clear();
  streaming_ = false;
  // The rows the stream holds or has open would only be rolled back.
  end_asked_ = false;
  discard_stream_ = true;
}

void TxnWriter::stream_jobs() {
  std::lock_guard lock(mu_);
  streaming_ = true;
}

void TxnWriter::end_stream() {
  std::unique_lock lock(mu_);
  streaming_ = false;
  if (running_) {
    end_asked_ = true;
    return;
  }
  if (failed_ || !stream_.active()) return;
  end_asked_ = true;
  lock.unlock();
  // A failure to finish is kept for the next step, as a job's is.
  (void)start_draining();
}

Result<void> TxnWriter::settle() {
  std::vector<std::vector<BulkStatement>> sent;
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !running_; });
  }
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(mu_);
  sent.swap(sent_);
  const bool discard = std::exchange(discard_stream_, false);
  if (failed_) {
    KelnoError error = std::move(*failed_);
    failed_.reset();
    return std::unexpected(std::move(error));
  }
  PooledConn* conn = conn_;
  const PgLayout* layout = layout_;
  if (stream_.active()) {
    lock.unlock();
    if (discard) {
      stream_.abandon(conn->client.get());
    } else if (auto done = stream_.finish(conn->client.get(), *layout, false); !done) {
      stream_.abandon(conn->client.get());
      return done;
    }
    lock.lock();
  }
  if (held_.empty()) return {};
  std::vector<BulkStatement> job = std::exchange(held_, {});
  lock.unlock();
  return write_bulk(*conn, *layout, job);
}

}  // namespace kelno::store::pg
