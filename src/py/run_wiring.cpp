/*
 * Assembles the runner of a run from the handle and the keyword options. runner_pinned layers the
 * executor: it begins with the shared refusing one, replaces it with a command executor when a
 * tool command is given, and wraps the result in a code executor when an allow list is given. The
 * environment policy is worked out once and handed to both layers. run_decider is separate: its
 * caller resolves the decision chain first and passes the result in.
 */
#include "py/run_wiring.hpp"

#include <cstdio>
#include <filesystem>

#include "cal/facade/kelno_facade.hpp"
#include "core/decide/decision_backend.hpp"
#include "core/process/spawn.hpp"
#include "core/text/trim.hpp"
#include "llm/decide/chain.hpp"
#include "py/err.hpp"
#include "py/host_decide.hpp"
#include "py/kelno_handle.hpp"
#include "run/clock.hpp"
#include "run/executor/code_executor.hpp"
#include "run/executor/command_executor.hpp"
#include "run/executor/egress_handle.hpp"
#include "run/executor/env_allow_policy.hpp"
#include "run/executor/host_tool_executor.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::py {

namespace {

using run::executor::ExecResult;
using run::executor::HostToolExecutor;

// Holds no state, so one instance can serve every runner. Executions come back as failed results
// naming what was refused, the permission checks say no, and the record lists are empty.
class NoExec final : public HostToolExecutor {
 public:
  ExecResult execute(std::string_view tool_name, std::string_view, const core::Json&,
                     std::string_view) const override {
    return ExecResult::Failed{run_core::FailCause::ExecutorError,
                              "no tool_cmd given; cannot execute host tool '" + std::string(tool_name) + "'"};
  }
  bool code_allowed(std::string_view, std::string_view) const override { return false; }
  std::vector<run::broker::EgressRefusal> refusals() const override { return {}; }
  std::vector<run::broker::EgressCall> calls() const override { return {}; }
  std::vector<run::broker::BlobRead> blob_reads() const override { return {}; }
  void bind_run_principal(std::string_view) const override {}
  void bind_artifact_store(std::shared_ptr<cal::KelnoFacade>) const override {}
  ExecResult execute_code(std::string_view, std::string_view, const run::executor::PreparedCode& code,
                          const core::Json&, std::string_view) const override {
    return ExecResult::Failed{run_core::FailCause::ExecutorError, "this host does not run code-carrying tools, so " +
                                                                      code.executor_uri + " was not executed"};
  }
  bool runtime_supported(std::string_view) const override { return false; }
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }
};

std::string trimmed(std::string_view text) { return std::string(core::trim_white_space(text)); }

}  // namespace

// Built on first use and shared from then on; initialization of a function-local static is
// thread-safe.
std::shared_ptr<const HostToolExecutor> no_exec() {
  static const auto shared = std::make_shared<const NoExec>();
  return shared;
}

namespace {

// Absent and blank differ: no option gives no policy, while a blank text is trimmed and still
// builds one.
std::optional<run::executor::AllowPolicy> allow_policy(const std::optional<std::string>& tool_env) {
  if (!tool_env) return std::nullopt;
  return run::executor::env_allow_policy(trimmed(*tool_env));
}

}  // namespace

// Drops the list of refused names without a word; the policy itself is built the same way as in
// tool_env_policy.
std::optional<core::proc::EnvPolicy> quiet_tool_env_policy(const std::optional<std::string>& tool_env) {
  auto policy = allow_policy(tool_env);
  if (!policy) return std::nullopt;
  return std::move(policy->policy);
}

std::optional<core::proc::EnvPolicy> tool_env_policy(const std::optional<std::string>& tool_env) {
  auto policy = allow_policy(tool_env);
  if (!policy) return std::nullopt;
  if (!policy->refused.empty()) {
    std::string names;
    // Joins the names for one line, so refused names A and B print as "A, B".
    for (const std::string& name : policy->refused) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    // The host asked for these names; it must learn why its tools lack them.
    std::fprintf(stderr, "kelno: tool_env dropped %s — registered as holding a secret\n", names.c_str());
  }
  return std::move(policy->policy);
}

