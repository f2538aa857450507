#pragma once
// Sealed blobs: AES-256-GCM with a fresh nonce per seal.
//
//   offset  length  field
//   0       8       magic "MGB-BLOB"
//   8       1       format version '1'
//   9       12      nonce
//   21      n       ciphertext of the n plaintext bytes
//   21+n    16      tag
//
// The associated data is not stored: the caller supplies it on both sides.
#include <cstdint>
#include <span>

#include "store/db.hpp"
#include "store/secret_key.hpp"

namespace kelno::store::blobcrypt {

inline constexpr std::size_t kOverhead = 37;

Result<Bytes> seal(const SecretKey& key, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t> plaintext);
Result<Bytes> open(const SecretKey& key, std::span<const std::uint8_t> aad,
                   std::span<const std::uint8_t> sealed);

}  // namespace kelno::store::blobcrypt
