/*
 * Turns plain multi-row INSERTs into binary COPYs. copy_target parses the SQL text into a table,
 * its columns and the shape of one row, or gives nothing when the text has any other form.
 * encode_constants encodes the row's literals ahead, and append_copy_rows merges them with the
 * parameters into row after row, which belong between append_copy_header and append_copy_trailer.
 * copy_command makes the matching statement, and end_copy closes the COPY and reads its answers.
 */
#include "store/pg/copy_target.hpp"

#include <algorithm>
#include <charconv>

#include "store/pg/binds.hpp"
#include "store/pg/pg_err.hpp"
#include "store/pg/prepared.hpp"

namespace kelno::store::pg {

using core::KelnoError;
using core::Result;

namespace {

bool same_fields(const std::vector<CopyField>& a, const std::vector<CopyField>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CopyField& x, const CopyField& y) {
    return x.placeholder == y.placeholder && x.constant == y.constant;
  });
}

// The fields of one row of a row form ("?1,?2,NULL,1"); none when a field
// is neither a placeholder nor a constant.
std::optional<std::vector<CopyField>> row_fields(std::string_view row) {
  std::vector<CopyField> out;
  // The bound includes row.size() so that an empty row or a trailing comma yields an empty field,
  // which is refused below. After the last real field `at` is one past the size and the loop ends.
  for (std::size_t at = 0; at <= row.size();) {
    const std::size_t comma = std::min(row.find(',', at), row.size());
    const std::string_view field = row.substr(at, comma - at);
    at = comma + 1;
    // The number is not kept: append_copy_rows hands out parameters from left to right, so the
    // placeholders must count up in that order.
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
    // Refuses a number too large for int64 and one followed by other characters, such as "1-2",
    // where parsing stops after the 1.
    if (field.empty() || ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    out.push_back({false, v});
  }
  return out;
}

void append_field(std::string& out, const std::string* field) {
  if (field == nullptr) {
    append_big_endian<std::uint32_t>(out, 0xFFFFFFFFu);
    return;
  }
  append_big_endian(out, static_cast<std::uint32_t>(field->size()));
  out += *field;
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
  // Starts at the first row's own parenthesis, the last character of kValues.
  const std::string_view rows = sql.substr(values + kValues.size() - 1);
  // No space is in the set, so a trailing clause such as ON CONFLICT or RETURNING refuses the
  // statement, as does a quoted string or a function call.
  if (rows.find_first_not_of("(?0123456789,)NUL-") != std::string_view::npos) return std::nullopt;
  // Only such plain names pass, because copy_command puts the table and columns into its text
  // unquoted.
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
  // append_copy_rows steps through the parameters by `width`; a width of 0 would never advance.
  if (t.width == 0) return std::nullopt;
  // Empty fields mean that every column is a placeholder. "(?1,NULL,?2)" gives width 2 and keeps
  // its three fields; "(?1,?2)" gives width 2 and keeps none.
  if (t.width != first.size()) t.fields = std::move(first);
  return t;
}

bool same_target(const CopyTarget& a, const CopyTarget& b) {
  // The width needs no comparing: it follows from the columns and fields.
  return a.table == b.table && a.columns == b.columns && same_fields(a.fields, b.fields);
}

std::string copy_command(const PgLayout& layout, const CopyTarget& target) {
  return "COPY \"" + layout.schema_for(target.table) + "\"." + target.table + "(" + target.columns +
         ") FROM STDIN (FORMAT binary)";
}

// Gives every column its own placeholder, constants included, so that parameter j has the type of
// column j.
std::string constants_statement(const PgLayout& layout, const CopyTarget& target) {
  std::string sql = "INSERT INTO \"" + layout.schema_for(target.table) + "\"." + target.table + "(" + target.columns +
                    ") VALUES (";
  for (std::size_t j = 0; j < target.fields.size(); ++j) sql += (j > 0 ? ",$" : "$") + std::to_string(j + 1);
  sql += ")";
  return sql;
}

Result<CopyConstants> encode_constants(PooledConn& conn, const PgLayout& layout, const CopyTarget& target) {
  // A slot left empty, for a placeholder or a NULL, stays without a value; append_copy_rows writes
  // NULL for a constant without one.
  CopyConstants out(target.fields.size());
  Params values;
  std::vector<std::size_t> at;
  for (std::size_t j = 0; j < target.fields.size(); ++j) {
    if (target.fields[j].placeholder || !target.fields[j].constant) continue;
    values.emplace_back(*target.fields[j].constant);
    at.push_back(j);
  }
  if (values.empty()) return out;
  // Prepared for the parameter types the server infers, as COPY's binary fields must have exactly
  // the column's type. For the fields ?,NULL,1 `values` holds just the 1 and `at` holds 2, so type
  // 2 encodes it and it lands in out[2].
  KELNO_TRY(auto stmt, prepare(conn, constants_statement(layout, target), true));
  std::vector<Oid> types;
  for (std::size_t j : at) types.push_back(j < stmt.param_types.size() ? stmt.param_types[j] : kInt8Oid);
  KELNO_TRY(auto encoded, encode_params(values, types));
  for (std::size_t k = 0; k < at.size(); ++k) out[at[k]] = std::move(encoded.storage[k]);
  return out;
}

void append_copy_header(std::string& out) {
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  out.append(kSignature, sizeof kSignature - 1);
  out.push_back('\0');
  // No flags, no header extension.
  append_big_endian<std::uint32_t>(out, 0);
  append_big_endian<std::uint32_t>(out, 0);
}

void append_copy_trailer(std::string& out) { append_big_endian<std::uint16_t>(out, 0xFFFFu); }

// With width 2 and five parameters, rows start at 0 and 2, and the fifth parameter is only
// checked. `constants` must come from the same target, as it is indexed by column. A failure can
// leave a half-written row in `out`, so the data must then be dropped.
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

// Null in `abandon` ends the COPY normally; a text makes the server fail it. `then_commit` sends
// nothing: it says that the COPY's query also held a COMMIT, whose answer is due. Reading until
// PQgetResult gives null is what frees the connection for its next command, and the first failure
// is the one kept.
std::optional<KelnoError> end_copy(PGconn* c, const char* abandon, bool then_commit) {
  if (PQputCopyEnd(c, abandon) != 1) return pg_err(nullptr, c);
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
  // A COPY that succeeded without an answer to the COMMIT must not pass for a committed
  // transaction.
  if (then_commit && !failed && answers < 2) failed = pg_err(nullptr, c);
  return failed;
}

}  // namespace kelno::store::pg
