#pragma once
// Which records the audit chains hold. A record is one of them only where a
// chain places it: the own chain from its head back to where it begins,
// an imported chain from its "audit_import:" row back to its first record,
// each step following the address the record after it names, with the grain
// type and namespace the audit appender writes. A grain that merely looks
// like an audit record (its context naming a tier and a place) is an
// ordinary grain: the forget refusal, a run's erasure reports and the
// chain check go by this placement, never by a record's keys.
//
// The own chain begins at place 1 until an age purge of the audit
// namespace erases its oldest records; the purge then records where it now
// begins, in one meta row of the memory's own (never in a bundle):
//   key "audit_start:tier2"   value "{first place held}"
// and moves an imported chain's row to its first record left (or drops the
// row of a chain it erased whole), so that the memory verifies after it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::string_view kAuditStartKey = "audit_start:tier2";

// The place the own chain begins at from the start row's value: 1 without
// one or when it does not read as a place from 1.
std::uint64_t chain_start_place(const std::optional<std::string>& value);

// Whether `grain` (decoded from its stored bytes) is a record a chain
// places, as described above.
core::Result<bool> placed_in_audit_chain(Kelno& store, const core::DeserializedGrain& grain);

// Inside an erasure's transaction, after the grains `erased` are gone:
// where a chain's walk from its newest record stops at a record this
// erasure took, the chain now begins at the place after it. Chains that
// lost nothing, or that were broken before, are left as they are.
core::Result<void> mend_audit_chains(Kelno& store, const std::unordered_set<core::Hash>& erased);

}  // namespace kelno::store
