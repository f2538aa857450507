#pragma once
// The checked add path of the write methods: a trigger is validated as
// authored (its fields and its schedule) before the facade stores it.
#include <string_view>

#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/result.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::py {

core::Result<core::Hash> validated_cal_add(const cal::KelnoFacade& facade, std::string_view grain_type,
                                           const core::Json& fields);

}  // namespace kelno::py
