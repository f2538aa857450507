#pragma once
// The file-kind guard: a VFS over a base VFS that refuses to open any file
// whose name holds something other than a regular file (a FIFO, a
// directory, a device, a socket; for every file but the main database, a
// symbolic link too), before the base VFS opens it. The engine opens files
// of its own beside a database (its journal, its log and the log's index),
// at the open and again at later transactions; a FIFO there would block the
// open for ever, and a directory or a link would fail with a text that
// names neither the file nor why.
//
// Only xOpen is the guard's own: the file object it hands back is the base
// VFS's, with the base's methods, so mapping, locking and shared memory work
// exactly as below it. The check and the base's open are two steps, so a
// file swapped in between is the base VFS's to meet; what the guard removes
// is the file already there.
#include <optional>
#include <string>

namespace kelno::store::guardvfs {

// The guard's name over the VFS named `base` (the platform's default when
// null), registered on first use and never as the default; null when that
// base VFS does not exist or cannot be wrapped.
const char* name(const char* base = nullptr);

// Why a file at `path` may not be opened beside a database: "not a regular
// file (a FIFO)" and the like; none when nothing is there or it is a regular
// file. `follow` resolves a symbolic link first (the main database may be
// reached through one), without it a link is itself refused. Never opens the
// file, so never blocks.
std::optional<std::string> refusal(const std::string& path, bool follow);

// The refusal, as a sentence naming the file, of the first of the engine's
// own names beside `database` (its journal, its log, the log's index) that
// holds something other than a regular file; none when all are absent or
// regular. Checked at an open, so that a link or a directory the engine
// would not open now (a log-mode file keeps no journal) is refused all the
// same, before anything opens any of them.
std::optional<std::string> refuse_engine_files(const std::string& database);

// The last refusal met on this thread, as a sentence naming the file, taken
// and cleared.
std::optional<std::string> take_last_error();

}  // namespace kelno::store::guardvfs
