#pragma once
// One chained tier-2 audit record as the chain sees it: its place, its
// address (computed from its bytes) and what it names of its predecessor.
// The checker (audit_chain_check.hpp) and the import of another memory's
// chain (imported_audit_chains.hpp) read records through this one reading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::store {

struct AuditLink {
  std::uint64_t seq;
  core::Hash address;
  std::optional<std::string> previous;  // "previous_audit"
  std::optional<std::string> derived_from;
  bool root = false;  // "chain_root"
  // The address of the newest record of a chain from another memory that
  // this record says an import brought here ("imported_chain", "newest").
  std::optional<std::string> imported_newest;
};

// The context member of a memory's own record of an import: the chain the
// import brought, by its first and newest places and addresses here.
inline constexpr std::string_view kImportedChainMember = "imported_chain";

// The record's link when it is written as a chained audit record: an
// observation in "agent:authz", with a non-negative integer "seq" in its
// context object and either "previous_audit" or "chain_root". None for
// every other record. Whether a chain holds it is for the chains to say
// (audit_members.hpp): a link is only what the record claims.
std::optional<AuditLink> audit_link(const core::DeserializedGrain& record);

}  // namespace kelno::store
