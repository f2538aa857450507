#pragma once
// Checks a JSON value against a schema of the supported subset and names
// the kind of the first violation.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelno::core {

enum class InstanceViolation : std::uint8_t { Shape, Type, Required, Size };

// "shape", "type", "required", "size".
std::string_view as_str(InstanceViolation violation);

// None when the instance fits; `depth` is 0 for the root.
std::optional<InstanceViolation> validate_instance_rec(const nlohmann::json& instance,
                                                       const nlohmann::json& schema,
                                                       std::size_t depth = 0);

}  // namespace kelno::core
