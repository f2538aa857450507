#include "loop_adapter/plan_rehearsal.hpp"

namespace kelno::loop_adapter {

// Without a journal reader in this build no run can be rehearsed.
loop::LoopResult<std::optional<core::Json>> rehearse_plan(const cal::KelnoFacade&, std::string_view,
                                                          const core::Json&) {
  return std::optional<core::Json>();
}

}  // namespace kelno::loop_adapter
