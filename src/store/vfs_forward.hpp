#pragma once
// The VFS layers of the store (the file-kind guard, the page cipher) each
// have an xOpen of their own and pass every other method of the VFS through
// to the one below them.
struct sqlite3_vfs;
struct sqlite3_file;

namespace kelno::store {

using VfsOpen = int (*)(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags);

// The name of the layer `open` over `below`, "<prefix><below's name>",
// registered on first use (never as the default VFS); null when it cannot
// be. The layer's files are `head` bytes of its own followed by one of the
// VFS below; its pAppData is `below`.
const char* register_vfs_layer(const char* prefix, sqlite3_vfs* below, int head, VfsOpen open);

}  // namespace kelno::store
