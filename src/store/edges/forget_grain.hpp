#pragma once
// Forgetting one grain by its address, as the memory tool erases the
// versions of a file: the grain row and every index row that points at it
// go, the head bookkeeping of its (namespace, subject, relation) is
// repaired, and a tombstone (op 3, the address and the namespace id) stays
// in the op log so that the change feed replicates the deletion.
//
// There is no hold override here: a legal hold on the grain's namespace
// always refuses, and a chained audit record is never forgettable by
// address.
#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

// In order: the audit-record refusal (VAL-E001), the hold check (STO-E009;
// an unreadable hold row is VAL-E001), the read-only refusal (STO-E004),
// then one transaction; MEM-E001 when no grain has the address, and then
// nothing is written, not even a tombstone. Any failure inside the
// transaction rolls it back. After the commit the text statistics lose the
// grain's document and telemetry forgets the address (its error ignored).
core::Result<void> forget(Kelno& store, const core::Hash& hash);

// A link of the Tier-2 audit chain (context {"audit": "tier2", "seq": …}),
// which nothing erases by address.
bool is_chained_audit_record(const core::DeserializedGrain& grain);

}  // namespace kelno::store
