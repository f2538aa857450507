#pragma once
// The axis a run's budget ran out on. Declaration order is the order of the
// manifest's seven budget limits; the JSON form is the variant name.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

namespace kelno::run_core {

enum class BudgetAxis : std::uint8_t { Supersteps, Tokens, Usd, WallMs, Storage, Effects, ToolCalls };

// "WallMs": the debug form and the JSON string.
std::string_view budget_axis_name(BudgetAxis axis);
// "wall_ms": how messages name the axis.
std::string_view budget_axis_message_name(BudgetAxis axis);

core::Json budget_axis_to_json(BudgetAxis axis);
// The name as a string, or an object whose single key is the name and whose
// value is null.
core::JsonResult<BudgetAxis> read_budget_axis(const core::BufferedJson& value);
// null reads as absent.
core::JsonResult<std::optional<BudgetAxis>> read_optional_budget_axis(const core::BufferedJson& value);

}  // namespace kelno::run_core
