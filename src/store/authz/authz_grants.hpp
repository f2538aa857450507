#pragma once
// Rights are not a table of their own: each grant is an ordinary fact in the
// reserved namespace "agent:authz" (subject the principal, relation
// "mg:permits", object the grant's object string, or "revoked" once a revoke
// removed every verb). A revoke supersedes the fact, so the current facts of
// a principal are its rights.
//
// These reads run with the store mutex held by the caller (the facade).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/authz/grant.hpp"
#include "core/grain/fact.hpp"
#include "core/record/deserialized_grain.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::string_view kAuthzNamespace = "agent:authz";
inline constexpr std::string_view kPermitsRelation = "mg:permits";
inline constexpr std::string_view kRevokedObject = "revoked";
// More current grant facts than this are refused rather than resolved to a
// silent subset of the principal's rights.
inline constexpr std::size_t kMaxGrantFacts = 256;

// The principal's current grant facts (exact subject), newest first, parsed.
// Facts whose object is missing or does not parse grant nothing and are
// skipped. More than kMaxGrantFacts current facts: VAL-E001, no list.
Result<std::vector<core::Grant>> authz_grants(Kelno& store, std::string_view principal);

// A change detector over the grant namespace: moves whenever a grain or an
// op-log row is stored for "agent:authz". Compare for equality only. 0 for
// a memory that never stored anything there.
Result<std::int64_t> authz_epoch(Kelno& store);

// The `limit` most recently stored fact grains of the grant namespace,
// newest first by store sequence, superseded versions included, through the
// egress step (listings show what a reader may see).
Result<std::vector<core::DeserializedGrain>> recent_grant_facts(Kelno& store, std::size_t limit);

// The fact a GRANT stores, or (with `revoked`, the revoke's own object
// string) the replacement a REVOKE supersedes a grant with. The context
// holds "grantor", "because" (empty when none) and, on a replacement,
// "revoked".
core::Fact grant_fact(std::string principal, std::string object, std::string_view grantor,
                      std::optional<std::string_view> because, std::int64_t created_at_ms,
                      std::optional<std::string_view> revoked = std::nullopt);

}  // namespace kelno::store
