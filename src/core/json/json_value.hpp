#pragma once
// The value trees of the JSON module. `Json` keeps each object's keys once,
// in byte order of the keys (std::string comparison is unsigned-byte order);
// `OrderedJson` keeps members in insertion order for records written with a
// fixed member order.
#include <nlohmann/json.hpp>

#include "core/json/json_instances.hpp"

namespace kelno::core {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace kelno::core
