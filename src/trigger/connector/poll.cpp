/*
 * Carries one poll from a trigger declaration to a parsed response. The connector is prepared
 * first, and whether that yields a grain decides the configuration used and the way it runs. A
 * broker holding the egress policy and the grants is started before the run and asked for its
 * refusals after it. The outcome is then judged in a fixed order: refused calls, a failed
 * execution, an error the connector reported, and last the response itself. The trigger state is
 * only read, for its cursor and fence.
 */
#include "trigger/connector/poll.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "run/broker/broker.hpp"
#include "run/broker/egress_adapter.hpp"
#include "run/egress/egress_policy.hpp"
#include "run/executor/code_executor.hpp"
#include "run/executor/command_executor.hpp"
#include "trigger/connector/no_connector_fallback.hpp"
#include "trigger/connector/prepare_connector.hpp"

namespace kelno::trigger::connector {
namespace {

using core::schedule::TriggerError;
using core::schedule::TriggerErrorKind;

// What `first` holds depends on the kind: the trigger's address where a second text follows, the
// whole message for Malformed and Store.
std::unexpected<TriggerError> fail(TriggerErrorKind kind, std::string_view first, std::string second = {}) {
  return std::unexpected(TriggerError(kind, std::string(first), std::move(second)));
}

// The host's command executor, run with this poll's broker: the broker's
// address and the connector's token go into that child's environment only.
// It hands back the printed text too, for the answer's reader. An executor
// of another kind (a host's own) is called as it is.
run::executor::ExecResult run_host_command(const run::executor::HostToolExecutor& cmd,
                                           const std::shared_ptr<run::broker::Broker>& broker,
                                           std::string_view connector, std::string_view address,
                                           const core::Json& request, std::string_view key) {
  if (const auto* command = dynamic_cast<const run::executor::CommandExecutor*>(&cmd)) {
    // A copy, so the broker of this poll never ends up in the shared executor that other polls
    // use.
    auto config = command->config();
    config.egress = run::executor::EgressHandle(run::broker::as_egress_broker(broker));
    config.keep_output_text = true;
    return run::executor::CommandExecutor(std::move(config)).execute(connector, address, request, key);
  }
  // Neither the broker nor the wish for printed text is passed on here; without a text in the
  // result, the answer is read from the parsed value.
  return cmd.execute(connector, address, request, key);
}

// Needs `prepared.pinned.executor_uri` to hold a value, as it is dereferenced without a test. The
// executor is built anew for each call, so pins, limits and broker do not carry over to the next
// poll.
run::executor::ExecResult run_grain(const ConnectorCode& code, const PreparedConnector& prepared,
                                    const std::shared_ptr<run::broker::Broker>& broker, std::string_view connector,
                                    const core::Json& request, std::string_view key) {
  run::executor::CodeExecutor executor(std::make_shared<NoConnectorFallback>());
  // Pinned in the form the preparation compared, so an entry that passed
  // that check is never refused by the executor for its white space.
  for (const auto& entry : code.allow_executor) executor.allow(normalize_address(entry));
  if (code.executor_cache) executor.cache_dir(*code.executor_cache);
  if (code.sandbox_cmd) executor.sandbox_cmd(*code.sandbox_cmd);
  if (code.executor_timeout) {
    // Not calling `timeout` and calling it with none are different: the first keeps the executor's
    // default, the second removes the ceiling. A setting of 30 seconds arrives as 30,000,000,000
    // nanoseconds.
    std::optional<std::chrono::nanoseconds> ceiling;
    if (*code.executor_timeout) ceiling = **code.executor_timeout;
    executor.timeout(ceiling);
  }
  if (code.tool_env) executor.with_env_policy(*code.tool_env);
  executor.broker(run::executor::EgressHandle(run::broker::as_egress_broker(broker)));
  executor.keep_output_text(true);
  run::executor::PreparedCode prepared_code{
      .executor_uri = *prepared.pinned.executor_uri,
      .module = prepared.module,
      .runtime = prepared.pinned.runtime,
      .runtime_limits = prepared.pinned.runtime_limits,
      .capabilities = prepared.pinned.capabilities,
  };
  return executor.execute_code(connector, prepared.definition, prepared_code, request, key);
}

// Each distinct refusal once, in the order the broker recorded them.
std::string refusal_list(const std::vector<run::broker::EgressRefusal>& refusals) {
  // A linear search rather than a set keeps first-seen order: refusals a (x), b (y), a (x) become
  // "a (x), b (y)". The same destination with another reason is a separate entry.
  std::vector<std::string> seen;
  for (const auto& refusal : refusals) {
    std::string entry = core::fill("{} ({})", {refusal.destination, refusal.reason});
    if (std::find(seen.begin(), seen.end(), entry) == seen.end()) seen.push_back(std::move(entry));
  }
  std::string out;
  for (const auto& entry : seen) {
    if (!out.empty()) out += ", ";
    out += entry;
  }
  return out;
}

// The detail of an error object, or none when the output is not one.
std::optional<std::string> reported_error(const core::Json& output) {
  // A missing, non-string or blank "error" counts as no error, and the output goes on to the
  // response reader. For {"error": " quota ", "code": "E7"} the result is "the connector reported
  // an error [E7]: quota".
  if (!output.is_object()) return std::nullopt;
  auto error = output.find("error");
  if (error == output.end() || !error->is_string()) return std::nullopt;
  const std::string& text = error->get_ref<const std::string&>();
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  std::string code;
  if (auto c = output.find("code"); c != output.end() && c->is_string() && !c->get_ref<const std::string&>().empty())
    code = " [" + c->get<std::string>() + "]";
  return core::fill("the connector reported an error{}: {}", {code, trimmed});
}

}  // namespace

core::Json poll_request(std::string_view address, const core::Trigger& trigger, const store::TriggerState& state,
                        std::uint64_t max_items, const std::optional<core::Json>& config) {
  core::Json request = core::Json::object();
  request["trigger"] = std::string(address);
  request["connector"] = trigger.connector.value_or("");
  // An absent scope, cursor or config leaves its key out instead of sending null, so a connector
  // can tell a missing cursor from an empty one.
  if (trigger.scope) request["scope"] = *trigger.scope;
  if (state.cursor) request["cursor"] = *state.cursor;
  request["max_items"] = max_items;
  if (config) request["config"] = *config;
  return request;
}

std::optional<core::Json> merge_config(const std::optional<core::Json>& definition,
                                       const std::optional<core::Json>& trigger) {
  if (!definition) return trigger;
  if (!trigger) return definition;
  if (!definition->is_object() || !trigger->is_object()) return trigger;
  core::Json merged = *definition;
  // The merge is one level deep: {"a": {"x": 1, "y": 2}} overlaid with {"a": {"x": 3}} gives {"a":
  // {"x": 3}}, and y is gone.
  for (const auto& [key, value] : trigger->items()) merged[key] = value;
  return merged;
}

std::string poll_idempotency_key(std::string_view address, const store::TriggerState& state) {
  // Polling again under an unchanged fence repeats the key; address T with fence 7 gives "T:7".
  return core::fill("{}:{}", {address, core::num_u(state.fence)});
}

std::expected<PollResponse, TriggerError> poll(const cal::KelnoFacade& facade, const ConnectorSettings& settings,
                                               std::string_view address, const core::Trigger& trigger,
                                               const store::TriggerState& state, std::uint64_t max_items) {
  // The result has two layers: an error ends the poll, while an empty success means the connector
  // is no grain and must run as a host command.
  auto prepared = prepare_connector(facade, settings.connector_code, address, trigger);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  const std::string connector = trigger.connector.value_or("");
  // Checked before the broker starts, and it is what makes the later dereference of
  // `connector_cmd` valid.
  if (!*prepared && !settings.connector_cmd) return fail(TriggerErrorKind::NoConnector, address, connector);

  // The policy is built from the trigger's own config. Entries that come only from a grain's
  // Definition reach the request further down but not the policy.
  const core::Json* trigger_config = trigger.config ? &*trigger.config : nullptr;
  auto policy = run::egress::EgressPolicy::from_config(trigger_config);
  if (!policy) return fail(TriggerErrorKind::Malformed, std::move(policy).error());

  run::broker::CallerGrant grant = run::broker::CallerGrant{}.method("GET").method("POST").method("PUT").method(
      "PATCH").method("DELETE");
  // Each credential the host configured is granted by name, and the grant is filed under the
  // connector's name. Grants and policy are moved into the broker, so both must be complete before
  // it starts.
  for (const auto& [name, _] : settings.credentials) grant = std::move(grant).credential(name);
  run::broker::EgressGrants grants = run::broker::EgressGrants{}.grant(connector, std::move(grant));
  auto broker = run::broker::Broker::start(std::move(*policy), settings.credentials, std::move(grants), "TRG-E009");
  if (!broker) return fail(TriggerErrorKind::Store, std::move(broker).error());

  // Blob serving has to be set up before the connector runs. `connector_code` is dereferenced
  // untested here and at the run, so preparation may yield a grain only when it is set.
  if (*prepared && (*prepared)->blob_read) {
    if (!settings.connector_code->memory_locator)
      return fail(TriggerErrorKind::ConnectorCodeRefused, address,
                  core::fill("connector {} declares {\"blob\": {\"read\": true}} but this host wired the evaluator no "
                             "memory locator, so the broker cannot serve a blob read",
                             {core::schedule::quote_text(connector)}));
    (*broker)->serve_blobs(*settings.connector_code->memory_locator);
  }

  const std::optional<core::Json> config =
      *prepared ? merge_config((*prepared)->config, trigger.config) : trigger.config;
  const core::Json request = poll_request(address, trigger, state, max_items, config);
  const std::string key = poll_idempotency_key(address, state);

  // Both branches receive the same request and key and finish before the broker is asked for
  // refusals, so calls made during the run are covered.
  const run::executor::ExecResult result =
      *prepared ? run_grain(*settings.connector_code, **prepared, *broker, connector, request, key)
                : run_host_command(*settings.connector_cmd, *broker, connector, address, request, key);

  // A refused call wins over whatever the connector printed afterwards. An
  // exchange that merely failed upstream is the connector's to report.
  auto refusals = (*broker)->refusals();
  std::erase_if(refusals,
                [](const run::broker::EgressRefusal& r) { return r.kind == run::broker::EgressRefusal::Kind::Failed; });
  // Tested ahead of the execution result, so a connector that fails because its call was refused
  // is reported as HostNotAllowed with the destinations, not as ConnectorFailed.
  if (!refusals.empty()) return fail(TriggerErrorKind::HostNotAllowed, address, refusal_list(refusals));
  if (const auto* failed = std::get_if<run::executor::ExecResult::Failed>(&result.value))
    return fail(TriggerErrorKind::ConnectorFailed, address, failed->detail);
  // Must stay below the Failed test, since std::get throws when the variant holds another
  // alternative.
  const auto& output = std::get<run::executor::ExecResult::Ok>(result.value);
  // Looked at before the response is parsed, so the connector's own error text is passed on
  // instead of a complaint about the response's shape.
  if (auto error = reported_error(output.value))
    return fail(TriggerErrorKind::ConnectorFailed, address, std::move(*error));
  // The printed text when there is one: the parsed value has already let
  // the later of a repeated key win, so only the text shows the repeat.
  auto response = output.text ? read_poll_response_text(*output.text) : read_poll_response(output.value);
  if (!response)
    return fail(TriggerErrorKind::ConnectorFailed, address,
                core::fill("response is not a poll response: {}", {response.error()}));
  return std::move(*response);
}

}  // namespace kelno::trigger::connector
