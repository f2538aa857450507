#include "store/read_only_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "core/json/debug_quote.hpp"
#include "store/engine_held_files.hpp"

namespace kelno::store {

std::optional<std::string> unwritable_directory(const std::string& file) {
  std::string dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK) == 0) return std::nullopt;
  return dir;
}

namespace {

bool exists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

// Whether the file's header says rollback-journal mode, which a reader
// needs nothing beside the file for. A sealed file's header does not read
// as one, nor does a file that is not there: both count as not.
bool rollback_mode(const std::string& file) {
  // Asked of a file a handle may have open in the engine.
  const int fd = open_beside_engine(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  std::array<char, 20> header{};
  const bool read = ::pread(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
  close_beside_engine(fd);
  if (!read) return false;
  constexpr std::string_view kMagic("SQLite format 3\0", 16);
  return std::string_view(header.data(), kMagic.size()) == kMagic && header[18] == 1 && header[19] == 1;
}

}  // namespace

std::optional<std::string> read_only_directory_refusal(const std::string& file, std::string_view what) {
  const auto dir = unwritable_directory(file);
  if (!dir) return std::nullopt;
  std::string message = std::string(what) + core::quote_debug(file) + " is in the read-only directory " +
                        core::quote_debug(*dir) +
                        ": a handle that writes needs to write there (the database engine keeps its journal and "
                        "log files beside the file) \xE2\x80\x94 ";
  if (!exists(file)) return message + "create the memory in a writable directory";
  // A reader of a file in write-ahead-log mode needs the log and its index
  // beside it, and cannot create them here either.
  if (rollback_mode(file) || (exists(file + "-wal") && exists(file + "-shm"))) {
    return message + "open it with read_only=True to read it, or move the memory to a writable directory to write it";
  }
  return message + "to read it here, copy its " + core::quote_debug(file + "-wal") + " and " +
         core::quote_debug(file + "-shm") +
         " beside it (a reader needs them and cannot create them in this directory), or open it read-write once "
         "in a writable directory, which leaves both beside it, and copy the three files here; then open it with "
         "read_only=True. To write it, move the memory to a writable directory";
}

}  // namespace kelno::store
