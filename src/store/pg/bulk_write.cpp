#include "store/pg/bulk_write.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>
#include <unordered_set>
#include <utility>

#include "store/pg/binds.hpp"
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

// The answer to a COMMIT that ran: a transaction already aborted would
// have answered ROLLBACK with no error.
std::optional<KelnoError> commit_failure(PGresult* r, PGconn* c) {
  if (PQresultStatus(r) != PGRES_COMMAND_OK) return pg_err(r, c);
  if (std::string_view(PQcmdStatus(r)) != kCommit) return KelnoError::storage("the transaction was rolled back");
  return std::nullopt;
}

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

// The constants of a COPY row form, encoded for their columns' types; none
// for NULL and for placeholders.
using CopyConstants = std::vector<std::optional<std::string>>;

void append_field(std::string& out, const std::string* field) {
  if (field == nullptr) {
    append_big_endian<std::uint32_t>(out, 0xFFFFFFFFu);
    return;
  }
  append_big_endian(out, static_cast<std::uint32_t>(field->size()));
  out += *field;
}

// Appends the rows of one statement in COPY's binary row format, whose
// fields are the same bytes as binary parameters, each encoded straight
// into `out`; the constants of the row form fill the columns that hold no
// placeholder. A value that cannot be bound refuses the statement as
// encode_params would (the first such parameter, in parameter order), with
// part of its rows left in `out`.
Result<void> append_copy_rows(std::string& out, const Params& params, const std::vector<Oid>& types,
                              const CopyTarget& target, const CopyConstants& constants) {
  const std::size_t width = target.width;
  const std::size_t columns = target.fields.empty() ? width : target.fields.size();
  std::size_t next = 0;
  for (std::size_t at = 0; at + width <= params.size(); at += width) {
    append_big_endian(out, static_cast<std::uint16_t>(columns));
    next = at;
    for (std::size_t j = 0; j < columns; ++j) {
      if (!target.fields.empty() && !target.fields[j].placeholder) {
        append_field(out, constants[j] ? &*constants[j] : nullptr);
        continue;
      }
      KELNO_TRY_VOID(append_copy_field(out, params, next++, types));
    }
    next = at + width;
  }
  // Parameters past the last whole row are sent nowhere, but refuse the
  // statement all the same.
  for (; next < params.size(); ++next) KELNO_TRY_VOID(check_encodable(params, next, types));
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
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  std::string chunk(kSignature, sizeof kSignature - 1);
  chunk.reserve(2 * kChunk);
  chunk.push_back('\0');
  append_big_endian<std::uint32_t>(chunk, 0);
  append_big_endian<std::uint32_t>(chunk, 0);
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
    append_big_endian<std::uint16_t>(chunk, 0xFFFFu);
    sent = PQputCopyData(c, chunk.data(), static_cast<int>(chunk.size())) == 1;
  }
  // A COPY ended with an error message stores none of its rows.
  const char* abandon = unencodable ? "the client could not encode a row" : "the client could not send the rows";
  if (PQputCopyEnd(c, whole && sent ? nullptr : abandon) != 1) return std::unexpected(pg_err(nullptr, c));
  std::optional<KelnoError> failed;
  std::size_t answers = 0;
  while (PGresult* r = PQgetResult(c)) {
    const ResultPtr owned(r);
    // The COPY's answer, then the COMMIT's.
    if (++answers > 1 && !failed) {
      failed = commit_failure(r, c);
    } else if (PQresultStatus(r) != PGRES_COMMAND_OK && !failed) {
      failed = pg_err(r, c);
    }
  }
  if (then_commit && !failed && answers < 2) failed = pg_err(nullptr, c);
  if (unencodable) return std::unexpected(std::move(*unencodable));
  if (!sent && !failed) failed = pg_err(nullptr, c);
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

bool same_fields(const std::vector<CopyField>& a, const std::vector<CopyField>& b);

