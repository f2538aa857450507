/*
 * Turns aggregate words into AggregateFn values and back into lower-case names, keeping no state.
 */
#include "cal/ast/pipeline_stage.hpp"

#include <array>

namespace kelno::cal {

std::optional<AggregateFn> aggregate_from_keyword(std::string_view word) {
  if (word.size() != 3) return std::nullopt;
  char up[3];
  for (std::size_t i = 0; i < 3; ++i) {
    char c = word[i];
    // Subtracting 32 turns ASCII 'm' (109) into 'M' (77); capitals and other bytes pass unchanged,
    // so "mAx" matches "MAX".
    up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  std::string_view w(up, 3);
  if (w == "SUM") return AggregateFn::Sum;
  if (w == "MIN") return AggregateFn::Min;
  if (w == "MAX") return AggregateFn::Max;
  if (w == "AVG") return AggregateFn::Avg;
  return std::nullopt;
}

std::string_view aggregate_name(AggregateFn fn) {
  static constexpr std::array<std::string_view, 4> names{"sum", "min", "max", "avg"};
  return names[static_cast<std::size_t>(fn)];
}

}  // namespace kelno::cal
