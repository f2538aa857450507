#include "store/guard_vfs.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <string_view>

#include "core/file/regular_file.hpp"
#include "core/json/debug_quote.hpp"
#include "store/vfs_forward.hpp"

namespace kelno::store::guardvfs {
namespace {

thread_local std::string t_last_error;

constexpr std::string_view kWalSuffix = "-wal";

sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Names the file and, for one the engine keeps beside a database, the
// database it belongs to.
std::string refusal_text(const std::string& file, const std::string& why, bool main_db) {
  const std::string tail =
      " \xE2\x80\x94 it was left as it is; move it away (the engine creates its own there when it needs one), "
      "then open again";
  if (main_db) return "database file " + core::quote_debug(file) + " is " + why + tail;
  return core::quote_debug(file) + " beside a database file is " + why +
         ": the database engine keeps its journal, its log and the log's index under such names" + tail;
}

// Refuses `file` on the calling thread's record; true when it may be opened.
bool admit(const std::string& file, bool main_db) {
  if (auto why = refusal(file, main_db)) {
    t_last_error = refusal_text(file, *why, main_db);
    return false;
  }
  return true;
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;
  if (name != nullptr) {
    const std::string zname(name);
    const bool main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    if (!admit(zname, main_db)) return SQLITE_CANTOPEN;
    // The log's index is opened by the base VFS itself, not through here,
    // right after the database or its log: both are its last chance.
    std::string base;
    if (main_db) base = zname;
    else if ((flags & SQLITE_OPEN_WAL) != 0 && zname.ends_with(kWalSuffix))
      base = zname.substr(0, zname.size() - kWalSuffix.size());
    if (!base.empty() && !admit(base + "-shm", false)) return SQLITE_CANTOPEN;
  }
  sqlite3_vfs* real = below(vfs);
  return real->xOpen(real, name, file, flags, out_flags);
}

}  // namespace

std::optional<std::string> refusal(const std::string& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // Nothing there, or metadata the base VFS will fail to read and report.
  if (rc != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return "not a regular file (" + core::file_kind(st.st_mode) + ")";
}

std::optional<std::string> refuse_engine_files(const std::string& database) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (!admit(database + suffix, false)) return take_last_error();
  }
  return std::nullopt;
}

const char* name(const char* base) {
  sqlite3_initialize();
  // The file object is the base VFS's own: no head of the guard's.
  return register_vfs_layer("kelno-file-guard/", sqlite3_vfs_find(base), 0, x_open);
}

std::optional<std::string> take_last_error() { return take_error(t_last_error); }

}  // namespace kelno::store::guardvfs
