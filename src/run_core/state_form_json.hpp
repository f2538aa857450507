#pragma once
// The pieces both writers of the checkpoint form share: the whole form
// (scheduler_state_json.cpp) and its patches (checkpoint_forms.cpp) must
// write a member alike, or a patched form would differ from a whole one.
#include <optional>

#include "core/json/json_value.hpp"

namespace kelno::run_core {

// One member's value in the form; none where the form leaves it out.
using FormMember = std::optional<core::Json>;

// The array of `write(item)` for each item, in order.
template <class Items, class Write>
core::Json form_array(const Items& items, Write write) {
  core::Json out = core::Json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// The object of `write(value)` under each key, in the map's key order.
template <class Map, class Write>
core::Json form_object(const Map& map, Write write) {
  core::Json out = core::Json::object();
  for (const auto& [key, value] : map) out[key] = write(value);
  return out;
}

}  // namespace kelno::run_core
