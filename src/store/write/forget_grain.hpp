#pragma once
// Forgetting one grain by its address: the grain row and every index row
// that points at it go, the head bookkeeping of its (namespace, subject,
// relation) is repaired, its namespace count drops, its content-addressed
// blobs go when no remaining grain references them, and a tombstone (op 3,
// the address and the namespace id) stays in the op log so that the change
// feed replicates the deletion. The dictionary and the text vocabulary are
// left alone (only identity erasure and age sweeps clean those).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "store/db.hpp"
#include "store/write/erasure_report.hpp"
#include "store/write/legal_hold.hpp"

namespace kelno::store {

class Kelno;

// forget_maybe_overriding without an override or audit.
core::Result<void> forget(Kelno& store, const core::Hash& hash);

// In order: a chained tier-2 audit record is refused (VAL-E001, with or
// without an override); the hold check of the grain's namespace (STO-E009
// without an override); then forget_guarded_inner, whose result it returns.
// With `audit`, its record is appended inside the forget's transaction.
core::Result<std::optional<HoldRecord>> forget_maybe_overriding(Kelno& store, const core::Hash& hash,
                                                                const std::optional<HoldOverride>& override_,
                                                                const ErasureAudit* audit = nullptr);

// The transaction itself. STO-E004 on a read-only handle; with a namespace,
// the hold check runs again inside the transaction, and the hold it reads
// there is the one an override sets aside: the record names it and the
// call returns it (none without an override); MEM-E001 when no grain
// has the address (nothing is written, not even a tombstone). Any failure
// before the commit rolls everything back. After the commit the text
// statistics lose the grain's document, orphan blob files go and telemetry
// forgets the address; when one of these fails the rest still run, and the
// call returns STO-E001 naming the first failure (the grain stays erased).
core::Result<std::optional<HoldRecord>> forget_guarded_inner(Kelno& store, const core::Hash& hash,
                                                             const std::optional<std::string>& ns,
                                                             const std::optional<HoldOverride>& override_,
                                                             const ErasureAudit* audit = nullptr);

// Renames the dictionary row `term_id` to U+0001 "erased:" and the id when
// nothing still uses it; the number of rows changed (0 or 1).
core::Result<std::uint64_t> scrub_term_if_unreferenced(Db& db, std::int64_t term_id);
// The same for every id of `term_ids` in one statement, where the backend
// can: the ids it renamed. None where each goes by the call above.
core::Result<std::optional<std::vector<std::int64_t>>> scrub_unreferenced_in_one(Db& db,
                                                                                std::span<const std::int64_t> term_ids);

// A record of the Tier-2 audit chain (context {"audit": "tier2", …}) at
// the place a chain holds it (governance/audit_members.hpp), which nothing
// erases by address. A grain that only looks like one is an ordinary grain.
core::Result<bool> is_chained_audit_record(Kelno& store, const core::DeserializedGrain& grain);

}  // namespace kelno::store
