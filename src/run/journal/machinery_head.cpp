#include "run/journal/machinery_head.hpp"

#include <string>

#include "run/journal/journal_grains.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {
namespace {

// A record of `run_id`'s journal under its own subject and `relation`, read
// from the record itself (the run index that found it is derived).
bool names_run(const core::DeserializedGrain& grain, std::string_view subject, std::string_view run_id,
               std::string_view relation) {
  if (grain.get_str("subject") != std::optional(subject)) return false;
  if (grain.get_str("relation") != std::optional(relation)) return false;
  const auto record = store::machinery_record(grain);
  return record && record->run_id == run_id;
}

}  // namespace

core::Result<std::optional<core::DeserializedGrain>> machinery_head(store::Kelno& store, std::string_view ns,
                                                                    std::string_view run_id,
                                                                    std::string_view relation) {
  const std::string subject = "run:" + std::string(run_id);
  KELNO_TRY(auto head, store::latest_stored(store, ns, subject, relation));
  // No head means no record under the key at all (a write keeps the head
  // in the transaction that stores the record): nothing to look for, and
  // the cancel probe, which asks at every iteration of a drive, stays one
  // lookup.
  if (!head || names_run(*head, subject, run_id, relation)) return head;
  // Journal order is commit order, so the last match is the newest.
  std::optional<core::DeserializedGrain> newest;
  KELNO_TRY_VOID(page_run(store, ns, run_id, 0, [&](store::RunGrain& g) -> core::Result<void> {
    if (names_run(g.grain, subject, run_id, relation)) newest = std::move(g.grain);
    return {};
  }));
  return newest;
}

}  // namespace kelno::run::journal
