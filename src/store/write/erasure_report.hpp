#pragma once
// What an erasure hands back, and how its caller has the erasure audited
// inside the same transaction.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grain/observation.hpp"
#include "core/hash.hpp"
#include "store/write/legal_hold.hpp"

namespace kelno::store {

struct ErasureReport {
  // Addresses in erase order (64 hex digits each), for in-process callers.
  std::vector<std::string> erased_hashes;
  std::uint64_t grains_erased = 0;
  std::uint64_t terms_removed = 0;
  std::uint64_t vocab_removed = 0;
  std::uint64_t blobs_reclaimed = 0;
  // Clean-up after the commit that failed (telemetry, blob files). The
  // erasure itself is committed whatever these say.
  std::vector<std::string> cleanup_failures;
  // The hold an override set aside, as the erasure's transaction read it.
  std::optional<HoldRecord> hold_overridden;

  void add(ErasureReport other);
};

// Builds the tier-2 record of an erasure from the number of grains it
// erased, the hold an override set aside and the addresses erased. Called
// inside the erasure's transaction, so the erasure and its record commit
// together or not at all.
using ErasureAudit = std::function<core::Observation(
    std::uint64_t grains_erased, const std::optional<HoldRecord>& overridden, std::span<const core::Hash> erased)>;

}  // namespace kelno::store
