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
//   "run_links"           the addresses of the run's manifest links as the
//                         memory held them (an erased link included): the
//                         run whose records these were, of all the runs of
//                         that id other memories hold. Records written
//                         before it existed lack it.
//
// Host grains that merely carry a run_id are not machinery records and are
// not named. The records are chained like every audit record: nothing
// erases them by address.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "core/grain/observation.hpp"
#include "core/hash.hpp"
#include "core/result.hpp"

namespace kelno::core {
struct DeserializedGrain;
}

namespace kelno::store {

class AuditAppender;
class Kelno;

inline constexpr std::string_view kRunRecordsKey = "run_records";
inline constexpr std::string_view kRunLinksKey = "run_links";

struct ErasedRunRecord {
  std::string run_id;
  std::string what;
  core::Hash hash;
  bool link = false;  // the run's manifest link itself
};

// The record in `bytes` (stored at `hash`) when it is a machinery record of
// a run; none otherwise, and for bytes that do not decode.
std::optional<ErasedRunRecord> erased_run_record(std::span<const std::uint8_t> bytes, const core::Hash& hash);

// Appends, after the erasure's own record `erasure` (appended at
// `erasure_hash`), one record per run named in `erased`. Nothing when none.
// Inside the erasure's transaction, after its deletes.
core::Result<void> append_run_erasures(Kelno& store, AuditAppender& appender, const core::Observation& erasure,
                                       const core::Hash& erasure_hash, const std::vector<ErasedRunRecord>& erased);

// A per-run erasure record as it names its run: the run id, the links
// (none for a record written before records named them) and the erased
// records' (what, address) pairs. None for any other grain. By its shape
// alone: whether the audit chain holds it is the reader's to ask
// (forget_grain.hpp).
struct RunErasureNote {
  std::string run_id;
  std::optional<std::vector<core::Hash>> links;
  std::vector<std::pair<std::string, core::Hash>> records;
};
std::optional<RunErasureNote> run_erasure_note(const core::DeserializedGrain& grain);

// Which of `hashes` this memory ever stored (an add or a supersede in its op
// log, whether erased since or not): what an erasure record written before
// records named their run's links is judged by. The op log has no index by
// address: one pass per chunk of 500.
core::Result<std::vector<core::Hash>> ever_stored(Kelno& store, const std::vector<core::Hash>& hashes);

}  // namespace kelno::store
