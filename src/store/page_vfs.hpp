#pragma once
// The page-cipher VFS: a shim over the platform VFS that seals every
// database page, and every page image of the rollback journal, with
// AES-256-GCM.
//
// Page layout (page size P, fixed before a file is created; the last
// kReserve bytes of every page are reserved, so the engine never stores data
// there):
//
//   offset      length     field
//   0           P - 28     ciphertext of the page's first P - 28 bytes
//   P - 28      12         nonce, fresh for every write
//   P - 16      16         tag
//
// Associated data: the page number (4 bytes, little-endian) and a role byte
// (the file's role; with 0x80 set for a journal page image), so a page cannot
// be moved to another page number, into the other file sharing the key, or
// between the journal and the database.
//
// A journal record is a 4-byte big-endian page number, the page image and a
// 4-byte checksum, written as three separate writes; only the page image is
// sealed, with the page number that precedes it. The journal header is left
// as it is: the sector size this VFS reports (512) keeps it apart from page
// images by size.
//
// A log frame (write-ahead mode) is a 24-byte frame header and a page
// image, the page sealed like a database page with 0x40 set in the role
// byte, the header's two checksums masked (see page_vfs.cpp). For a memory
// whose key file says "log-bound", a log page's associated data also holds
// its frame's index in the log (8 bytes, big-endian) and the log header's
// two salts, so a frame moved within the log, or replayed from an older log
// of the same memory, fails authentication; a log of a key file without
// the mark (an earlier build's) keeps the page number and role alone. The
// log's index in shared memory holds no page contents and passes through.
//
// Temporary files are refused: an encrypted connection keeps temporary data
// in memory.
#include <cstdint>
#include <optional>
#include <string>

#include "store/secret_key.hpp"

namespace kelno::store::pagevfs {

inline constexpr int kReserve = 28;
inline constexpr int kPageSize = 4096;

// The VFS name over the file-kind guard over the VFS named `base` (the
// platform's default when null), registered on first use (never as the
// default VFS); null when it cannot be.
const char* name(const char* base = nullptr);

// The key the next main-database open on this thread takes, and whether its
// log binds pages to their frames. Cleared (and wiped) by the open.
void set_pending_key(const SecretKey& key, std::uint8_t role, bool bind_log_frames);
void clear_pending_key();

// The last sealing or authentication failure met on this thread, taken and
// cleared.
std::optional<std::string> take_last_error();

}  // namespace kelno::store::pagevfs
