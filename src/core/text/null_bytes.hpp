#pragma once
// A NUL inside a text a memory stores or looks up: no backend keeps one
// (PostgreSQL refuses the byte in text outright), so every text reaching the
// store is refused alike, before any backend sees it.
#include <string_view>

#include "core/result.hpp"

namespace kelno::core {

// VAL-E001 "field '<field>' contains null bytes, which are not permitted in
// text fields" when `text` holds a NUL.
Result<void> refuse_null_bytes(std::string_view field, std::string_view text);

}  // namespace kelno::core
