#pragma once
// How a value written to a run-state key combines with the value already
// there. The built-in reducers, in the order refusals list them: lww (the
// default), append, sum, max, min. They are pure: replay depends on the same
// outputs merged in the same order giving the same context byte for byte.
#include <map>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "run_core/step/step_env.hpp"

namespace kelno::run {

inline constexpr std::string_view kBuiltinReducers[] = {"lww", "append", "sum", "max", "min"};

bool is_builtin(std::string_view name);

// The combined value; an unknown name behaves as lww. `current` is null when
// the context has no such key.
core::Json reduce_with(std::string_view name, const core::Json* current, const core::Json& value);

// A float as a JSON number: an integer when whole and below 2^53 in
// magnitude, else the float, and null when not finite.
core::Json number(double x);

// The step machine's reduce function over a pinned map (key -> reducer
// name); keys without an entry use lww. The map must outlive the function.
run_core::step::ReduceFn make_reduce(const std::map<std::string, std::string>& reducers);

}  // namespace kelno::run
