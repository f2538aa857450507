#pragma once
// Grains of one kind in one namespace, newest stored first and superseded
// ones included, read a page at a time, so a caller can scan every grain of
// a kind however many there are without holding them all.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/grain/grain_type.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "store/db.hpp"

namespace kelno::store {

class Kelno;

struct GrainPage {
  std::vector<core::DeserializedGrain> grains;
  // Where the next page starts (pass it as `before_seq`); none after the
  // last page.
  std::optional<std::int64_t> next_before;
};

// Up to `limit` grains stored before `before_seq` (from the newest when
// none). Raw stored values: for the store's own consumers, not for hosts.
core::Result<GrainPage> grains_of_type_page(Kelno& store, std::string_view ns, core::GrainType type,
                                            std::optional<std::int64_t> before_seq, std::size_t limit);

// One grain's record as its row stores it, not yet checked against its
// address (decode_stored does both).
struct StoredRow {
  std::int64_t seq = 0;
  Bytes record;
  Bytes address;
};

// Every grain of one kind in one namespace, newest stored first and
// superseded ones included, handed to `each` as stored: a reader after a
// few of them can look at each record's fields in place and decode only
// those. The seqs are chosen by one statement, then the records are read a
// batch at a time, so the whole pass costs what the rows hold, once.
core::Result<void> each_row_of_type(Kelno& store, std::string_view ns, core::GrainType type,
                                    const std::function<core::Result<void>(const StoredRow&)>& each);

}  // namespace kelno::store
