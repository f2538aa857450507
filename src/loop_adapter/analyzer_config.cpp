/*
 * Changes one analyzer's entry in the persisted loop state. The request is checked against the
 * caller's scopes, the roster and the analyzer's manifest; then the state is loaded, edited and
 * stored as a whole under the state mutex, and the edited entry is returned as JSON.
 */
#include "loop_adapter/analyzer_config.hpp"

#include <mutex>

#include "core/json/debug_quote.hpp"
#include "core/json/json_writer.hpp"
#include "loop/records/loop_persisted.hpp"

namespace kelno::loop_adapter {

const loop::Analyzer* analyzer_in(std::span<const loop::AnalyzerPtr> roster, std::string_view id) {
  // The first match wins, and the pointer is borrowed from the roster, so it must not outlive the
  // roster's analyzers.
  for (const loop::AnalyzerPtr& a : roster)
    if (a->manifest().id == id) return a.get();
  return nullptr;
}

loop::LoopResult<std::string> set_analyzer_config(const BorrowedSubstrate& substrate,
                                                  std::span<const loop::AnalyzerPtr> roster,
                                                  std::span<const loop::Scope> scopes, const std::string& id,
                                                  std::optional<bool> enabled,
                                                  const std::optional<core::Json>& overrides) {
  using loop::LoopError;
  using loop::LoopErrorKind;
  if (!loop::has_scope(scopes, loop::Scope::Admin)) return std::unexpected(LoopError(LoopErrorKind::ScopeDenied, "admin"));
  const loop::Analyzer* analyzer = analyzer_in(roster, id);
  if (analyzer == nullptr) {
    return std::unexpected(LoopError(LoopErrorKind::NotFound, "unknown analyzer " + core::quote_debug(id)));
  }
  // Only the check: the stored entry keeps the overrides as given.
  if (overrides) {
    if (auto resolved = analyzer->manifest().resolve_params(*overrides); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  std::lock_guard state_lock(substrate.state_mutex());
  // The configuration is kept in the state fact: none of the entries kept
  // per recommendation is read, and none is written.
  auto raw = substrate.load_state_for({});
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto state = loop::LoopPersisted::from_value(*raw);
  if (!state) return std::unexpected(std::move(state.error()));
  // Indexing creates a default entry for an analyzer configured for the first time; the roster
  // check above keeps unknown ids from getting one here.
  loop::AnalyzerConfig& entry = state->config[id];
  if (enabled) entry.enabled = *enabled;
  // Replaced whole, not merged: stored {"a":1} followed by overrides {"b":2} leaves {"b":2}.
  if (overrides) entry.params = *overrides;
  // Rendered from the edited entry, but handed out only once the store has succeeded.
  const std::string shown = core::write_ordered(entry.to_ordered_json());
  auto value = state->to_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto stored = substrate.store_state(*value); !stored) return std::unexpected(std::move(stored.error()));
  return shown;
}

}  // namespace kelno::loop_adapter
