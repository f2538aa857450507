#include "run/journal/erased_records.hpp"

#include <algorithm>
#include <set>

#include "core/authz/audit_observation.hpp"
#include "core/json/json_value.hpp"
#include "store/edges/run_links.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/forget_grain.hpp"
#include "store/write/run_record_erasure.hpp"

namespace kelno::run::journal {
namespace {

struct Named {
  ErasedRecord record;
  core::Hash hash;
  bool judged_by_log = false;  // written before erasure records named the run's links
};

// The records an erasure report names, when it is one the audit chain holds
// (a grain shaped like a report but outside the chain names nothing) and one
// of this run's.
core::Result<void> take(store::Kelno& store, const core::DeserializedGrain& grain, const std::set<core::Hash>& held,
                        std::vector<Named>& out) {
  auto note = store::run_erasure_note(grain);
  if (!note) return {};
  KELNO_TRY(const bool chained, store::is_chained_audit_record(store, grain));
  if (!chained) return {};
  // Another memory's run of the same id is another run: its erasures came
  // here in a bundle, and name links this memory's run never had.
  const bool own = note->links && std::any_of(note->links->begin(), note->links->end(),
                                              [&](const core::Hash& link) { return held.contains(link); });
  if (note->links && !own) return {};
  const core::Json* context = grain.find("context");
  auto text = [&](std::string_view key) {
    auto it = context->find(key);
    return it != context->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string verb = text("verb");
  const std::string by(grain.get_str("observer_id").value_or("unknown"));
  for (const auto& [what, hash] : note->records)
    out.push_back(Named{ErasedRecord{what, hash.to_hex(), verb, by}, hash, !note->links});
  return {};
}

}  // namespace

core::Result<std::vector<ErasedRecord>> erased_records(store::Kelno& store, std::string_view run_id) {
  KELNO_TRY(auto links, store::held_manifest_links(store, std::string(run_id)));
  const std::set<core::Hash> held(links.begin(), links.end());
  std::vector<Named> named;
  std::int64_t after = 0;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains(store, core::kAuditNamespace, run_id, after, store::kRunPageCap));
    for (const store::RunGrain& g : page) {
      KELNO_TRY_VOID(take(store, g.grain, held, named));
      after = g.seq;
    }
    if (page.size() < store::kRunPageCap) break;
  }
  // An older erasure record names no link: it counts for a record this
  // memory once held.
  std::vector<core::Hash> unjudged;
  for (const Named& n : named)
    if (n.judged_by_log) unjudged.push_back(n.hash);
  std::set<core::Hash> stored_here;
  if (!unjudged.empty()) {
    KELNO_TRY(auto stored, store::ever_stored(store, unjudged));
    stored_here.insert(stored.begin(), stored.end());
  }
  std::vector<ErasedRecord> out;
  for (Named& n : named)
    if (!n.judged_by_log || stored_here.contains(n.hash)) out.push_back(std::move(n.record));
  return out;
}

}  // namespace kelno::run::journal
