/*
 * Builds a goal from its description and writes it into a grain body. The with_ methods fill in
 * optional fields while the goal is still a temporary; the others are set directly. write_fields
 * puts description and state in every body and the remaining fields only when present.
 */
#include "core/grain/goal.hpp"

#include <array>

#include "core/record/grain_body.hpp"

namespace kelno::core {

Goal::Goal(std::string description) : description(std::move(description)) {}

// Callable only on an rvalue, so calls chain as
// Goal("ship").with_subject("team").with_object("app"), each moving the goal on. A named goal
// needs std::move and is left moved-from.
Goal Goal::with_subject(std::string value) && {
  subject = std::move(value);
  return std::move(*this);
}

Goal Goal::with_object(std::string value) && {
  object = std::move(value);
  return std::move(*this);
}

std::string_view as_str(GoalState state) {
  // Indexed by the enumerator's value, so the names must keep the order of GoalState; a state
  // added in the middle needs its name at the same position.
  static constexpr std::array<std::string_view, 4> kNames{"active", "satisfied", "failed", "suspended"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string_view as_str(GoalPriority priority) {
  static constexpr std::array<std::string_view, 4> kNames{"critical", "high", "medium", "low"};
  return kNames[static_cast<std::size_t>(priority)];
}

Result<void> Goal::write_fields(GrainBody& body) const {
  body.put_text("description", description);  // always, also when empty
  body.put_text("goal_state", as_str(goal_state));
  // The four helpers test presence, never the value: an empty text is written, and so is a
  // rollback_on_failure of false.
  auto opt_text = [&](std::string_view name, const std::optional<std::string>& v) {
    if (v) body.put_text(name, *v);
  };
  auto opt_json = [&](std::string_view name, const std::optional<nlohmann::json>& v) {
    if (v) body.put_json(name, *v);
  };
  auto opt_list = [&](std::string_view name, const std::optional<std::vector<std::string>>& v) {
    if (v) body.put_text_list(name, *v);
  };
  auto opt_bool = [&](std::string_view name, const std::optional<bool>& v) {
    if (v) body.put_bool(name, *v);
  };
  opt_text("subject", subject);
  opt_text("object", object);
  if (priority) body.put_text("priority", as_str(*priority));
  opt_text("criteria", criteria);
  opt_text("state_reason", state_reason);
  opt_text("delegate_to", delegate_to);
  opt_text("delegate_from", delegate_from);
  opt_list("parent_goals", parent_goals);
  opt_list("allowed_transitions", allowed_transitions);
  opt_json("criteria_structured", criteria_structured);
  opt_json("satisfaction_evidence", satisfaction_evidence);
  opt_json("expiry_policy", expiry_policy);
  opt_json("recurrence", recurrence);
  // A non-finite progress is refused by the writer's float check.
  if (progress) body.put_f64("progress", *progress);
  opt_bool("evidence_required", evidence_required);
  opt_bool("rollback_on_failure", rollback_on_failure);
  return {};
}

}  // namespace kelno::core