run::runner::Runner runner_pinned(const KelnoHandle& handle, const std::optional<std::string>& tool_cmd,
                                  std::shared_ptr<const run::ToolCallLlm> model, const ExecutorPin& pin,
                                  std::shared_ptr<run::executor::EgressHandle> egress,
                                  std::shared_ptr<run::stream::RunObserver> observer,
                                  std::shared_ptr<const core::decide::DecisionBackend> decider) {
  // May write the warning about dropped names, so a caller that needs the policy as well should
  // use quiet_tool_env_policy.
  const std::optional<core::proc::EnvPolicy> env = tool_env_policy(pin.tool_env);
  const auto ceiling = run::executor::CommandExecutor::ceiling_from_secs(pin.executor_timeout_secs);
  std::shared_ptr<const HostToolExecutor> executor = no_exec();
  const std::string command = tool_cmd ? trimmed(*tool_cmd) : std::string();
  // A blank tool command counts as none, which leaves the refusing executor in place.
  if (!command.empty()) {
    run::executor::CommandExecutor::Config config;
    config.command = command;
    // The default policy denies the variables registered as secret; a tool_env policy replaces it
    // whole rather than adding to it.
    config.env_policy = core::proc::EnvPolicy{core::proc::EnvPolicy::Deny{core::proc::secret_env_vars()}};
    if (env) config.env_policy = *env;
    config.timeout = ceiling;
    if (egress) config.egress = *egress;
    executor = std::make_shared<const run::executor::CommandExecutor>(std::move(config));
  }
  if (pin.allow_executor) {
    // The code executor receives the executor chosen so far, so it must be built after the command
    // executor. The option's presence is enough: an empty list still wraps, with nothing allowed.
    auto code = std::make_shared<run::executor::CodeExecutor>(executor);
    std::string_view rest = *pin.allow_executor;
    while (true) {
      // Without a comma, find gives npos and substr takes the whole rest. "a, ,b" allows "a",
      // skips the blank piece, then allows "b" and stops.
      const auto comma = rest.find(',');
      const std::string piece = trimmed(rest.substr(0, comma));
      if (!piece.empty()) code->allow(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (pin.executor_cache) code->cache_dir(std::filesystem::path(*pin.executor_cache));
    if (pin.sandbox_cmd) code->sandbox_cmd(*pin.sandbox_cmd);
    // The timeout is touched only when the option was given. An empty ceiling is then passed on as
    // such, which is not the same as leaving the executor's own setting alone.
    if (pin.executor_timeout_secs) {
      code->timeout(ceiling ? std::optional<std::chrono::nanoseconds>(*ceiling) : std::nullopt);
    }
    if (env) code->with_env_policy(*env);
    if (egress) code->broker(*egress);
    executor = std::move(code);
  }
  run::runner::Runner runner(handle.ns, handle.actor, handle.facade, std::make_shared<const run::SystemClock>(),
                             std::move(executor), std::move(model), std::move(observer));
  // with_decider takes the runner by value and returns the one to use, so its result must be
  // assigned back.
  if (decider) runner = run::runner::Runner::with_decider(std::move(runner), std::move(decider));
  // Done last, so the handle's cache is set on the very runner that is returned.
  runner.share_inspect_cache(handle.inspect_cache);
  return runner;
}

// With default pins and no command, runner_pinned keeps the refusing executor, and no tool_env
// means no warning is written.
run::runner::Runner bare_runner(const KelnoHandle& handle) {
  return runner_pinned(handle, std::nullopt, nullptr, ExecutorPin{}, nullptr, nullptr, nullptr);
}

std::expected<std::shared_ptr<const core::decide::DecisionBackend>, Failure> run_decider(const KelnoHandle& handle) {
  SharedDecider chain;
  {
    // The lock covers only the copy of the chain pointer. The copy keeps the chain alive
    // afterwards, even if the host installs another one, and nothing slow runs under the mutex.
    std::lock_guard lock(const_cast<KelnoHandle&>(handle).host_decide.mu);
    chain = handle.host_decide.chain;
  }
  // The environment is consulted only when the host installed no chain, so a faulty environment
  // setting cannot fail a call that has a host chain.
  if (!chain) {
    auto env = llm::decide::env_chain();
    if (!env) return std::unexpected(err(env.error()));
    // No chain anywhere is not an error: the caller gets a null decider, which runner_pinned
    // skips.
    if (!*env) return SharedDecider{};
    chain = std::move(**env);
  }
  auto wrapped = egress_decider(*handle.facade, handle.ns, std::move(chain));
  if (!wrapped) return std::unexpected(err(wrapped.error()));
  return std::move(*wrapped);
}

}  // namespace kelno::py
