// The state kind step: its value comes from `context`, else `data`, else
// `context_data` (the first key present, whatever its value), else an empty
// object. A plan keeps only the string elements; a history keeps all.
#include "cal/builder/kind_builders.hpp"

namespace kelno::cal {

core::Result<core::State> build_state_from_json(const Fields& fields) {
  const nlohmann::json* value = find_key(fields, "context");
  if (value == nullptr) value = find_key(fields, "data");
  if (value == nullptr) value = find_key(fields, "context_data");
  core::State s(value != nullptr ? *value : nlohmann::json::object());
  if (const auto* plan = find_key(fields, "plan"); plan != nullptr && plan->is_array())
    s = std::move(s).with_plan(text_items(*plan));
  if (const auto* history = find_key(fields, "history"); history != nullptr && history->is_array())
    s = std::move(s).with_history(std::vector<nlohmann::json>(history->begin(), history->end()));
  return s;
}

}  // namespace kelno::cal
