#pragma once
// Applying a bundle: a fast-forward by content address. The whole file is
// read and checked first (framing, every blob against its label, op codes,
// every blob as a record), so a refused bundle leaves the memory untouched.
// Then the records are applied in file order — runs of added grains a
// chunk per transaction, each other record in a transaction of its own — and
// last the replicated meta rows. A second import of the same bundle changes
// nothing; one that failed part-way can be run again to finish it.
//
// With trusted authors installed and a policy other than "off", the
// bundle's attestations are checked first and its grains counted; under
// "require" a bundle bringing any grain without a trusted attestation is
// refused whole, and its records in "agent:authz" are not applied.
//
// Tombstones never erase what this memory protects: a grain whose namespace
// is under a legal hold here, or a chained Tier-2 audit record, stays and
// counts as skipped (a held one also in held_tombstones).
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"

namespace kelno::store {

class Kelno;

struct BundleImportReport {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::uint64_t meta_written = 0;
  std::uint64_t meta_skipped = 0;
  std::uint64_t attested = 0;
  std::uint64_t signed_unknown = 0;
  std::uint64_t unsigned_ = 0;
  std::uint64_t held_tombstones = 0;  // tombstones left in place by a local hold
};

// With `until`, records whose clock value is greater are skipped and only
// legal-hold meta rows are considered.
core::Result<BundleImportReport> import_bundle_until(Kelno& store, std::string_view path,
                                                     std::optional<std::int64_t> until = std::nullopt);

}  // namespace kelno::store
