#pragma once
// The VFS layers of the store (the file-kind guard, the page cipher) each
// have an xOpen of their own and pass every other method of the VFS through
// to the one below them.
#include <optional>
#include <string>
#include <utility>

struct sqlite3_vfs;
struct sqlite3_file;

namespace kelno::store {

using VfsOpen = int (*)(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags);

// The name of the layer `open` over `below`, "<prefix><below's name>",
// registered on first use (never as the default VFS); null when it cannot
// be. The layer's files are `head` bytes of its own followed by one of the
// VFS below; its pAppData is `below`.
const char* register_vfs_layer(const char* prefix, sqlite3_vfs* below, int head, VfsOpen open);

// A layer keeps its last failure in a thread-local text, so the handle that
// met it can name it: taken and cleared here, none when it is empty.
inline std::optional<std::string> take_error(std::string& last) {
  if (last.empty()) return std::nullopt;
  std::string out = std::move(last);
  last.clear();
  return out;
}

}  // namespace kelno::store
