/*
 * Forwards a poll to the free function of the same name, adding the facade and settings held since
 * construction.
 */
#include "trigger/connector/host_connectors.hpp"

#include "trigger/connector/poll.hpp"

namespace kelno::trigger::connector {

TriggerResult<PollResponse> HostConnectors::poll(const Evaluator&, std::string_view address,
                                                 const core::Trigger& trigger, const store::TriggerState& state,
                                                 std::uint64_t max_items) const {
  // Unqualified, the name would find this member first and the arguments would not fit.
  return connector::poll(*facade_, settings_, address, trigger, state, max_items);
}

}  // namespace kelno::trigger::connector
