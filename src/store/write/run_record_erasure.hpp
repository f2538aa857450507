#pragma once
// An erasure that removes records of a run's journal leaves that on record.
//
// A run's journal is its whole history, so replaying what is left of it
// cannot vouch for a run one of whose records is gone — and the newest
// record of a run (a queued steering input, an answer not yet consumed, the
// terminal checkpoint) leaves no gap any later record would show. So
// besides its own audit record, an audited erasure appends, for each run
// whose machinery records (store/write/machinery_record.hpp) it erased, one
// more chained audit record in the same transaction:
//
//   field / context key   value
//   run_id (field)        the run's id, so that the run's index finds it
//   subject, "target"     "run:<run id>"
//   object, "verb"        the erasure's verb ("delete", "erase")
//   "run_records"         [{"record": what it was ("a checkpoint", "the
//                         cancel marker", …), "hash": its address}, …] in
//                         erase order
//   "erasure"             the address of the erasure's own audit record
//
// Host grains that merely carry a run_id are not machinery records and are
// not named. The records are chained like every audit record: nothing
// erases them by address.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/grain/observation.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::store {

class AuditAppender;

inline constexpr std::string_view kRunRecordsKey = "run_records";

struct ErasedRunRecord {
  std::string run_id;
  std::string what;
  core::Hash hash;
};

// The record in `bytes` (stored at `hash`) when it is a machinery record of
// a run; none otherwise, and for bytes that do not decode.
std::optional<ErasedRunRecord> erased_run_record(std::span<const std::uint8_t> bytes, const core::Hash& hash);

// Appends, after the erasure's own record `erasure` (appended at
// `erasure_hash`), one record per run named in `erased`. Nothing when none.
core::Result<void> append_run_erasures(AuditAppender& appender, const core::Observation& erasure,
                                       const core::Hash& erasure_hash, const std::vector<ErasedRunRecord>& erased);

}  // namespace kelno::store
