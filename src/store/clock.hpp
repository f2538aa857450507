#pragma once
// The store's single wall clock, in epoch milliseconds. A host or test pins
// it with KELNO_LOOP_NOW_MS, read on every call.
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace kelno::store {

// The pinned value when KELNO_LOOP_NOW_MS is set and parses, otherwise the
// system clock (0 before the epoch). A set but unparseable value falls back
// to the system clock here; `check_clock_env` reports it.
std::int64_t now_ms();

// The hybrid logical clock's floor now: `now_ms()` above the 16 bits of the
// counter that orders writes within one millisecond.
std::int64_t hlc_now();

// VAL-E001 "KELNO_LOOP_NOW_MS is set but not epoch milliseconds: \"...\""
// when the variable is set and does not parse; the open calls it so that a
// misconfiguration is refused up front instead of mid-write.
core::Result<void> check_clock_env();

// Parses an optional sign and digits within the signed 64-bit range after
// trimming surrounding whitespace.
std::optional<std::int64_t> parse_epoch_ms(std::string_view text);

}  // namespace kelno::store
