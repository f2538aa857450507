#pragma once
// The content-addressed blob store of a memory: attachments kept beside the
// grains, addressed by the SHA-256 of their bytes. Blobs are immutable; a
// memory opened with a passphrase stores them sealed (the address is still
// the digest of the plaintext), and every read re-verifies the address. A
// memory file keeps them in its ".blobs" directory, a PostgreSQL memory in
// its `blobs` table.
//
// Callers hold the facade's store mutex for the handle operations.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// The blob's CAS URI. STO-E004 on a read-only handle; storing the same
// bytes again writes nothing.
core::Result<std::string> put_blob(Kelno& store, std::span<const std::uint8_t> bytes);
// The plaintext under the URI: VAL-E001 for a malformed URI, STO-E001
// "blob missing" / "blob corrupt", CRY-E001 for a sealed blob without a key.
core::Result<Bytes> get_blob(Kelno& store, std::string_view uri);
// The plaintext length, from the stored size and header alone.
core::Result<std::uint64_t> blob_len(Kelno& store, std::string_view uri);

// One blob of the memory at `db_path` (a memory file's path, or a
// PostgreSQL URL with its `schema`), read without opening the memory (no
// handle, no registry entry, no lock, no schema check): its verified bytes,
// or none when it is sealed.
core::Result<std::optional<Bytes>> read_blob_offline(std::string_view db_path, std::string_view uri);

}  // namespace kelno::store
