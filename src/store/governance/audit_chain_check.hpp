#pragma once
// Recomputes the tier-2 audit chain (append_audit.hpp) from its records.
// Every chained record holds its place ("seq" in its context) and its
// predecessor's address ("previous_audit", and derived_from), or
// "chain_root" at place 1; the meta row "audit_head:tier2" names the newest
// place and address. The chain holds when places 1..head are each held by
// exactly one record, each record names the address its predecessor's bytes
// hash to, and the head names the last one. The first place where this
// fails is reported, so an altered, removed or reordered record shows up
// with its place.
//
// The head and the records are read in one snapshot where the backend can
// hold one; where it cannot, the head is read first, and records an
// appender adds meanwhile lie past it and are left for the next check.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::store {

class AuditChainCheck {
 public:
  // `head` is the head row's value as read before any record.
  explicit AuditChainCheck(std::optional<std::string> head);

  // Takes note of a decoded record (its address computed from its bytes)
  // when it is a chained audit record; ignores every other record.
  void note(const core::DeserializedGrain& record);

  // The number of chained records taken note of, within the head.
  std::uint64_t records() const;
  // "record {seq}: {why}" for the first place that breaks the chain.
  std::optional<std::string> first_break() const;

 private:
  struct Link {
    std::uint64_t seq;
    core::Hash address;
    std::optional<std::string> previous;  // "previous_audit"
    std::optional<std::string> derived_from;
    bool root = false;
  };
  std::optional<std::string> head_;
  std::optional<std::uint64_t> head_seq_;
  std::optional<std::string> head_address_;  // the head's text after its place
  std::vector<Link> links_;
};

}  // namespace kelno::store
