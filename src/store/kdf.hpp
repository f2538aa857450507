#pragma once
// The passphrase key file "<path>.kdf": one line
//   "v1 argon2id <salt: 32 hex digits> <memory KiB> <passes> <lanes>\n"
// holding the public inputs of the argon2id derivation (no secret).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/db.hpp"
#include "store/secret_key.hpp"

namespace kelno::store {

struct KdfParams {
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t memory_kib = 19456;
  std::uint32_t time_cost = 2;
  std::uint32_t parallelism = 1;
};

// CRY-E001 carrying a text.
KelnoError kdf_err(std::string_view text);

Result<KdfParams> parse_kdf_sidecar(std::string_view text, std::string_view sidecar_path);
std::string format_kdf_sidecar(const KdfParams& params);
// argon2id (version 0x13), 32 bytes out; checks the costs first.
Result<SecretKey> derive_passphrase_key(std::string_view passphrase, const KdfParams& params);
// HKDF-SHA256, no salt, 32 bytes out.
Result<SecretKey> hkdf_sha256(const SecretKey& ikm, std::string_view info);

}  // namespace kelno::store
