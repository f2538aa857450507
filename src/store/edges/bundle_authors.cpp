/*
 * Sorts a bundle's grains by who vouches for them, in two passes over its records, and writes
 * nothing. The first pass runs the attestations past the handle's trusted authors and files the
 * addresses they name in two sets, keeping the other grains decoded. The second looks up each
 * added or superseding grain in those sets and in the memory. Two passes are needed because an
 * attestation may come after the grain it names.
 */
#include "store/edges/bundle_authors.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>
#include <variant>

#include "core/record/grain_reader.hpp"
#include "core/text/fill.hpp"
#include "store/governance/trusted_authors.hpp"
#include "store/kelno.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {
namespace {

using core::KelnoError;
using core::Result;

constexpr std::array<std::string_view, 3> kExempt = {"agent:authz", "agent:harness", "agent:attest"};

bool exempt(std::string_view ns) { return std::ranges::find(kExempt, ns) != kExempt.end(); }

}  // namespace

Result<AuthorCounts> check_bundle_authors(Kelno& store, const Bundle& bundle) {
  AuthorCounts out;
  const TrustedAuthors* trusted = store.trusted_authors().get();
  if (trusted == nullptr || trusted->policy == AttestPolicy::Off) return out;
  out.required = trusted->policy == AttestPolicy::Require;

  std::unordered_set<core::Hash> vouched;
  std::unordered_set<core::Hash> unknown_key;
  // Decoded once; attestations (well-formed or not) are no grain to count.
  std::vector<std::optional<core::DeserializedGrain>> counted(bundle.records.size());
  for (std::size_t i = 0; i < bundle.records.size(); ++i) {
    const BundleRecord& r = bundle.records[i];
    if (r.blob.empty()) continue;
    KELNO_TRY(core::DeserializedGrain grain, core::deserialize_blob(std::span<const std::uint8_t>(r.blob)));
    // Empty means the grain is no attestation; a held error means it is a malformed one, which
    // ends the check.
    auto parsed = parse_attestation(grain);
    if (!parsed) {
      counted[i] = std::move(grain);
      continue;
    }
    if (!*parsed) return std::unexpected(std::move(*parsed).error());
    const Attestation& attestation = **parsed;
    const AuthorCheck check = trusted->check(attestation);
    if (std::holds_alternative<AuthorValid>(check)) {
      vouched.insert(attestation.attests);
    } else if (std::holds_alternative<AuthorUnknownKey>(check)) {
      unknown_key.insert(attestation.attests);
    } else {
      return std::unexpected(KelnoError::attestation_invalid(
          core::fill("bundle attestation {}: {} — refusing the whole bundle, nothing was imported",
                     {attestation.hash.to_hex(), std::get<AuthorInvalid>(check).message})));
    }
  }

  for (std::size_t i = 0; i < bundle.records.size(); ++i) {
    const BundleRecord& r = bundle.records[i];
    // An empty slot is an attestation or a record without a blob, so neither is counted.
    if ((r.op != kOpAdd && r.op != kOpSupersede) || !counted[i]) continue;
    if (exempt(counted[i]->get_str("namespace").value_or("shared"))) continue;
    if (vouched.contains(r.hash)) {
      ++out.attested;
      continue;
    }
    // Asked before the unknown keys, so a grain validly attested here counts as attested even if
    // the bundle's own attestation of it is by an unknown key.
    KELNO_TRY(bool here, has_local_valid_attestation(store, r.hash));
    if (here) {
      ++out.attested;
    } else if (unknown_key.contains(r.hash)) {
      ++out.signed_unknown;
    } else {
      ++out.unsigned_;
    }
  }
  // With 5 attested, 1 signed by an unknown key and 2 unsigned, "require" refuses the bundle over
  // 3 grains; otherwise the counts are just returned.
  if (out.required && out.signed_unknown + out.unsigned_ > 0) {
    return std::unexpected(KelnoError::attestation_required(core::fill(
        "{} grain(s) without a valid attestation from a trusted author ({} signed by unknown keys, {} unsigned) "
        "— policy is require, refusing the whole bundle, nothing was imported",
        {core::num_u(out.signed_unknown + out.unsigned_), core::num_u(out.signed_unknown),
         core::num_u(out.unsigned_)})));
  }
  return out;
}

}  // namespace kelno::store
