#include "core/authz/subject_fingerprint.hpp"

#include "core/anon/hmac.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"

namespace kelno::core {
namespace {

// Keeps fingerprints apart from every other MAC made with the memory key
// (pseudonym tokens, mapping ids), so no value of one can stand for another.
constexpr std::string_view kDomain = "kelno/audit-subject/v1\n";
constexpr std::size_t kBytes = 8;

}  // namespace

std::string keyed_fingerprint(std::string_view plain, std::span<const std::uint8_t> key) {
  const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
  std::string message(kDomain);
  message.append(plain);
  const anon::Mac256 mac = anon::hmac_sha256(k, message);
  return lower_hex(std::span<const std::uint8_t>(mac.data(), kBytes));
}

std::string subject_fingerprint(std::string_view subject, FingerprintKey key) {
  const Sha256Digest digest = sha256(subject);
  std::string plain = lower_hex(std::span<const std::uint8_t>(digest.data(), kBytes));
  if (!key) return plain;
  return keyed_fingerprint(plain, *key);
}

std::string_view subject_ref_scheme(bool keyed) { return keyed ? "hmac-sha256-64/hex" : "sha256-64/hex"; }

}  // namespace kelno::core
