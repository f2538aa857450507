// Composite triggers: member firings are recorded into each composite's
// partial matches (keyed by correlation value); a due composite fires every
// partial match whose fired members satisfy its gate.
#include <algorithm>

#include "cal/facade/kelno_facade.hpp"
#include "trigger/composite.hpp"
#include "trigger/evaluator.hpp"
#include "trigger/predicate.hpp"

namespace kelno::trigger {
namespace {

// A recording whose compare-and-set misses re-reads the row and applies the
// member firing again: a concurrent claim or release must not lose it.
constexpr int kRecordTries = 16;

}  // namespace

TriggerResult<std::vector<std::string>> Evaluator::composite_items(std::string_view address, const Chain& chain,
                                                                   const core::Trigger& trigger,
                                                                   std::int64_t now_ms) const {
  if (!trigger.predicate)
    return std::unexpected(TriggerError::malformed("composite trigger " + std::string(address) + " has no predicate"));
  KELNO_TRY(const cal::Condition gate, predicate::from_value(*trigger.predicate));
  for (const auto& alias : predicate::referenced_members(gate))
    if (!trigger.members.contains(alias))
      return std::unexpected(TriggerError::undeclared_member(std::string(address), alias));
  auto row = facade_->with_store([&](store::Kelno& s) { return store::trigger_state(s, chain.back()); });
  if (!row) return std::unexpected(store_error(row.error()));
  std::vector<std::string> fired;
  if (!*row) return fired;
  for (const auto& [key, partial] : (*row)->first.partials) {
    if (!partial_in_window(partial, trigger.window_ms, now_ms)) continue;
    std::vector<std::string> aliases;
    for (const auto& [alias, _] : partial.members) aliases.push_back(alias);
    if (predicate::gate_satisfied(gate, aliases)) fired.push_back(key);
  }
  return fired;
}

TriggerResult<void> Evaluator::record_for_composites(const Chain& member_chain, const std::vector<core::Json>& payloads,
                                                     std::int64_t now_ms, ChainCache& cache) const {
  KELNO_TRY(auto declarations, this->declarations());
  for (const auto& [address, composite] : declarations) {
    if (composite.kind != core::TriggerKind::Composite) continue;
    // A member is named by any address of its chain, so re-declaring a
    // member keeps the composites that reference an older version.
    const std::string* alias = nullptr;
    for (const auto& [name, reference] : composite.members)
      if (std::find(member_chain.begin(), member_chain.end(), reference) != member_chain.end()) {
        alias = &name;
        break;
      }
    if (alias == nullptr) continue;
    KELNO_TRY(const Chain chain, resolve_chain(address, cache));
    for (int attempt = 0; attempt < kRecordTries; ++attempt) {
      KELNO_TRY(ResolvedState resolved, resolve_state(chain, true));
      store::TriggerState& state = resolved.state;
      for (const auto& payload : payloads) {
        auto key = correlation_key(payload, composite.correlate);
        if (!key) continue;
        auto [it, created] = state.partials.try_emplace(*key);
        if (created) it->second.started_ms = now_ms;
        it->second.members[*alias] = now_ms;
      }
      prune_partials(state, composite.window_ms, now_ms);
      auto put = facade_->with_store(
          [&](store::Kelno& s) { return store::put_trigger_state(s, chain.back(), resolved.text, state); });
      if (!put) return std::unexpected(store_error(put.error()));
      if (*put) break;
    }
  }
  return {};
}

}  // namespace kelno::trigger
