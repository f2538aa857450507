#pragma once
// A skill: a capability the agent has learned. Its proficiency is the common
// confidence; the writer repeats it under "proficiency" for a held or
// practised skill. Strategies pair a condition with the workflow to follow.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/grain.hpp"

namespace kelno::core {

struct SkillStrategy {
  std::string condition;  // kept verbatim
  std::string workflow;   // kept verbatim, not resolved
  std::optional<std::string> description;
  friend bool operator==(const SkillStrategy&, const SkillStrategy&) = default;
};

// {"condition", "workflow"} and "description" only when present.
nlohmann::json to_json(const SkillStrategy& strategy);
nlohmann::json to_json(const std::vector<SkillStrategy>& strategies);
// An object (other keys ignored) or an array of exactly three elements
// (condition, workflow, description or null). Fails with the JSON reader's
// description of the first problem ("missing field `condition`",
// "invalid length 2, expected struct SkillStrategy with 3 elements").
std::expected<SkillStrategy, std::string> skill_strategy_from_json(const nlohmann::json& value);

class Skill final : public GrainKind<Skill, GrainType::Skill> {
 public:
  Skill(std::string name, std::string description) : name(std::move(name)), description(std::move(description)) {}

  std::string name;
  std::string description;
  std::optional<std::string> instructions;
  std::optional<std::string> when_to_use;
  std::optional<std::string> version;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> resources;
  std::vector<std::string> dependencies;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  std::optional<std::string> domain;
  std::optional<std::string> holder_did;
  std::optional<std::uint32_t> practice_count;
  std::optional<std::int64_t> last_practiced_at;
  std::vector<SkillStrategy> strategies;
  std::optional<bool> transferable;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
