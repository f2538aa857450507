#pragma once
// The evaluator's connector poller over the host's settings: its command
// executor, its credential sources and its pin for connector grains.
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "trigger/connector/connector_settings.hpp"
#include "trigger/connector_poller.hpp"

namespace kelno::cal {
class KelnoFacade;
}

namespace kelno::trigger::connector {

class HostConnectors final : public ConnectorPoller {
 public:
  HostConnectors(std::shared_ptr<const cal::KelnoFacade> facade, ConnectorSettings settings)
      : facade_(std::move(facade)), settings_(std::move(settings)) {}

  TriggerResult<PollResponse> poll(const Evaluator& evaluator, std::string_view address,
                                   const core::Trigger& trigger, const store::TriggerState& state,
                                   std::uint64_t max_items) const override;

  const ConnectorSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<const cal::KelnoFacade> facade_;
  ConnectorSettings settings_;
};

}  // namespace kelno::trigger::connector
