#pragma once
// Audit chains this memory holds from other memories. A bundle carries a
// memory's chained audit records but not its chain head (a head is the
// running memory's own, like its other heads), so the import records where
// each chain it brought ends here, in one meta row per chain:
//
//   key    "audit_import:{first place}:{64 hex digits of the first record held}"
//   value  "{newest place}:{64 hex digits of the newest record held}"
//
// The first record is the chain's root (place 1) for a chain brought from
// its start; a chain whose earlier records this memory never received (a
// bundle cut after them) begins where its records here begin. Rows never
// travel in a bundle: the memory a bundle reaches derives its own from the
// records, so a chain relayed through several memories is followed in each.
//
// The memory's own chain keeps its head "audit_head:tier2" and its places
// from 1; imported chains keep the places and addresses their records were
// written with, and the check (audit_chain_check.hpp) walks each from the
// newest record its row names back to the first, so a record dropped,
// changed or reordered in an imported chain is named as in the own one.
//
// A row is the memory's derived state, and a row lost would leave its
// chain's records unplaced, ordinary grains. So each import that writes or
// extends a row also appends a record to the memory's own chain (verb
// "audit_import", actor "engine:import") whose context member
// "imported_chain" names the chain as the row then did:
//   {"first_seq": N, "first": hex, "newest_seq": M, "newest": hex}
// The check reports such a record whose newest record is held here but
// placed by no chain. Memories that imported before these records have
// none, and verify as they did.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "store/governance/audit_link.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::string_view kImportedChainPrefix = "audit_import:";

struct ImportedChain {
  std::uint64_t first_seq = 0;
  std::string first_address;  // 64 lowercase hex digits
  std::uint64_t newest_seq = 0;
  std::string newest_address;
};

// A row as meta_scan gives it (the key after the prefix, the value); none
// when it does not read (places from 1, the newest not before the first,
// addresses of 64 lowercase hex digits).
std::optional<ImportedChain> read_imported_chain(std::string_view key_rest, std::string_view value);

// After a bundle's records are applied: `carried` holds the links of the
// chained audit records the bundle carried. Every one this memory now holds
// that no chain here accounts for (the own chain from its head, an
// imported one from its row) extends the imported chain whose newest
// record it follows, or begins a row of its own. Writes nothing when every
// carried record is accounted for, so importing a bundle again changes
// nothing; a memory that imported one before these rows existed gains them
// (and their records) when it imports that bundle again. Each row written
// is recorded in the own chain, after the rows.
core::Result<void> note_imported_audit_chains(Kelno& store, const std::vector<AuditLink>& carried);

}  // namespace kelno::store
