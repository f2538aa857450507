#pragma once
// Partial matches of composite triggers.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json_value.hpp"
#include "store/edges/trigger_state.hpp"

namespace kelno::trigger {

// Drops every partial match older than `window_ms` (now − started_ms >
// window); one exactly that old stays. No window: nothing changes.
void prune_partials(store::TriggerState& state, std::optional<std::int64_t> window_ms, std::int64_t now_ms);

// The correlation key of a member item's payload: the empty text without a
// pointer; a string's own text, else the compact JSON of the value; none
// when the pointer does not resolve.
std::optional<std::string> correlation_key(const core::Json& payload, const std::optional<std::string>& pointer);

}  // namespace kelno::trigger

namespace kelno::trigger {
// Whether a partial match is still inside the composite's window.
bool partial_in_window(const store::PartialMatch& partial, std::optional<std::int64_t> window_ms, std::int64_t now_ms);
}  // namespace kelno::trigger
