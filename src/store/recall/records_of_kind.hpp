#pragma once
// The stored records of many addresses at once, kept to one kind of grain:
// a reader that walks the change feed and wants only the facts (or only the
// events) of it otherwise reads, checks and decodes every grain the feed
// names, one statement and one store-mutex hold each.
//
// The records are handed back as stored and not yet checked: decoding (and
// checking each against its address) is the caller's, outside the store
// mutex, with `decode_stored`.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/grain/grain_type.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {

// At most this many addresses are read by one statement.
inline constexpr std::size_t kRecordsPerStatement = 512;

// For each address, in input order, its stored record when its row holds a
// grain of `kind` outside namespace `skip_ns`; none for an address with no
// row, a row of another kind or one in `skip_ns`. The kind and namespace
// are those of the row's columns, as the write path set them.
Result<std::vector<std::optional<StoredRecord>>> records_of_kind(Kelno& store, std::span<const core::Hash> addresses,
                                                                 core::GrainType kind,
                                                                 std::optional<std::string_view> skip_ns);

}  // namespace kelno::store
