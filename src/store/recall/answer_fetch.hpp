#pragma once
// The last step of a recall: the records of its ranked grains, in rank
// order, checked against their rows' addresses. Records the search already
// read with their liveness are used as they are; the others are read now.
#include <span>

#include "store/recall/hybrid.hpp"
#include "store/recall/text_search.hpp"

namespace kelno::store {

// Fills `result` in the order of `ranked`, skipping grains whose row is
// gone, and stops between records once `stop_at` has passed. With
// `keep_records` a record goes into `result.records` as stored, for a
// caller that writes it out itself and decodes it only to name a defect;
// otherwise it is decoded into `result.grains`, and a defect fails the
// fetch. A row whose address column is not an address is decoded either
// way, so that it fails here as it always has.
Result<void> fetch_answer(Db& db, std::span<const RankedHit> ranked, LiveRecords& known, StopAt stop_at,
                          bool keep_records, HybridResult& result);

}  // namespace kelno::store
