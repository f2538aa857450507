#pragma once
// A reasoning: a recorded chain of inference from premises to a conclusion,
// kept because it will be cited later. Empty lists stand for none.
#include <optional>
#include <string>
#include <vector>

#include "core/grain/grain.hpp"

namespace kelno::core {

class Reasoning final : public GrainKind<Reasoning, GrainType::Reasoning> {
 public:
  std::vector<std::string> premises;
  std::optional<std::string> conclusion;
  std::optional<std::string> inference_method;
  std::vector<std::string> alternatives_considered;
  std::optional<std::string> thinking_content;
  std::optional<bool> thinking_redacted;

  Result<void> write_fields(GrainBody& body) const override;
};

}  // namespace kelno::core
