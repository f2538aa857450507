#pragma once
// What the host hands the evaluator for polling connectors. None of it is
// stored in the memory: the authority to run a connector, and the
// credentials it may have the broker use, always come from the host.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process/spawn.hpp"
#include "run/broker/credential.hpp"
#include "run/executor/host_tool_executor.hpp"

namespace kelno::trigger::connector {

// The host's permission to run connectors that are Tool Definition grains.
struct ConnectorCode {
  std::optional<core::proc::EnvPolicy> tool_env;
  // Compared after normalize_address.
  std::vector<std::string> allow_executor;
  std::optional<std::string> executor_cache;
  std::optional<std::string> sandbox_cmd;
  // The memory the broker serves blob reads from.
  std::optional<std::string> memory_locator;
  // Outer none: the code executor's own default; inner none: no ceiling.
  std::optional<std::optional<std::chrono::seconds>> executor_timeout;
};

using Credentials = std::map<std::string, run::broker::CredentialSource, std::less<>>;

struct ConnectorSettings {
  // Runs host connector commands. A CommandExecutor is run afresh for each
  // poll with that poll's broker, so the broker's address and token reach
  // that one child and never the process environment.
  std::shared_ptr<const run::executor::HostToolExecutor> connector_cmd;
  Credentials credentials;
  std::optional<ConnectorCode> connector_code;
};

}  // namespace kelno::trigger::connector
