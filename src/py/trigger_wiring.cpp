/*
 * Builds the trigger evaluator of one call from the handle and the host options. full_evaluator
 * gathers connector settings, the model, the egress broker, the decision chain and the credentials
 * in turn, and returns the first failure without building an evaluator. A run starter is made only
 * when the options give something to run with; the connectors are set up either way.
 * read_only_evaluator takes none of these options.
 */
#include "py/trigger_wiring.hpp"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/json/json_reader.hpp"
#include "core/schedule/trigger_error.hpp"
#include "core/text/trim.hpp"
#include "py/err.hpp"
#include "py/gil.hpp"
#include "py/kelno_handle.hpp"
#include "run/egress_options/egress_options.hpp"
#include "run/executor/command_executor.hpp"
#include "trigger/clock.hpp"
#include "trigger/connector/host_connectors.hpp"

namespace kelno::py {
namespace {

constexpr std::string_view kCredentialsShape =
    "credentials_json: expected {\"name\": \"[header:NAME=]ENV_VAR|cmd:CMD|vault:PATH#FIELD\"}: ";

// A JSON object of strings; a name given twice keeps its last value. The
// reader's messages carry their line and column.
std::expected<std::map<std::string, std::string>, core::JsonError> credential_specs(std::string_view text) {
  core::JsonCursor cursor(text);
  std::map<std::string, std::string> specs;
  if (auto opened = cursor.begin_object(); !opened) return std::unexpected(opened.error());
  for (;;) {
    auto key = cursor.next_key();
    if (!key) return std::unexpected(key.error());
    // A key that is present as a result but empty inside marks the end of the object; an error was
    // already returned above.
    if (!*key) break;
    auto value = cursor.read_string();
    if (!value) return std::unexpected(value.error());
    specs[**key] = std::move(*value);
  }
  // Refuses text that follows the closing brace.
  if (auto done = cursor.finish(); !done) return std::unexpected(done.error());
  return specs;
}

// Merges two sources in a fixed order: credentials_json first, then the unowned credentials of the
// egress options. Names are unique in the result.
PyResult<trigger::connector::Credentials> credential_map(const TriggerHostOptions& options) {
  trigger::connector::Credentials credentials;
  if (options.credentials_json) {
    auto specs = credential_specs(*options.credentials_json);
    if (!specs) return std::unexpected(err_message(std::string(kCredentialsShape) + specs.error().to_string()));
    for (const auto& [name, spec] : *specs) {
      auto source = run::broker::CredentialSource::from_spec(spec);
      if (!source)
        return std::unexpected(err_message("credential " + core::schedule::quote_text(name) + ": " + source.error()));
      credentials.insert_or_assign(name, std::move(source->first));
    }
  }
  run::egress_options::EgressOptions egress;
  egress.credentials = core::trimmed_or_none(options.egress.credentials);
  egress.allow_hosts = core::trimmed_or_none(options.egress.allow_hosts);
  egress.tool_egress = core::trimmed_or_none(options.egress.tool_egress);
  egress.resolver_env = core::trimmed_or_none(options.egress.resolver_env);
  egress.credential_ttl_secs = options.egress.credential_ttl_secs;
  auto unowned = egress.unowned_credentials();
  if (!unowned) return std::unexpected(err_message(unowned.error()));
  // Overwrites on a clash: a name given in both places ends up with the source from the egress
  // options.
  for (auto& [name, source] : *unowned) credentials.insert_or_assign(name, std::move(source));
  return credentials;
}

// Splits on commas, trims, and drops blank pieces. "a, ,b," yields "a" and "b": after the last
// comma the rest is empty, so no piece is added and the loop ends.
std::vector<std::string> comma_pieces(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = core::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

PyResult<trigger::Evaluator> full_evaluator(const KelnoHandle& handle, const TriggerHostOptions& options) {
  // The dropped-secret warning is written once per call: by runner_pinned
  // when a starter is built, else below.
  const std::optional<core::proc::EnvPolicy> env_policy = quiet_tool_env_policy(options.exec.tool_env);

  trigger::connector::ConnectorSettings connectors;
  // The connector command is used as given: unlike a run's tool command it
  // is not trimmed, and a blank text still counts.
  const std::optional<std::string>& command = options.connector_cmd ? options.connector_cmd : options.tool_cmd;
  if (command) {
    run::executor::CommandExecutor::Config config;
    config.command = *command;
    config.env_policy = env_policy ? *env_policy : core::proc::EnvPolicy{core::proc::EnvPolicy::Deny{}};
    // The connector command runs under the default tool ceiling; executor_timeout_secs does not
    // reach it.
    config.timeout = run::executor::kDefaultToolCeiling;
    connectors.connector_cmd = std::make_shared<run::executor::CommandExecutor>(std::move(config));
  }

  // Resolved this early because having a model is one of the reasons to start runs, tested below.
  KELNO_TRY(auto model, resolve_toolcall_llm(options.model, options.base_url, options.key_env));

  if (options.exec.allow_executor) {
    std::vector<std::string> allowed = comma_pieces(*options.exec.allow_executor);
    // A list with nothing but blanks and commas sets up no connector code.
    if (!allowed.empty()) {
      trigger::connector::ConnectorCode code;
      code.tool_env = env_policy;
      code.allow_executor = std::move(allowed);
      code.executor_cache = options.exec.executor_cache;
      code.sandbox_cmd = options.exec.sandbox_cmd;
      code.memory_locator = handle.path;
      // The field is left alone when no timeout was given. A given 0 assigns an empty ceiling, and
      // another number goes through ceiling_from_secs.
      if (options.exec.executor_timeout_secs) {
        std::optional<std::chrono::seconds> ceiling;
        if (*options.exec.executor_timeout_secs != 0)
          ceiling = run::executor::CommandExecutor::ceiling_from_secs(options.exec.executor_timeout_secs);
        code.executor_timeout = ceiling;
      }
      connectors.connector_code = std::move(code);
    }
  }

  // Looks at presence, not content, and a connector command alone does not count. It must be
  // computed before the model is moved into the runner.
  const bool starts_runs = options.tool_cmd || options.exec.allow_executor || model;
  // Called only for the warning, since runner_pinned will not run to write it; the policy is
  // discarded.
  if (!starts_runs) (void)tool_env_policy(options.exec.tool_env);
  std::shared_ptr<run::executor::EgressHandle> egress;
  // Without a starter no broker is started, though credential_map still reads the same egress
  // options.
  if (starts_runs) {
    KELNO_TRY(egress, egress_handle(handle, options.egress));
  }

  // A thread holding the store mutex may be waiting for the interpreter lock, so holding that lock
  // here could deadlock. The lambda must not touch Python objects. It runs even when no starter is
  // built, so a chain that cannot be resolved fails the call either way.
  auto decider = without_gil([&] { return run_decider(handle); });
  if (!decider) return std::unexpected(std::move(decider).error());

  // Stays null when the options start no runs, and is passed to the evaluator like that.
  std::shared_ptr<trigger::RunStarter> starter;
  if (starts_runs)
    starter = std::make_shared<trigger::RunnerStarter>(
        runner_pinned(handle, options.tool_cmd, std::move(model), options.exec, std::move(egress), nullptr,
                      std::move(*decider)),
        options.run);

  // Must be filled in before the settings are moved into HostConnectors below.
  KELNO_TRY(connectors.credentials, credential_map(options));

  trigger::EvaluatorSettings settings;
  settings.actor = handle.actor;
  settings.starter = std::move(starter);
  settings.poller = std::make_shared<trigger::connector::HostConnectors>(handle.facade, std::move(connectors));
  return trigger::Evaluator(handle.facade, std::make_shared<trigger::SystemClock>(), handle.ns, std::move(settings));
}

// Gets no connectors, credentials or starter, so there is nothing here that can fail to resolve.
trigger::Evaluator read_only_evaluator(const KelnoHandle& handle) {
  return trigger::Evaluator::read_only(handle.facade, std::make_shared<trigger::SystemClock>(), handle.ns);
}

}  // namespace kelno::py
