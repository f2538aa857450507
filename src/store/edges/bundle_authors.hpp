#pragma once
// The trusted-author check of a bundle, before any of it is applied: every
// attestation the bundle carries is checked against the handle's trusted
// authors, then every grain it adds or supersedes is counted as attested
// (by the bundle or already here), signed by an unknown key, or unsigned.
// Grains in the three namespaces that cannot be attested are not counted.
// Runs only with trusted authors installed and a policy other than "off".
#include <cstdint>

#include "core/result.hpp"
#include "store/edges/bundle_format.hpp"

namespace kelno::store {

class Kelno;

struct AuthorCounts {
  std::uint64_t attested = 0;
  std::uint64_t signed_unknown = 0;
  std::uint64_t unsigned_ = 0;
  // Policy "require": the bundle may only bring attested grains.
  bool required = false;
};

// Refuses the whole bundle on a malformed attestation, one that fails its
// check (CRY-E002), or, under "require", any grain without a trusted
// attestation (CRY-E003). Reads only.
core::Result<AuthorCounts> check_bundle_authors(Kelno& store, const Bundle& bundle);

// Under "require", records of this namespace are not applied: grants are
// never attested, so an unattested bundle must not change rights here.
inline constexpr std::string_view kUnattestedRightsNamespace = "agent:authz";

}  // namespace kelno::store
