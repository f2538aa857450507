#pragma once
// The short fingerprint under which audit records name a person: 16
// lowercase hex digits (64 bits). With the memory's key it is an HMAC, so
// nobody without the key can confirm a guessed name against an audit log;
// without one (an unencrypted memory with no host key) it falls back to a
// plain SHA-256 prefix, and the audit context says which it is.
//
// This is the only place the fingerprint is computed: every audit writer
// calls it with the same key so one person always has one fingerprint.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelno::core {

using FingerprintKey = std::optional<std::span<const std::uint8_t>>;

// The keyed fingerprint is a MAC over the plain one, so that a plain
// fingerprint a host computed (for a corpus export) can be keyed by the
// memory without the name it stands for.
std::string subject_fingerprint(std::string_view subject, FingerprintKey key = std::nullopt);
std::string keyed_fingerprint(std::string_view plain, std::span<const std::uint8_t> key);

// The "subject_ref" an audit record announces for fingerprints made with
// (or without) a key: "hmac-sha256-64/hex" or "sha256-64/hex".
std::string_view subject_ref_scheme(bool keyed);

}  // namespace kelno::core
