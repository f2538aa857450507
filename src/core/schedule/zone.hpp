#pragma once
// Time zones of schedule triggers, from the system's IANA zone database.
#include <optional>
#include <string_view>

#include <cctz/time_zone.h>

namespace kelno::core::schedule {

// A zone name as the database spells it: not empty, at most 255 bytes, only
// [A-Za-z0-9/_+-], no leading '/' and no ".." component. Anything else is
// refused before it can reach the loader, which maps names onto file paths.
bool is_zone_name_shape(std::string_view name);

// The zone of that name, or none when the name is malformed or the database
// does not know it. Never falls back to UTC on failure.
std::optional<cctz::time_zone> load_zone(std::string_view name);

}  // namespace kelno::core::schedule
