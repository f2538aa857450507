#pragma once
// A connector that is a Tool Definition grain, made ready to run: every
// check that the host's pin and the grain impose comes before anything runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/grain/trigger.hpp"
#include "core/json/json_value.hpp"
#include "core/schedule/trigger_error.hpp"
#include "run/manifest/run_manifest.hpp"
#include "trigger/connector/connector_settings.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::trigger::connector {

struct PreparedConnector {
  std::string definition;  // the Definition's address, 64 lower-case hex
  run::manifest::PinnedTool pinned;
  std::vector<std::uint8_t> module;
  bool blob_read = false;
  std::optional<core::Json> config;  // the Definition's, when present and not null
};

// Trimmed; a leading lower-case "cas://sha256:" dropped; ASCII lower-cased.
std::string normalize_address(std::string_view text);

// None when the trigger names no connector_tool (blank counts as none):
// it then polls through the host's command. Refusals are TRG-E012.
std::expected<std::optional<PreparedConnector>, core::schedule::TriggerError> prepare_connector(
    const cal::KelnoFacade& facade, const std::optional<ConnectorCode>& code, std::string_view address,
    const core::Trigger& trigger);

}  // namespace kelno::trigger::connector
