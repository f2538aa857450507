#pragma once
// The stored records at the heads of many subjects that share one namespace
// and relation, read with one statement per slice of subjects instead of
// one per subject: a reader that needs a few thousand such heads (the loop
// state's parts) otherwise pays a statement, a lock of the file and a
// store-mutex hold for each.
//
// The records are handed back as stored and not yet checked: decoding (and
// checking each against its address) is the caller's, outside the store
// mutex, with `decode_stored`.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/recall/grain_lookup.hpp"

namespace kelno::store {

// At most this many subjects are read by one statement (a caller that holds
// a mutex over the call and reads thousands hands them over in slices of
// this size, so that one hold is one statement).
inline constexpr std::size_t kHeadRecordsPerStatement = 512;

// For each subject, in input order, its head's stored record; none when the
// subject has no head there. A head whose grain row is missing is MEM-E001
// naming the head, as `latest_stored` answers it.
Result<std::vector<std::optional<StoredRecord>>> head_records(Kelno& store, std::string_view ns,
                                                              std::span<const std::string> subjects,
                                                              std::string_view relation);

}  // namespace kelno::store
