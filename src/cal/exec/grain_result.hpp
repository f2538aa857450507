#pragma once
// One grain as a CAL statement returns it. Kept apart from the payload so
// that the payload and the executor can both hold it without including each
// other.
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::cal {

struct CalGrainResult {
  std::string hash;        // 64 lowercase hex digits
  std::string grain_type;  // kind name, "literal" or "group"
  double score = 0.0;
  core::Json fields = core::Json::object();
  std::optional<core::Json> score_breakdown;
  std::optional<std::string> explanation;
  std::optional<std::string> relative_time;
  bool is_deterministic = false;
  std::optional<std::vector<std::string>> contested_by;
};

}  // namespace kelno::cal
