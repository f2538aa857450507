/*
 * Looks up "decisions" in a checkpoint's stored context and reads it as a decision record, giving
 * none at the first step that fails.
 */
#include "run/journal/checkpoint_decisions.hpp"

#include <utility>

#include "core/json/json_reader.hpp"
#include "run/manifest/persist.hpp"

namespace kelno::run::journal {

std::optional<run_core::DecisionRecord> checkpoint_decisions(const core::DeserializedGrain& checkpoint) {
  const core::Json* context = manifest::stored_context(checkpoint);
  if (context == nullptr || !context->is_object()) return std::nullopt;
  auto it = context->find("decisions");
  if (it == context->end()) return std::nullopt;
  auto record = run_core::read_decision_record(core::BufferedJson::from_json(*it));
  // The read error is dropped, so callers cannot tell an unreadable record from an absent one.
  if (!record) return std::nullopt;
  return std::move(*record);
}

}  // namespace kelno::run::journal
