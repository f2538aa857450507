#include "store/blob/blob_store.hpp"

#include <algorithm>
#include <cstring>

#include "store/blob/blob_file.hpp"
#include "store/blob/cas_uri.hpp"
#include "store/blobcrypt.hpp"
#include "store/kelno.hpp"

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

Result<std::string> blobs_dir_of(Kelno& store) {
  if (!store.blobs_dir()) return std::unexpected(db_err("this memory keeps no blob directory"));
  return *store.blobs_dir();
}

// A blob read back from storage: a stored body whose digest already matches
// its address is plaintext, whatever its first bytes say; otherwise a
// sealed header means a sealed blob.
enum class Stored { Plain, Sealed, Corrupt };

Stored classify(std::span<const std::uint8_t> stored, std::string_view hex) {
  if (cas_digest_hex(stored) == hex) return Stored::Plain;
  return looks_sealed(stored) ? Stored::Sealed : Stored::Corrupt;
}

}  // namespace

Result<std::string> put_blob(Kelno& store, std::span<const std::uint8_t> bytes) {
  KELNO_TRY_VOID(store.check_writable("put a blob"));
  const std::string hex = cas_digest_hex(bytes);
  KELNO_TRY(const std::string dir, blobs_dir_of(store));
  if (store.blob_key()) {
    KELNO_TRY(const Bytes sealed, blobcrypt::seal(*store.blob_key(), ascii(hex), bytes));
    KELNO_TRY_VOID(write_blob_file(dir, hex, sealed));
  } else {
    KELNO_TRY_VOID(write_blob_file(dir, hex, bytes));
  }
  return cas_uri_of_hex(hex);
}

Result<Bytes> get_blob(Kelno& store, std::string_view uri) {
  KELNO_TRY(const std::string hex, cas_hex(uri));
  KELNO_TRY(const std::string dir, blobs_dir_of(store));
  KELNO_TRY(Bytes stored, read_blob_file(dir, hex, uri));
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
  KELNO_TRY(const std::string dir, blobs_dir_of(store));
  KELNO_TRY(const BlobFileHead head, read_blob_head(dir, hex, uri, kSealedHeader));
  if (!looks_sealed(head.prefix)) return head.size;
  return head.size < blobcrypt::kOverhead ? 0 : head.size - blobcrypt::kOverhead;
}

Result<std::optional<Bytes>> read_blob_offline(std::string_view db_path, std::string_view uri) {
  KELNO_TRY(const std::string hex, cas_hex(uri));
  if (db_path.starts_with("postgres://") || db_path.starts_with("postgresql://")) {
    return std::unexpected(db_err("this build has no PostgreSQL backend"));
  }
  const std::string dir = std::string(db_path) + ".blobs";
  KELNO_TRY(Bytes stored, read_blob_file(dir, hex, uri));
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
