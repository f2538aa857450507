#pragma once
// The hash-chained tier-2 audit log. Every record carries its chain position
// (context "seq") and its predecessor's address ("previous_audit" and
// derived_from, or "chain_root" on the first), so each address covers the
// whole chain before it. One meta row names the newest record:
//   key "audit_head:tier2"   value "{seq}:{64 hex digits of its address}"
// The head is claimed by compare-and-set (at most 16 tries), so several
// handles on one memory still give every record its own place. Where
// several processes share the memory, a record's transaction holds the
// write counters' locks before it reads the head, as every writer that
// appends one does: the head moves only under them, and two appenders
// queue there instead of each waiting on what the other holds.
//
// The claim and the record's rows are written in one transaction, so the
// head never names a record that is not stored. An erasure appends its
// record inside its own transaction (AuditAppender): the erasure and its
// record are stored together or not at all.
#include <optional>
#include <utility>
#include <vector>

#include "core/grain/observation.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::store {

class Kelno;

inline constexpr std::string_view kAuditHeadKey = "audit_head:tier2";

// (seq, previous address text) the next record takes, from the head value:
// the part before the first colon is an unsigned 64-bit decimal (one
// leading '+' allowed), the part after it is taken as it stands.
// VAL-E001 "unreadable audit chain head \"…\"" otherwise.
Result<std::pair<std::uint64_t, std::optional<std::string>>> next_audit_slot(
    const std::optional<std::string>& head);

// Appends audit records inside a transaction the caller begins and commits.
// Construct it before the caller's begin; call `committed` after its commit.
class AuditAppender {
 public:
  explicit AuditAppender(Kelno& store);
  AuditAppender(const AuditAppender&) = delete;
  AuditAppender& operator=(const AuditAppender&) = delete;

  // Claims the next slot and stores the chained copy of `record` with all
  // its rows. STO-E001 after 16 lost claims.
  Result<core::Hash> append(core::Observation record);
  // The caller's transaction committed: text statistics and dictionary rows
  // catch up.
  void committed();

 private:
  Kelno& store_;
  DictionaryBatch dictionary_;
  std::int64_t docs_ = 0;
  std::int64_t doc_len_ = 0;
};

// One record in a transaction of its own. STO-E004 on a read-only handle,
// before the head is read.
Result<core::Hash> append_audit(Kelno& store, core::Observation record);

// Several records, chained in order, in one transaction: all of them are
// stored or none is (a call that hands out values of several namespaces is
// audited whole or fails). An empty list writes nothing.
Result<std::vector<core::Hash>> append_audits(Kelno& store, std::vector<core::Observation> records);

}  // namespace kelno::store
