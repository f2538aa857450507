#include "store/same_file_connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

namespace kelno::store {

bool open_same_file(const std::string& path, std::uint64_t dev, std::uint64_t ino, int flags, const char* vfs,
                    sqlite3** db) {
  if (sqlite3_open_v2(path.c_str(), db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, vfs) != SQLITE_OK) {
    return false;
  }
  // The descriptor is open now: the path still naming the same file
  // afterwards means this connection reaches that file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev &&
         static_cast<std::uint64_t>(st.st_ino) == ino;
}

}  // namespace kelno::store
