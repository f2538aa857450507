#pragma once
// How the binding builds the runner of one run verb: the tool executor
// (refusing, command or code), the model client, the egress broker and the
// decision chain, from the keyword options the run methods share.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "py/failure.hpp"
#include "run/runner/runner.hpp"

namespace kelno::core::decide {
class DecisionBackend;
}
namespace kelno::core::proc {
struct EnvPolicy;
}
namespace kelno::run {
class ToolCallLlm;
}
namespace kelno::run::executor {
class EgressHandle;
}
namespace kelno::run::stream {
class RunObserver;
}

namespace kelno::py {

struct KelnoHandle;

struct ExecutorPin {
  std::optional<std::string> allow_executor;
  std::optional<std::string> executor_cache;
  std::optional<std::string> sandbox_cmd;
  std::optional<std::string> tool_env;
  std::optional<std::uint64_t> executor_timeout_secs;
};

struct EgressPin {
  std::optional<std::string> credentials;
  std::optional<std::string> allow_hosts;
  std::optional<std::string> tool_egress;
  std::optional<std::string> resolver_env;
  std::optional<std::uint64_t> credential_ttl_secs;
};

// The refusing executor of a host that configured no tool command.
std::shared_ptr<const run::executor::HostToolExecutor> no_exec();

// Absent: each executor keeps its default. Writes one standard-error line
// when names registered as secret were dropped.
std::optional<core::proc::EnvPolicy> tool_env_policy(const std::optional<std::string>& tool_env);
// The same policy without the line: for a caller that hands the same
// tool_env on to runner_pinned, which writes it, so a call warns once.
std::optional<core::proc::EnvPolicy> quiet_tool_env_policy(const std::optional<std::string>& tool_env);

// Cannot fail.
run::runner::Runner runner_pinned(const KelnoHandle& handle, const std::optional<std::string>& tool_cmd,
                                  std::shared_ptr<const run::ToolCallLlm> model, const ExecutorPin& pin,
                                  std::shared_ptr<run::executor::EgressHandle> egress,
                                  std::shared_ptr<run::stream::RunObserver> observer,
                                  std::shared_ptr<const core::decide::DecisionBackend> decider);

// The runner of a verb that only answers, steers or reads a run: no tool
// command, model, broker, observer or decider.
run::runner::Runner bare_runner(const KelnoHandle& handle);

// The broker of the run, when the egress options ask for one.
std::expected<std::shared_ptr<run::executor::EgressHandle>, Failure> egress_handle(const KelnoHandle& handle,
                                                                                  const EgressPin& pin);

// The host's installed chain, else the environment's, wrapped for egress.
std::expected<std::shared_ptr<const core::decide::DecisionBackend>, Failure> run_decider(const KelnoHandle& handle);

// No model: no client, whatever base_url and key_env say.
std::expected<std::shared_ptr<const run::ToolCallLlm>, Failure> resolve_toolcall_llm(
    const std::optional<std::string>& model, const std::optional<std::string>& base_url,
    const std::optional<std::string>& key_env);

}  // namespace kelno::py
