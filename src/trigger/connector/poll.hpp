#pragma once
// One poll of a polling trigger's connector.
//
// Request on the connector's standard input (keys in byte order):
//   config     any      the connector's configuration, when there is one
//   connector  string   the trigger's connector name ("" when it has none)
//   cursor     string   the state's cursor, when there is one
//   max_items  integer  most items the pass takes
//   scope      string   the trigger's scope, when it declares one
//   trigger    string   the polled declaration's address
// The connector reaches the outside only through a loopback broker started
// for this one poll; it learns the broker's address and its own token from
// KELNO_EGRESS_URL and KELNO_EGRESS_TOKEN, never a credential.
//
// A poll writes nothing: the caller stores the cursor it returns.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/grain/trigger.hpp"
#include "core/json/json_value.hpp"
#include "core/schedule/trigger_error.hpp"
#include "store/edges/trigger_state.hpp"
#include "trigger/connector/connector_settings.hpp"
#include "trigger/connector/poll_response.hpp"
#include "trigger/trigger_error.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::trigger::connector {

// The request, with `config` already chosen (none: no config key).
core::Json poll_request(std::string_view address, const core::Trigger& trigger, const store::TriggerState& state,
                        std::uint64_t max_items, const std::optional<core::Json>& config);

// A connector grain's configuration: only one of the two, that one; both
// objects, the Definition's with the trigger's entries put over it;
// otherwise the trigger's whole.
std::optional<core::Json> merge_config(const std::optional<core::Json>& definition,
                                       const std::optional<core::Json>& trigger);

// "{trigger address}:{fence}".
std::string poll_idempotency_key(std::string_view address, const store::TriggerState& state);

std::expected<PollResponse, core::schedule::TriggerError> poll(const cal::KelnoFacade& facade,
                                                               const ConnectorSettings& settings,
                                                               std::string_view address, const core::Trigger& trigger,
                                                               const store::TriggerState& state,
                                                               std::uint64_t max_items);

}  // namespace kelno::trigger::connector
