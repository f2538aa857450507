#pragma once
// The hook through which a firing polls a connector. The connector side
// implements it with everything a poll needs (the host's command executor,
// credentials, the code-carrying connector pin, the egress broker); the
// evaluator holds one when the host configured connectors.
#include <cstdint>
#include <string_view>

#include "core/grain/trigger.hpp"
#include "store/edges/trigger_state.hpp"
#include "trigger/poll_item.hpp"
#include "trigger/trigger_error.hpp"

namespace kelno::trigger {

class Evaluator;

class ConnectorPoller {
 public:
  virtual ~ConnectorPoller() = default;
  // One poll of `trigger` (declaration `address`, 64 hex) with the state
  // read for this firing (its cursor and fence). Writes nothing to the
  // store; the firing ingests the items and stores the cursor. A reply
  // without a cursor is returned as read: the firing itself reports a
  // seeding poll that established none.
  virtual TriggerResult<PollResponse> poll(const Evaluator& evaluator, std::string_view address,
                                           const core::Trigger& trigger, const store::TriggerState& state,
                                           std::uint64_t max_items) const = 0;
};

}  // namespace kelno::trigger
