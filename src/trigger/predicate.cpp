#include "trigger/predicate.hpp"

#include <algorithm>
#include <map>

#include "cal/ast/ast_read.hpp"
#include "cal/exec/grain_result.hpp"
#include "cal/exec/where_eval.hpp"
#include "core/grain/grain_type.hpp"

namespace kelno::trigger::predicate {

TriggerResult<cal::Condition> from_value(const core::Json& value) {
  auto condition = cal::condition_from_json(value);
  if (!condition)
    return std::unexpected(TriggerError::malformed("stored predicate is unreadable: " + condition.error().to_string()));
  return std::move(condition).value();
}

bool grain_matches(const core::DeserializedGrain& grain, const cal::Condition& condition) {
  cal::CalGrainResult view;
  view.hash = grain.hash.to_hex();
  view.grain_type = std::string(core::as_str(grain.grain_type));
  // Ordered by field name, like every other view CAL evaluates.
  std::map<std::string_view, const core::Json*> ordered;
  // The map borrows names and values from the grain, so sorting copies no JSON; the grain must
  // outlive it.
  for (const auto& [name, value] : grain.fields) ordered.emplace(name, &value);
  core::Json fields = core::Json::object();
  for (const auto& [name, value] : ordered) fields[std::string(name)] = *value;
  view.fields = std::move(fields);
  return cal::grain_condition_truth(view, condition) == true;
}

std::vector<std::string> referenced_members(const cal::Condition& gate) { return cal::referenced_fields(gate); }

bool gate_satisfied(const cal::Condition& gate, const std::vector<std::string>& fired) {
  cal::CalGrainResult view;
  view.grain_type = "gate";
  core::Json fields = core::Json::object();
  // Each alias the gate names gets a field, so one that did not fire reads false instead of being
  // absent. With leaves a and b and only a fired, the fields are a=true, b=false; fired names
  // outside the gate are ignored.
  for (const auto& alias : referenced_members(gate))
    fields[alias] = std::find(fired.begin(), fired.end(), alias) != fired.end();
  view.fields = std::move(fields);
  return cal::grain_condition_truth(view, gate) == true;
}

}  // namespace kelno::trigger::predicate
