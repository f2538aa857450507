#pragma once
// The zero-effect rehearsal of a candidate plan against the runs journaled
// under the incumbent: at most 10 runs, newest first; absent when the
// incumbent never ran. The report is the shadow replay's, as a JSON object.
#include <optional>
#include <string_view>

#include "cal/facade/kelno_facade.hpp"
#include "core/json/json_value.hpp"
#include "loop/records/loop_result.hpp"

namespace kelno::loop_adapter {

inline constexpr std::uint64_t kRehearsalRuns = 10;

loop::LoopResult<std::optional<core::Json>> rehearse_plan(const cal::KelnoFacade& facade,
                                                          std::string_view incumbent_plan,
                                                          const core::Json& candidate);

}  // namespace kelno::loop_adapter
