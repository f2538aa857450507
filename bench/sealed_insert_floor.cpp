// The plain-insert floor of a memory's rows through the page cipher: the
// rows of a plain memory file inserted call by call, a commit a call, into
// empty copies of its tables in a new file that the engine's page-cipher
// VFS seals (or, with "clear", in a new file of the platform's VFS, the
// same procedure without the cipher). No code of the engine runs but the
// VFS: the floor a sealed memory's writer is measured against, as
// bench/write_floor.py's plain inserts are for a plain file.
//
//   sealed_insert_floor SOURCE DESTINATION sealed|clear CALLS
//
// CALLS holds a line per call: "table=rowid ..." for each table, the
// largest rowid the call had stored, or for a table without rowids the
// largest seq (table_ends in write_floor.py). The
// copy follows write_floor.py's insert_call_by_call: each call's rows in a
// transaction of its own, through the ordinary insert path (a WHERE clause
// keeps the library from copying records and index entries whole). The
// destination takes the source's page size and journal mode, the sync
// level, page cache and in-memory temporary store of the engine's handle,
// and the reserve the cipher needs. Prints the seconds the calls took.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store/embedded_db.hpp"
#include "write_order.hpp"
#include "store/page_vfs.hpp"
#include "store/secret_key.hpp"

namespace {

using Ends = std::map<std::string, std::int64_t>;

[[noreturn]] void fail(const std::string& what, sqlite3* db = nullptr) {
  std::fprintf(stderr, "sealed_insert_floor: %s%s%s\n", what.c_str(), db ? ": " : "", db ? sqlite3_errmsg(db) : "");
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message ? message : "";
    sqlite3_free(message);
    fail(sql + ": " + text);
  }
}

std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    fail("prepare " + sql, db);
  std::vector<std::vector<std::string>> out;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return out;
}

std::vector<Ends> read_calls(const char* path) {
  std::ifstream in(path);
  if (!in) fail(std::string("cannot read ") + path);
  std::vector<Ends> calls;
  for (std::string line; std::getline(in, line);) {
    Ends ends;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const auto eq = word.rfind('=');
      if (eq == std::string::npos) fail("bad call line: " + line);
      ends[word.substr(0, eq)] = std::stoll(word.substr(eq + 1));
    }
    calls.push_back(std::move(ends));
  }
  return calls;
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The destination, sealed under a key of its own or in the clear, with
// the source attached read-only through the platform's VFS.
sqlite3* open_destination(const std::string& source, const std::string& destination, bool sealed) {
  const char* vfs = nullptr;
  if (sealed) {
    vfs = kelno::store::pagevfs::name();
    if (vfs == nullptr) fail("the page-cipher VFS could not be registered");
    kelno::store::SecretKey::Bytes bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    kelno::store::pagevfs::set_pending_key(kelno::store::SecretKey(bytes),
                                           static_cast<std::uint8_t>(kelno::store::FileRole::Memory), true);
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(destination.c_str(), &db, flags, vfs);
  if (sealed) kelno::store::pagevfs::clear_pending_key();
  if (rc != SQLITE_OK) fail("open " + destination, db);
  exec(db, "ATTACH DATABASE " + literal("file:" + source + "?mode=ro&vfs=unix") + " AS src");
  const std::string page_size = rows(db, "PRAGMA src.page_size").at(0).at(0);
  const std::string journal = rows(db, "PRAGMA src.journal_mode").at(0).at(0);
  if (sealed) {
    int reserve = kelno::store::pagevfs::kReserve;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  }
  exec(db, "PRAGMA main.page_size=" + page_size);
  exec(db, "PRAGMA main.journal_mode=" + journal);
  exec(db, "PRAGMA main.synchronous=EXTRA");
  // The cipher refuses temporary files; both ways keep them in memory, as
  // the engine's handle does.
  exec(db, "PRAGMA temp_store=MEMORY");
  exec(db, "PRAGMA main.cache_size=-65536");
  // A sealed file is never mapped: its pages pass through the cipher.
  if (!sealed) exec(db, "PRAGMA main.mmap_size=1073741824");
  return db;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[3]) != "sealed" && std::string(argv[3]) != "clear")) {
    std::fprintf(stderr, "usage: sealed_insert_floor SOURCE DESTINATION sealed|clear CALLS\n");
    return 2;
  }
  const std::vector<Ends> calls = read_calls(argv[4]);
  sqlite3* db = open_destination(argv[1], argv[2], std::string(argv[3]) == "sealed");
  std::vector<std::string> tables;
  for (const auto& object : rows(db, "SELECT type, name, sql FROM src.sqlite_master WHERE sql IS NOT NULL "
                                     "AND name NOT LIKE 'sqlite_%' ORDER BY rowid")) {
    exec(db, object[2]);
    if (object[0] == "table") tables.push_back(object[1]);
  }
  std::map<std::string, std::string> columns;
  std::map<std::string, std::string> order;
  for (const std::string& t : tables) {
    std::string list;
    for (const auto& column : rows(db, "PRAGMA src.table_info(" + quoted(t) + ")"))
      list += (list.empty() ? "" : ",") + quoted(column[1]);
    columns[t] = list;
    order[t] = kelno::bench::write_order(db, "src", t);
  }
  Ends before;
  const auto t0 = std::chrono::steady_clock::now();
  for (const Ends& mark : calls) {
    exec(db, "BEGIN");
    for (const std::string& t : tables) {
      const auto end = mark.find(t);
      const std::int64_t upto = end == mark.end() ? 0 : end->second;
      // Rowids as in the memory: an INTEGER PRIMARY KEY is a copied
      // column, an implicit rowid is handed out in the same order.
      exec(db, "INSERT INTO main." + quoted(t) + "(" + columns[t] + ") SELECT " + columns[t] + " FROM src." +
                   quoted(t) + " WHERE " + order[t] + " > " + std::to_string(before[t]) + " AND " + order[t] +
                   " <= " + std::to_string(upto) + " ORDER BY " + order[t]);
      before[t] = std::max(before[t], upto);
    }
    exec(db, "COMMIT");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sqlite3_close(db);
  std::printf("%.6f\n", seconds);
  return 0;
}
