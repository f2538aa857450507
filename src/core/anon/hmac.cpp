/*
 * Computes the MAC with OpenSSL's one-shot HMAC call and clears the temporary key digest
 * afterwards.
 */
#include "core/anon/hmac.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "core/crypto/sha256.hpp"

namespace kelno::core::anon {

Mac256 hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest hashed{};
  if (key.size() > 64) {
    hashed = sha256(key);
    key = std::string_view(reinterpret_cast<const char*>(hashed.data()), hashed.size());
  }
  // An empty view may hold a null pointer; this gives OpenSSL a real address to go with length 0.
  static const unsigned char kEmpty = 0;
  Mac256 mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()),
       message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       mac.data(), &length);
  // Must follow HMAC, because for long keys `key` points into this buffer.
  wipe(hashed.data(), hashed.size());
  return mac;
}

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace kelno::core::anon
