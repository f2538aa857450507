#pragma once
// The largest ASSEMBLE budget the parser accepts, in tokens or grains. The
// over-budget warning and DESCRIBE CAPABILITIES name the same number.
#include <cstdint>

namespace kelno::cal {

inline constexpr std::uint32_t kMaxAssembleBudget = 16000;

}  // namespace kelno::cal
