#pragma once
// The erasure engine shared by identity erasure and the age sweep: one
// transaction that removes a selection of grains and everything hanging off
// them, then the clean-up that must follow the commit.
//
// Inside the transaction, in order: the zero reservation (the writers' lock
// on PostgreSQL); the guard; the namespace's id; the selection; for each grain its index rows, grain row,
// head row and tombstone (consecutive op-log numbers, ascending seq); the
// namespace counts; the latest-entity rows of every touched pair; the
// vocabulary rows only erased grains used; the dictionary terms nothing
// uses any more (renamed, ids kept); orphan blobs; and, when asked, the
// tier-2 record of the erasure. After the commit: the text statistics, the
// dictionary and vocabulary caches (the vocabulary's next id with them),
// blob files and telemetry. Nothing is visible before the commit and all of
// it after; a failure before it leaves the memory unchanged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/db.hpp"
#include "store/write/erasure_report.hpp"

namespace kelno::store {

class Kelno;

// The grains of identities in one namespace: the subject and, under ingress
// pseudonymization, its alias, selected and erased together.
struct SubjectScope {
  std::vector<std::string> subjects;
  std::int64_t ns_id = 0;
  bool text_mentions = false;
  // The namespace's name, when known: its id is then looked up again inside
  // the transaction (another process's erasure may have retired `ns_id`).
  std::optional<std::string> ns;
};

// Grains created strictly before the cutoff; with a cap, the oldest first
// (ties by seq) and at most cap of them.
struct AgeScope {
  std::optional<std::int64_t> ns_id;
  std::int64_t cutoff_ms = 0;
  std::optional<std::uint8_t> gtype;
  std::optional<std::uint64_t> cap;
  // As SubjectScope's.
  std::optional<std::string> ns;
};

// Grains named by address, as a replicated erasure names them: each is
// erased with everything only it used, as the erasure that wrote its
// tombstone did where it ran. A hold on a grain's namespace refuses
// (STO-E009); an address not stored here selects nothing.
struct HashScope {
  std::vector<core::Hash> hashes;
};

using EraseScope = std::variant<SubjectScope, AgeScope, HashScope>;

// The refusals a caller checked before the erasure (holds, floors), asked
// again inside its transaction once the counter locks are held. A hold's
// placement takes those locks too, so a hold placed before them is seen
// here and one placed after waits for the erasure to end. It gives the hold
// an override sets aside as read there: the erasure's record names it, and
// so does its report.
using EraseGuard = std::function<Result<std::optional<HoldRecord>>()>;

// STO-E004 on a read-only handle. With `audit`, the erasure's record is
// appended inside the transaction.
Result<ErasureReport> erase_where(Kelno& store, const EraseScope& scope, const ErasureAudit* audit = nullptr,
                                  const EraseGuard& guard = {});

}  // namespace kelno::store
