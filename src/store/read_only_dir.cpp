#include "store/read_only_dir.hpp"

#include <unistd.h>

#include <filesystem>

#include "core/json/debug_quote.hpp"

namespace kelno::store {

std::optional<std::string> unwritable_directory(const std::string& file) {
  std::string dir = std::filesystem::path(file).parent_path().string();
  if (dir.empty()) dir = ".";
  if (::access(dir.c_str(), W_OK) == 0) return std::nullopt;
  return dir;
}

std::optional<std::string> read_only_directory_refusal(const std::string& file, std::string_view what) {
  const auto dir = unwritable_directory(file);
  if (!dir) return std::nullopt;
  return std::string(what) + core::quote_debug(file) + " is in the read-only directory " + core::quote_debug(*dir) +
         ": a handle that writes needs to write there (the database engine keeps its journal and log files beside "
         "the file) \xE2\x80\x94 open it with read_only=True to read it, or move the memory to a writable directory "
         "to write it";
}

}  // namespace kelno::store
