#pragma once
// Recomputes the tier-2 audit chains (append_audit.hpp) from their records.
// Every chained record holds its place ("seq" in its context) and its
// predecessor's address ("previous_audit", and derived_from), or
// "chain_root" at place 1.
//
// The memory's own chain: the meta row "audit_head:tier2" names the newest
// place and address. It holds when the walk from the head, each record
// naming the address its predecessor's bytes hash to, reaches the place
// the chain begins at (1, the root, or where an age purge left it begin).
// Records the walk does not pass are no records of the chain, whatever
// they claim. Where the walk fails, every record claiming a place is
// considered, so that the first place that breaks is the one reported.
//
// Chains imported from other memories (imported_audit_chains.hpp): each row
// names the chain's first place and record here and its newest. Each holds
// when the records from the newest back to the first are all here, each at
// the place below the one after it and naming its address, the first being
// the root when it is at place 1. Every record an imported chain accounts
// for is set apart; the rest are the own chain's. A record of the own chain
// that says an import brought a chain (imported_audit_chains.hpp) whose
// newest record is held here but placed by no chain breaks the chain at
// its place: the chain's row was lost. One whose records are gone (an age
// purge took them) does not.
//
// The first place where a chain fails is reported, so an altered, removed
// or reordered record shows up with its place.
//
// The heads and the records are read in one snapshot where the backend can
// hold one; where it cannot, the heads are read first, and records an
// appender adds meanwhile lie past the own head and are left for the next
// check.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "store/governance/audit_link.hpp"

namespace kelno::store {

class AuditChainCheck {
 public:
  // `head` is the own head row's value, `imported` the imported chains'
  // rows as meta_scan gives them, both as read before any record.
  // `start` is the place the own chain begins at (audit_members.hpp).
  explicit AuditChainCheck(std::optional<std::string> head,
                           std::vector<std::pair<std::string, std::string>> imported = {},
                           std::uint64_t start = 1);

  // Takes note of a decoded record (its address computed from its bytes)
  // when it is a chained audit record; ignores every other record.
  void note(const core::DeserializedGrain& record);

  // The number of chained records taken note of, within the heads.
  std::uint64_t records() const;
  // "record {seq}: {why}" for the first place that breaks the own chain;
  // "record {seq} of the chain imported from {hex}: {why}" for an imported
  // one.
  std::optional<std::string> first_break() const;

 private:
  struct Outcome {
    std::uint64_t records = 0;
    std::optional<std::string> broken;
  };
  Outcome evaluate() const;
  std::optional<std::string> own_break(std::vector<const AuditLink*> order) const;
  // Whether the walk from the own head reaches where the chain begins;
  // `walked` gets the records it passed.
  bool own_walk(const std::unordered_map<std::string, const AuditLink*>& by_address,
                const std::unordered_set<const AuditLink*>& claimed, std::unordered_set<const AuditLink*>& walked) const;
  // The first record of the own chain that records an import whose chain
  // is held here but placed by no chain (its row lost).
  static std::optional<std::string> unplaced_import(const std::unordered_set<const AuditLink*>& walked,
                                                    const std::unordered_map<std::string, const AuditLink*>& by_address,
                                                    const std::unordered_set<const AuditLink*>& claimed);

  std::optional<std::string> head_;
  std::optional<std::uint64_t> head_seq_;
  std::optional<std::string> head_address_;  // the head's text after its place
  std::uint64_t start_ = 1;
  std::vector<std::pair<std::string, std::string>> imported_;
  std::vector<AuditLink> links_;
};

}  // namespace kelno::store
