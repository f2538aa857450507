#include "store/blob/blob_store.hpp"

#include <algorithm>
#include <cstring>

#include "store/blob/blob_file.hpp"
#include "store/blob/blob_row.hpp"
#include "store/blob/cas_uri.hpp"
#include "store/blobcrypt.hpp"
#include "store/kelno.hpp"
#include "store/pg/pg_db.hpp"
#include "store/pg/url.hpp"

namespace kelno::store {
namespace {

constexpr std::uint8_t kSealedMagic[9] = {'M', 'G', 'B', '-', 'B', 'L', 'O', 'B', '1'};
// Magic, version and nonce.
constexpr std::size_t kSealedHeader = 21;

bool looks_sealed(std::span<const std::uint8_t> stored) {
  return stored.size() >= kSealedHeader && std::memcmp(stored.data(), kSealedMagic, sizeof kSealedMagic) == 0;
}

std::span<const std::uint8_t> ascii(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

KelnoError corrupt(std::string_view uri) { return db_err("blob corrupt: " + std::string(uri)); }

// A blob read back from storage: a stored body whose digest already matches
// its address is plaintext, whatever its first bytes say; otherwise a
// sealed header means a sealed blob.
enum class Stored { Plain, Sealed, Corrupt };

Stored classify(std::span<const std::uint8_t> stored, std::string_view hex) {
  if (cas_digest_hex(stored) == hex) return Stored::Plain;
  return looks_sealed(stored) ? Stored::Sealed : Stored::Corrupt;
}

// A memory file keeps its blobs as files of its blob directory; a memory
// without one (PostgreSQL) as rows of its `blobs` table.
Result<void> write_stored(Kelno& store, std::string_view hex, std::span<const std::uint8_t> stored) {
  if (store.blobs_dir()) return write_blob_file(*store.blobs_dir(), hex, stored);
  return write_blob_row(store.db(), hex, stored);
}

Result<Bytes> read_stored(Kelno& store, std::string_view hex, std::string_view uri) {
  if (store.blobs_dir()) return read_blob_file(*store.blobs_dir(), hex, uri);
  return read_blob_row(store.db(), hex, uri);
}

Result<BlobHead> read_stored_head(Kelno& store, std::string_view hex, std::string_view uri) {
  if (store.blobs_dir()) return read_blob_head(*store.blobs_dir(), hex, uri, kSealedHeader);
  return read_blob_row_head(store.db(), hex, uri, kSealedHeader);
}

}  // namespace

Result<std::string> put_blob(Kelno& store, std::span<const std::uint8_t> bytes) {
  KELNO_TRY_VOID(store.check_writable("put a blob"));
  const std::string hex = cas_digest_hex(bytes);
  if (store.blob_key()) {
    KELNO_TRY(const Bytes sealed, blobcrypt::seal(*store.blob_key(), ascii(hex), bytes));
    KELNO_TRY_VOID(write_stored(store, hex, sealed));
  } else {
    KELNO_TRY_VOID(write_stored(store, hex, bytes));
  }
  return cas_uri_of_hex(hex);
}

Result<Bytes> get_blob(Kelno& store, std::string_view uri) {
  KELNO_TRY(const std::string hex, cas_hex(uri));
  KELNO_TRY(Bytes stored, read_stored(store, hex, uri));
  switch (classify(stored, hex)) {
    case Stored::Plain:
      return stored;
    case Stored::Corrupt:
      return std::unexpected(corrupt(uri));
    case Stored::Sealed:
      break;
  }
  if (!store.blob_key()) {
    return std::unexpected(KelnoError::crypto("this attachment is encrypted; reopen the memory with its key"));
  }
  KELNO_TRY(Bytes plain, blobcrypt::open(*store.blob_key(), ascii(hex), stored));
  if (cas_digest_hex(plain) != hex) return std::unexpected(corrupt(uri));
  return plain;
}

Result<std::uint64_t> blob_len(Kelno& store, std::string_view uri) {
  KELNO_TRY(const std::string hex, cas_hex(uri));
  KELNO_TRY(const BlobHead head, read_stored_head(store, hex, uri));
  if (!looks_sealed(head.prefix)) return head.size;
  return head.size < blobcrypt::kOverhead ? 0 : head.size - blobcrypt::kOverhead;
}

Result<std::optional<Bytes>> read_blob_offline(std::string_view db_path, std::string_view uri) {
  KELNO_TRY(const std::string hex, cas_hex(uri));
  Bytes stored;
  if (pg::is_postgres_url(db_path)) {
    // A Db over the memory's schema that opens nothing: no bootstrap, no
    // registry entry, one pooled connection for the one query.
    KELNO_TRY(auto db, pg::PgDb::attach(db_path));
    KELNO_TRY(stored, read_blob_row(*db, hex, uri, true));
  } else {
    KELNO_TRY(stored, read_blob_file(std::string(db_path) + ".blobs", hex, uri));
  }
  switch (classify(stored, hex)) {
    case Stored::Plain:
      return std::optional<Bytes>(std::move(stored));
    case Stored::Sealed:
      return std::optional<Bytes>{};
    case Stored::Corrupt:
      break;
  }
  return std::unexpected(corrupt(uri));
}

}  // namespace kelno::store
