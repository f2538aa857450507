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
// WAL and temporary files are refused: an encrypted connection runs in
// rollback-journal mode with temporary data in memory.
#include <cstdint>
#include <optional>
#include <string>

#include "store/secret_key.hpp"

namespace kelno::store::pagevfs {

inline constexpr int kReserve = 28;
inline constexpr int kPageSize = 4096;

// The VFS name, registered on first use (never as the default VFS).
const char* name();

// The key the next main-database open on this thread takes. Cleared (and
// wiped) by the open.
void set_pending_key(const SecretKey& key, std::uint8_t role);
void clear_pending_key();

// The last sealing or authentication failure met on this thread, taken and
// cleared.
std::optional<std::string> take_last_error();

}  // namespace kelno::store::pagevfs
