#pragma once
// Reads along history rather than content: the op-log change feed (a cursor
// read in ascending op sequence) and reverse provenance (the grains derived
// from a given grain).
//
// The feed carries addresses, op codes, clock values and namespace names,
// never grain content, so it does not pass egress. The op sequence is one
// sequence for the whole memory: a cursor from a filtered read is valid for
// an unfiltered one and the other way round.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;
struct Row;

// One op-log entry. Op codes: 1 add, 2 supersede, 3 tombstone (a tombstone
// keeps the removed grain's address).
struct OpRecord {
  std::int64_t op_seq = 0;
  std::int64_t hlc = 0;
  std::int64_t op = 0;
  core::Hash hash;
  std::optional<std::string> ns;  // none when the row has no (known) namespace
};

// Records with op_seq > cursor, ascending, at most limit. An empty list reads
// every namespace; otherwise only rows of the listed (exact) namespaces, and
// none at all when the memory knows none of them.
core::Result<std::vector<OpRecord>> changes_since_inner(Kelno& store, std::int64_t cursor,
                                                        std::span<const std::string> namespaces,
                                                        std::uint64_t limit);

// The newest op-log entry's sequence number and address; none in an empty
// log.
struct OpPlace {
  std::int64_t op_seq = 0;
  core::Hash hash;
};
core::Result<std::optional<OpPlace>> newest_change(Kelno& store);
// The address of the entry at `op_seq`; none when the log holds none there.
core::Result<std::optional<core::Hash>> change_at(Kelno& store, std::int64_t op_seq);

// Decides whether a namespace name may be read (the empty name stands for a
// row without namespace).
using NamespaceFilter = std::function<bool(std::string_view)>;

// As changes_since_inner over every namespace, keeping only rows whose
// namespace passes `readable`, with the filter applied inside the query: a
// page holds up to `limit` readable rows, so paging with the last op_seq
// never stalls on rows the caller may not see.
core::Result<std::vector<OpRecord>> changes_since_readable(Kelno& store, std::int64_t cursor,
                                                           const NamespaceFilter& readable, std::uint64_t limit);

// Every grain of any namespace derived from the parent, newest stored first,
// each through its own namespace's egress.
core::Result<std::vector<core::DeserializedGrain>> grains_derived_from(Kelno& store, const core::Hash& parent);

// The first column of each row decoded as a grain record; rows without a
// blob there are skipped, the first decode failure fails the whole read.
// A second column is the row's address, which the record must hash to.
core::Result<std::vector<core::DeserializedGrain>> decode_blob_rows(const std::vector<Row>& rows);

}  // namespace kelno::store
