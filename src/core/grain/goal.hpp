#pragma once
// A goal: the intent of a task, its criteria, and whether it is still open.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/grain.hpp"

namespace kelno::core {

enum class GoalState : std::uint8_t { Active, Satisfied, Failed, Suspended };
enum class GoalPriority : std::uint8_t { Critical, High, Medium, Low };

// "active", "satisfied", "failed", "suspended".
std::string_view as_str(GoalState state);
// "critical", "high", "medium", "low".
std::string_view as_str(GoalPriority priority);

class Goal final : public GrainKind<Goal, GrainType::Goal> {
 public:
  explicit Goal(std::string description);

  std::string description;
  GoalState goal_state = GoalState::Active;
  std::optional<std::string> subject;
  std::optional<std::string> object;
  std::optional<GoalPriority> priority;
  std::optional<std::string> criteria;
  // A present JSON null is written (as nil); absent writes nothing.
  std::optional<nlohmann::json> criteria_structured;
  // Present and empty is written as an empty array, unlike absent.
  std::optional<std::vector<std::string>> parent_goals;
  std::optional<std::string> state_reason;
  std::optional<nlohmann::json> satisfaction_evidence;
  std::optional<double> progress;
  std::optional<std::string> delegate_to;
  std::optional<std::string> delegate_from;
  std::optional<nlohmann::json> expiry_policy;
  std::optional<nlohmann::json> recurrence;
  std::optional<bool> evidence_required;
  std::optional<bool> rollback_on_failure;
  std::optional<std::vector<std::string>> allowed_transitions;

  Goal with_subject(std::string value) &&;
  Goal with_object(std::string value) &&;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
