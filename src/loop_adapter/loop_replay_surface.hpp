#pragma once
// Replay as the host surfaces reach it: the request already read, an
// optional host policy file for the incumbent, the loop clock, and the
// report as compact JSON. Reads only.
#include <optional>
#include <string>

#include "cal/facade/kelno_facade.hpp"
#include "loop/replay/replay_request.hpp"
#include "loop_adapter/loop_surface.hpp"

namespace kelno::loop_adapter {

SurfaceResult<std::string> loop_replay(const cal::KelnoFacade& facade, loop::ReplayRequest request,
                                       const std::optional<std::string>& policy_path);

}  // namespace kelno::loop_adapter
