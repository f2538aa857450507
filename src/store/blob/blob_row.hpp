#pragma once
// Blobs of a memory that keeps no blob directory (a PostgreSQL memory): one
// row of the table `blobs(hash bytea PRIMARY KEY, body bytea NOT NULL)` per
// blob, keyed by the 32 raw digest bytes, the body as stored (plaintext or
// sealed). Rows are written once and never updated.
#include <cstddef>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "store/blob/stored_blob.hpp"
#include "store/db.hpp"

namespace kelno::store {

// `hex` is always 64 lower-case digits (cas_hex's answer).

// Inserts the row unless one exists for the digest; an existing row is left
// as it is.
core::Result<void> write_blob_row(Db& db, std::string_view hex, std::span<const std::uint8_t> stored);
// The stored body; "blob missing: {uri}" without a row, or when the body is
// not bytes. A handle's reads go through a statement prepared once
// (`once` false); a single read on a Db made for it (`once` true) does not
// prepare one, and a failure is the server's own error.
core::Result<Bytes> read_blob_row(Db& db, std::string_view hex, std::string_view uri, bool once = false);
// The stored length and at most its first `prefix` bytes, asked of the
// database (the body is not fetched).
core::Result<BlobHead> read_blob_row_head(Db& db, std::string_view hex, std::string_view uri, std::size_t prefix);

}  // namespace kelno::store
