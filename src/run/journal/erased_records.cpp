/*
 * Pages through the run's grains in the audit namespace and flattens the erasure reports found
 * there into one list. Each grain goes through `take`, which appends to the shared list or leaves
 * it as it was. A failed page read or chain check ends the call with that error, not a partial
 * list.
 */
#include "run/journal/erased_records.hpp"

#include "core/authz/audit_observation.hpp"
#include "core/json/json_value.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/run_record_erasure.hpp"

namespace kelno::run::journal {
namespace {

std::string text_of(const core::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The records an erasure report names, when `note` is one the audit chain
// holds: a grain shaped like a report but outside the chain names nothing.
core::Result<void> take(store::Kelno& store, const core::DeserializedGrain& note, std::vector<ErasedRecord>& out) {
  KELNO_TRY(const bool chained, store::is_chained_audit_record(store, note));
  if (!chained) return {};
  const core::Json* context = note.find("context");
  auto records = context->find(store::kRunRecordsKey);
  if (records == context->end() || !records->is_array()) return {};
  const std::string verb = text_of(*context, "verb");
  const std::string by(note.get_str("observer_id").value_or("unknown"));
  for (const core::Json& r : *records) {
    // An entry that is no object is skipped, but an object lacking a text field is still listed,
    // with that field empty.
    if (!r.is_object()) continue;
    out.push_back(ErasedRecord{text_of(r, "record"), text_of(r, "hash"), verb, by});
  }
  return {};
}

}  // namespace

core::Result<std::vector<ErasedRecord>> erased_records(store::Kelno& store, std::string_view run_id) {
  std::vector<ErasedRecord> out;
  std::int64_t after = 0;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains(store, core::kAuditNamespace, run_id, after, store::kRunPageCap));
    for (const store::RunGrain& g : page) {
      KELNO_TRY_VOID(take(store, g.grain, out));
      // Grains that named nothing move the cursor too, or a full page of them would be read again
      // without end.
      after = g.seq;
    }
    // A full page may also be the last, so one more read follows it and comes back empty.
    if (page.size() < store::kRunPageCap) return out;
  }
}

}  // namespace kelno::run::journal
