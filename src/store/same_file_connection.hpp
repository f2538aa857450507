#pragma once
// A second engine connection on a memory file a handle already holds, for
// work that runs beside the handle's own connection (split reads, folding
// the log). The path may have been renamed over since the handle opened
// it, so the connection is only used if the path still names that file.
#include <cstdint>
#include <string>

struct sqlite3;

namespace kelno::store {

// Opens `*db` on `path` through `vfs` with the engine's `flags`, and
// answers whether it reaches the file of device `dev` and inode `ino`. On
// false the caller still closes a `*db` that was set.
bool open_same_file(const std::string& path, std::uint64_t dev, std::uint64_t ino, int flags, const char* vfs,
                    sqlite3** db);

}  // namespace kelno::store
