/*
 * Copies the key bytes in and overwrites them through OPENSSL_cleanse, whose writes the optimizer
 * may not remove; wipe_bytes skips null or empty buffers.
 */
#include "store/secret_key.hpp"

#include <openssl/crypto.h>

#include <algorithm>

namespace kelno::store {

SecretKey::SecretKey(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

void SecretKey::wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void wipe_bytes(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace kelno::store
