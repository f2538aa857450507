#pragma once
// The trusted-authors document a host installs in a handle (never stored):
// the public keys whose attestations it trusts and the policy bundle import
// applies to unattested grains; and the read-only verification of every
// attestation of a memory against it.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/governance/attestations.hpp"
#include "store/governance/signer.hpp"

namespace kelno::store {

class Kelno;

enum class AttestPolicy : std::uint8_t { Off, Verify, Require };

// Trimmed "off", "verify" or "require"; CRY-E004 "policy must be off |
// verify | require, got \"...\"" otherwise.
core::Result<AttestPolicy> parse_attest_policy(std::string_view text);
std::string_view as_str(AttestPolicy policy);

struct AuthorValid {};
struct AuthorUnknownKey {};
struct AuthorInvalid {
  std::string message;
};
using AuthorCheck = std::variant<AuthorValid, AuthorUnknownKey, AuthorInvalid>;

class TrustedAuthors {
 public:
  // The whole document is read and checked before anything is returned.
  static core::Result<TrustedAuthors> from_json(std::string_view text);

  AuthorCheck check(const Attestation& attestation) const;
  // The key an attestation names, when its algorithm is ours and the key
  // is trusted; none otherwise.
  const VerifyKey* key_for(const Attestation& attestation) const;
  // `check` with the signature's verification already done by the caller
  // (with the key of `key_for`).
  AuthorCheck judge(const Attestation& attestation, bool signature_verifies) const;
  const std::map<std::string, VerifyKey>& keys() const { return keys_; }
  AttestPolicy policy = AttestPolicy::Verify;

 private:
  std::map<std::string, VerifyKey> keys_;  // by key id, bytewise
};

// Installs (replacing) the document; returns its number of keys. A refused
// document keeps the installed one.
core::Result<std::uint64_t> set_trusted_authors(Kelno& store, std::string_view json);
// Replaces the installed document's policy; nothing without a document.
void set_attest_policy(Kelno& store, AttestPolicy policy);

struct AttestReport {
  std::string policy = "off";
  std::uint64_t attestations = 0;
  std::uint64_t attested = 0;
  std::uint64_t unattested = 0;
  std::uint64_t attest_invalid = 0;
  std::uint64_t attest_unknown_key = 0;
  std::uint64_t attest_orphaned = 0;
  std::vector<std::string> invalid;
};

// Reads only; a bad attestation is a report entry, a storage error an error.
core::Result<AttestReport> verify_attestations(Kelno& store);

// Whether the memory holds an attestation of `hash` that checks valid
// against the installed document (false without one).
core::Result<bool> has_local_valid_attestation(Kelno& store, const core::Hash& hash);

}  // namespace kelno::store
