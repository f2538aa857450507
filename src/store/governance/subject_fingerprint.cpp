/*
 * Hashes the subject's bytes exactly as given, without normalizing, so two Unicode spellings of
 * one name give different fingerprints.
 */
#include "store/governance/subject_fingerprint.hpp"

#include <span>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"

namespace kelno::store {

std::string subject_fingerprint(std::string_view subject) {
  const core::Sha256Digest digest = core::sha256(subject);
  return core::lower_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

}  // namespace kelno::store
