#pragma once
// Reads of the run_link_idx rows, the index a memory keeps of its runs'
// manifest links (is_listed_run_link): newest stored first, each with the
// record its seq holds, and whether the rows can stand for every manifest
// link the memory holds. The rows only point; what a run is, is read from
// the record, and a reader that finds a row whose record does not bear it
// out reads the namespace instead.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"

namespace kelno::store {

class Kelno;

struct RunLinkRow {
  std::int64_t seq = 0;
  std::int64_t created_at = 0;  // as the row holds it
  // The record of `seq` in the runs' namespace (egress applied as to every
  // read of it); none when that namespace holds no grain of the seq.
  std::optional<core::DeserializedGrain> grain;
};

// True when the handle keeps the rows and the memory's stamp says they are
// complete (run_link_stamp.hpp). The stamp is read anew on each call: a
// writer of an older version that opened the memory since has changed it.
core::Result<bool> run_links_complete(Kelno& store);

// Up to `limit` rows stored before seq `below` (every row when none), newest
// stored first. A record that does not hash to its address is refused
// (STO-E001).
core::Result<std::vector<RunLinkRow>> run_links_before(Kelno& store, std::optional<std::int64_t> below,
                                                       std::uint64_t limit);
// Every row stored before seq `below` whose time is `at` or later, in no
// order.
core::Result<std::vector<RunLinkRow>> run_links_since(Kelno& store, std::int64_t at, std::int64_t below);

}  // namespace kelno::store
