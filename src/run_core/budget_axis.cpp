#include "run_core/budget_axis.hpp"

#include <array>

#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

constexpr std::array<std::string_view, 7> kNames{"Supersteps", "Tokens", "Usd", "WallMs",
                                                 "Storage",    "Effects", "ToolCalls"};
constexpr std::array<std::string_view, 7> kMessageNames{"supersteps", "tokens",  "usd",       "wall_ms",
                                                        "storage",    "effects", "tool_calls"};

}  // namespace

std::string_view budget_axis_name(BudgetAxis axis) { return kNames[static_cast<std::size_t>(axis)]; }

std::string_view budget_axis_message_name(BudgetAxis axis) {
  return kMessageNames[static_cast<std::size_t>(axis)];
}

core::Json budget_axis_to_json(BudgetAxis axis) { return std::string(budget_axis_name(axis)); }

core::JsonResult<BudgetAxis> read_budget_axis(const core::BufferedJson& value) {
  return record::read_unit_enum<BudgetAxis>(value, kNames);
}

core::JsonResult<std::optional<BudgetAxis>> read_optional_budget_axis(const core::BufferedJson& value) {
  return record::read_optional<read_budget_axis>(value);
}

}  // namespace kelno::run_core
