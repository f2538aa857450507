#pragma once
// Exchanges a stopped driver left open. An attempt record is written before
// its request leaves and every exchange that ends gets a record naming it;
// an attempt without one was in flight when its driver stopped (killed, or
// its process gone). A drive closes each such attempt with a refusal saying
// so before it serves any tool, so that every exchange an upstream saw is
// ended on record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run_core/run_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::run::runner {

inline constexpr std::string_view kStoppedInFlight = "upstream exchange ended: in flight when the driver stopped";

run_core::RunResult<void> close_stopped_exchanges(const cal::KelnoFacade& facade, std::string_view run_id,
                                                  std::uint64_t at, std::string_view principal,
                                                  const std::optional<std::string>& harness_ns);

}  // namespace kelno::run::runner
