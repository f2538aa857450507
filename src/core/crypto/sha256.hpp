#pragma once
// SHA-256 through OpenSSL: content addresses, CAS URIs, statement hashes.
#include <array>
#include <cstdint>
#include <string_view>

namespace kelno::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Incremental form, for content that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  void* context_;  // EVP_MD_CTX, kept out of the header
};

}  // namespace kelno::core
