#pragma once
// The author key of a memory handle (host configuration, never stored) and
// the Ed25519 primitives attestations use.
//
// Signed message, 48 bytes:
//   offset 0   15 bytes  kAttestDomain (ASCII)
//   offset 15   1 byte   0x00
//   offset 16  32 bytes  the attested grain's content address
#include <array>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::core {
class Observation;
}

struct evp_pkey_st;

namespace kelno::store {

// Names the scheme and its version; the same in every build.
inline constexpr std::string_view kAttestDomain = "kelno-attest-v1";
static_assert(kAttestDomain.size() == 15);

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Lower-case hex of the first 8 bytes of SHA-256 over the public key.
std::string key_id_of(const PublicKey& key);

// Trimmed hex of either case, exactly 32 bytes; CRY-E004 "{what}: not hex:
// ..." or "{what}: expected 32 bytes (64 hex characters), got N".
core::Result<std::array<std::uint8_t, 32>> parse_hex32(std::string_view what, std::string_view text);

// True when the bytes decode as a point of the curve (RFC 8032 5.1.3); the
// signature library takes any 32 bytes as a raw key, so trusted keys are
// checked here first. `why` gets the reason on false.
bool is_valid_public_key(const PublicKey& key, std::string& why);

// Plain RFC 8032 verification over the 48-byte message for `hash`.
bool verify_attestation_signature(const PublicKey& key, const core::Hash& hash, std::span<const std::uint8_t> sig);

// A public key held ready for many verifications.
class VerifyKey {
 public:
  explicit VerifyKey(const PublicKey& key);
  bool verify(const core::Hash& hash, std::span<const std::uint8_t> sig) const;
  const PublicKey& bytes() const { return bytes_; }

 private:
  PublicKey bytes_;
  std::shared_ptr<evp_pkey_st> pkey_;
};

class Signer {
 public:
  // The seed is copied, used and wiped; the copy kept for signing is wiped
  // when the signer goes.
  static core::Result<Signer> from_seed(const std::array<std::uint8_t, 32>& seed);
  Signer(Signer&& other) noexcept;
  Signer& operator=(Signer&&) = delete;
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  ~Signer();

  const std::string& key_id() const { return key_id_; }
  const PublicKey& public_key() const { return public_key_; }
  core::Result<Signature> sign(const core::Hash& hash) const;
  // The attestation grain of `hash`, created at the attested grain's time,
  // so one key over one grain always gives the same bytes.
  core::Result<core::Observation> attestation_for(const core::Hash& hash, std::int64_t created_at_ms) const;

 private:
  Signer() = default;
  std::array<std::uint8_t, 32> seed_{};
  PublicKey public_key_{};
  std::string key_id_;
  // The expanded key, so a signature costs one signing operation.
  std::shared_ptr<evp_pkey_st> pkey_;
};

}  // namespace kelno::store
