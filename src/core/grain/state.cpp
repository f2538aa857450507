#include "core/grain/state.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

State::State(nlohmann::json context) : context(std::move(context)) {}

State State::with_plan(std::vector<std::string> value) && {
  plan = std::move(value);
  return std::move(*this);
}

State State::with_history(std::vector<nlohmann::json> value) && {
  history = std::move(value);
  return std::move(*this);
}

Result<void> State::write_fields(GrainBody& body) const {
  // The state's own value takes "context"; the writer then moves a common
  // context aside to "common_context".
  body.put_json("context", context);
  if (plan && !plan->empty()) body.put_text_list("plan", *plan);
  if (history && !history->empty()) body.put_json("history", nlohmann::json(*history));
  return {};
}

}  // namespace kelno::core
