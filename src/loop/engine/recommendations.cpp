// The recommendation listing.
#include <algorithm>
#include <utility>

#include "loop/engine/engine.hpp"
#include "loop/records/loop_persisted.hpp"

namespace kelno::loop {

LoopResult<std::vector<Recommendation>> Engine::recommendations(const Substrate& substrate,
                                                                std::optional<RecStatus> filter) {
  auto raw = substrate.load_state();
  if (!raw) return std::unexpected(raw.error());
  auto state = LoopPersisted::from_value(*raw);
  if (!state) return std::unexpected(state.error());
  return recommendations(substrate, *state, filter);
}

// Works on a state the caller already loaded. One grain that does not parse fails the whole
// listing; it is not left out silently.
LoopResult<std::vector<Recommendation>> Engine::recommendations(const SubstrateRead& substrate,
                                                                const LoopPersisted& state,
                                                                std::optional<RecStatus> filter) {
  auto grains = substrate.grains_of_type("recommendation", std::nullopt, GrainQuery{});
  if (!grains) return std::unexpected(grains.error());

  std::vector<Recommendation> kept;
  for (const GrainRecord& grain : *grains) {
    auto rec = Recommendation::from_fields(grain.hash, grain.fields);
    if (!rec) return std::unexpected(rec.error());
    const auto found = state.status_index.find(grain.hash);
    // A grain without an index entry counts as pending, as after a pass that wrote its findings
    // but failed before storing the state. Status lives in the state, so the filter can only run
    // after this lookup.
    rec->status = found == state.status_index.end() ? RecStatus::Pending : found->second;
    if (!filter || *filter == rec->status) kept.push_back(std::move(*rec));
  }
  // Higher severity first, then oldest first: at equal severity, one created at 100 precedes one
  // created at 200. The key and hash break remaining ties, so the order does not depend on how the
  // substrate returned the grains.
  std::ranges::stable_sort(kept, [](const Recommendation& a, const Recommendation& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
    if (a.dedup_key != b.dedup_key) return a.dedup_key < b.dedup_key;
    return a.hash < b.hash;
  });
  return kept;
}

}  // namespace kelno::loop
