#pragma once
// The loop clock: every time the loop records or compares is read from it,
// once per operation. KELNO_LOOP_NOW_MS pins it, parsed like the store's
// clock; a set value that does not parse stops the caller before it reads
// anything, with the plain message
//   KELNO_LOOP_NOW_MS is set but not epoch milliseconds: "<value>"
#include <cstdint>
#include <expected>
#include <string>

namespace kelno::loop_adapter {

std::expected<std::int64_t, std::string> now_ms();

}  // namespace kelno::loop_adapter
