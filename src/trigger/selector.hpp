#pragma once
// Choosing one declaration by a prefix of its address, for the verbs a
// person types (deliver, show, pause, resume). An empty selector, or one
// that two or more declarations begin with, is refused rather than
// silently taking the newest: acting on the wrong trigger is worse than
// asking for more of the address.
#include <optional>
#include <string_view>
#include <vector>

#include "trigger/evaluator.hpp"

namespace kelno::trigger {

// TRG-E001 "no trigger matching '{sel}'" (also for the empty selector) or
// "'{sel}' matches {n} triggers — give more of the address"; with `ns` the
// forms read "... '{sel}' in {ns}" and "... {n} triggers in {ns} — ...".
// Compared byte for byte: no trimming, no case folding.
TriggerResult<const Declaration*> select_declaration(const std::vector<Declaration>& declarations,
                                                     std::string_view selector,
                                                     std::optional<std::string_view> ns = std::nullopt);

}  // namespace kelno::trigger
