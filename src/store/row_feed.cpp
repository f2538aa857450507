#include "store/row_feed.hpp"

#include <sqlite3.h>

#include <string_view>

namespace kelno::store::rowfeed {
namespace {

// The pointer type name: a pointer bound under any other name (or by SQL
// text, which cannot bind pointers at all) reads as NULL, so no statement
// can make the table read memory it was not handed.
constexpr const char* kPointerType = "kelno_row_run";
constexpr std::string_view kValues = "VALUES ";

// Columns c0 … c15, then the hidden argument.
constexpr const char* kSchema =
    "CREATE TABLE x(c0,c1,c2,c3,c4,c5,c6,c7,c8,c9,c10,c11,c12,c13,c14,c15,run HIDDEN)";
constexpr int kRunColumn = static_cast<int>(kMaxWidth);

struct Cursor {
  sqlite3_vtab_cursor base{};
  const RowRun* run = nullptr;
  std::size_t rows = 0;
  std::size_t at = 0;
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(db, kSchema);
  if (rc != SQLITE_OK) return rc;
  // Only statements the store writes itself read it, never a view or a
  // trigger a file could carry.
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  *vtab = sqlite3_vtab{};
  *out = vtab;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// The one plan: the run given as the argument, read in order.
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == kRunColumn && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      if (!c.usable) return SQLITE_CONSTRAINT;
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      return SQLITE_OK;
    }
  }
  return SQLITE_CONSTRAINT;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = static_cast<Cursor*>(sqlite3_malloc(sizeof(Cursor)));
  if (cursor == nullptr) return SQLITE_NOMEM;
  *cursor = Cursor{};
  *out = &cursor->base;
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cursor) {
  sqlite3_free(cursor);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<Cursor*>(base);
  cursor->run = argc == 1 ? static_cast<const RowRun*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
  cursor->rows = cursor->run == nullptr ? 0 : cursor->run->rows();
  cursor->at = 0;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<Cursor*>(base)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto* cursor = reinterpret_cast<const Cursor*>(base);
  return cursor->at >= cursor->rows ? 1 : 0;
}

// Values are handed over without copies: the run outlives the statement's
// steps, and the engine copies each value into the row it builds.
int feed_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int col) {
  const auto* cursor = reinterpret_cast<const Cursor*>(base);
  const RowRun& run = *cursor->run;
  const auto c = static_cast<std::size_t>(col);
  if (col < 0 || c >= run.width) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const std::size_t k = cursor->at * run.width + c;
  if (run.values.empty()) {
    sqlite3_result_int64(ctx, run.integers[k]);
    return SQLITE_OK;
  }
  const SqlValue& v = run.values[k];
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    sqlite3_result_int64(ctx, *i);
  } else if (const auto* t = std::get_if<std::string>(&v)) {
    sqlite3_result_text64(ctx, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    // An empty blob is still a blob, never NULL.
    if (b->empty()) {
      sqlite3_result_zeroblob(ctx, 0);
    } else {
      sqlite3_result_blob64(ctx, b->data(), b->size(), SQLITE_STATIC);
    }
  } else if (const auto* d = std::get_if<double>(&v)) {
    sqlite3_result_double(ctx, *d);
  } else {
    sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite_int64* out) {
  *out = static_cast<sqlite_int64>(reinterpret_cast<const Cursor*>(base)->at);
  return SQLITE_OK;
}

const sqlite3_module kModule = [] {
  sqlite3_module m{};
  m.iVersion = 0;
  // No xCreate: the table exists only under its own name, never as a
  // table a schema could define.
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = feed_column;
  m.xRowid = rowid;
  return m;
}();

}  // namespace

int register_table(sqlite3* db) { return sqlite3_create_module_v2(db, "kelno_rows", &kModule, nullptr, nullptr); }

std::optional<std::string> insert_sql(std::string_view head, std::string_view row, std::size_t width) {
  if (width == 0 || width > kMaxWidth || !head.ends_with(kValues) || row.size() < 2 || row.front() != '(' ||
      row.back() != ')') {
    return std::nullopt;
  }
  std::string sql(head.substr(0, head.size() - kValues.size()));
  sql += "SELECT ";
  std::size_t k = 0;
  for (char c : row.substr(1, row.size() - 2)) {
    if (c == '?') {
      sql += 'c';
      sql += std::to_string(k++);
    } else {
      sql += c;
    }
  }
  if (k != width) return std::nullopt;
  sql += " FROM kelno_rows(?1)";
  return sql;
}

int bind(sqlite3_stmt* stmt, const RowRun& run) {
  return sqlite3_bind_pointer(stmt, 1, const_cast<RowRun*>(&run), kPointerType, nullptr);
}

}  // namespace kelno::store::rowfeed