bool same_target(const CopyTarget& a, const CopyTarget& b) {
  return a.table == b.table && a.columns == b.columns && same_fields(a.fields, b.fields);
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

std::string copy_command(const PgLayout& layout, const CopyTarget& target) {
  return "COPY \"" + layout.schema_for(target.table) + "\"." + target.table + "(" + target.columns +
         ") FROM STDIN (FORMAT binary)";
}

// The integer constants of the target's row form, encoded for the types of
// their columns, which the server gives for an insert of every column as a
// placeholder.
Result<CopyConstants> encode_constants(PooledConn& conn, const PgLayout& layout, const CopyTarget& target) {
  CopyConstants out(target.fields.size());
  Params values;
  std::vector<std::size_t> at;
  for (std::size_t j = 0; j < target.fields.size(); ++j) {
    if (target.fields[j].placeholder || !target.fields[j].constant) continue;
    values.emplace_back(*target.fields[j].constant);
    at.push_back(j);
  }
  if (values.empty()) return out;
  std::string sql = "INSERT INTO \"" + layout.schema_for(target.table) + "\"." + target.table + "(" + target.columns +
                    ") VALUES (";
  for (std::size_t j = 0; j < target.fields.size(); ++j) sql += (j > 0 ? ",$" : "$") + std::to_string(j + 1);
  sql += ")";
  KELNO_TRY(auto stmt, prepare(conn, sql, true));
  std::vector<Oid> types;
  for (std::size_t j : at) types.push_back(j < stmt.param_types.size() ? stmt.param_types[j] : kInt8Oid);
  KELNO_TRY(auto encoded, encode_params(values, types));
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(encoded.storage[k]);
  return out;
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

// The fields of one row of a row form ("?1,?2,NULL,1"); none when a field
// is neither a placeholder nor a constant.
std::optional<std::vector<CopyField>> row_fields(std::string_view row) {
  std::vector<CopyField> out;
  for (std::size_t at = 0; at <= row.size();) {
    const std::size_t comma = std::min(row.find(',', at), row.size());
    const std::string_view field = row.substr(at, comma - at);
    at = comma + 1;
    if (field.starts_with('?') && field.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      out.push_back({});
      continue;
    }
    if (field == "NULL") {
      out.push_back({false, std::nullopt});
      continue;
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (field.empty() || ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    out.push_back({false, v});
  }
  return out;
}

bool same_fields(const std::vector<CopyField>& a, const std::vector<CopyField>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CopyField& x, const CopyField& y) {
    return x.placeholder == y.placeholder && x.constant == y.constant;
  });
}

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
  if (rows.find_first_not_of("(?0123456789,)NUL-") != std::string_view::npos) return std::nullopt;
  if (t.table.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) return std::nullopt;
  if (t.columns.find_first_not_of("abcdefghijklmnopqrstuvwxyz_,") != std::string::npos) return std::nullopt;
  const std::size_t column_count = static_cast<std::size_t>(std::count(t.columns.begin(), t.columns.end(), ',')) + 1;
  // Every row must spell the first row's fields: placeholders where it has
  // them, the same constants elsewhere.
  std::vector<CopyField> first;
  for (std::size_t at = 0, row = 0; at < rows.size(); ++row) {
    if (rows[at] != '(') return std::nullopt;
    const std::size_t close = rows.find(')', at);
    if (close == std::string_view::npos) return std::nullopt;
    auto fields = row_fields(rows.substr(at + 1, close - at - 1));
    if (!fields || fields->size() != column_count) return std::nullopt;
    if (row == 0) {
      first = std::move(*fields);
    } else if (!same_fields(*fields, first)) {
      return std::nullopt;
    }
    at = close + 1;
    if (at < rows.size() && rows[at++] != ',') return std::nullopt;
  }
  t.width = static_cast<std::size_t>(std::count_if(first.begin(), first.end(), [](const CopyField& f) { return f.placeholder; }));
  if (t.width == 0) return std::nullopt;
  if (t.width != first.size()) t.fields = std::move(first);
  return t;
}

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

Result<void> write_bulk(PooledConn& conn, const PgLayout& layout, std::vector<BulkStatement>& statements,
                        bool then_commit) {
  std::unordered_set<std::string_view> distinct;
  for (const BulkStatement& s : statements) distinct.insert(s.text);
  // Made room for all at once: emptying the cache midway would forget
  // statements prepared for this very job.
  if (conn.statements.size() + distinct.size() > PooledConn::kMaxStatements) clear_statements(conn);
  const StatementPin pin(conn);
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
  if (then_commit && !committed) return run_pipeline(c, {}, true);
  return {};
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
  if (!running_ && held_.size() + job.size() < kMinQueuedStatements) {
    held_.insert(held_.end(), std::make_move_iterator(job.begin()), std::make_move_iterator(job.end()));
    return {};
  }
  if (!held_.empty()) queue_.push_back(std::exchange(held_, {}));
  queue_.push_back(std::move(job));
  if (running_) return {};
  // The last thread saw an empty queue and ended (or is ending).
  lock.unlock();
  if (thread_.joinable()) thread_.join();
  lock.lock();
  running_ = true;
  std::optional<std::thread> drainer = try_start_thread(store::start_thread, [this] { drain(); });
  if (!drainer) {
    // No thread to be had: the job runs here, as it would have on it.
    lock.unlock();
    drain();
    return settle();
  }
  thread_ = std::move(*drainer);
  return {};
}

void TxnWriter::drain() {
  std::unique_lock lock(mu_);
  // The COMMIT is asked for after the last job was queued: every job it
  // follows is among those taken with it.
  while (!queue_.empty() || commit_asked_) {
    std::vector<std::vector<BulkStatement>> waiting;
    while (!queue_.empty()) {
      waiting.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    const bool commits = std::exchange(commit_asked_, false);
    // Read under the lock: the owner's next submit sets them again.
    PooledConn& conn = *conn_;
    const PgLayout& layout = *layout_;
    changed_.notify_all();
    lock.unlock();
    std::vector<BulkStatement> job;
    if (!waiting.empty()) job = waiting.size() == 1 ? std::move(waiting.front()) : merge_jobs(std::move(waiting));
    auto done = write_bulk(conn, layout, job, commits);
    lock.lock();
    sent_.push_back(std::move(job));
    if (!done) {
      failed_ = std::move(done).error();
      queue_.clear();
      commit_asked_ = false;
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
    if (!running_ && !failed_) {
      sent.swap(sent_);
      std::vector<BulkStatement> job = std::exchange(held_, {});
      PooledConn* conn = conn_;
      const PgLayout* layout = layout_;
      lock.unlock();
      if (thread_.joinable()) thread_.join();
      if (job.empty()) return false;
      KELNO_TRY_VOID(write_bulk(*conn, *layout, job, true));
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
  if (failed_) {
    KelnoError error = std::move(*failed_);
    failed_.reset();
    return std::unexpected(std::move(error));
  }
  if (held_.empty()) return {};
  std::vector<BulkStatement> job = std::exchange(held_, {});
  PooledConn& conn = *conn_;
  const PgLayout& layout = *layout_;
  lock.unlock();
  return write_bulk(conn, layout, job);
}

}  // namespace kelno::store::pg
