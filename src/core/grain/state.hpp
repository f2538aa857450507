#pragma once
// A state: a checkpoint or counter that evolves by supersession; the kind
// for data no other kind fits. Runs store their checkpoints as states.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/grain.hpp"

namespace kelno::core {

class State final : public GrainKind<State, GrainType::State> {
 public:
  // The state itself: any JSON value, null included.
  explicit State(nlohmann::json context);

  nlohmann::json context;
  // Present but empty is written exactly like absent: no key.
  std::optional<std::vector<std::string>> plan;
  std::optional<std::vector<nlohmann::json>> history;

  State with_plan(std::vector<std::string> value) &&;
  State with_history(std::vector<nlohmann::json> value) &&;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
