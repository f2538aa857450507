/*
 * Decides whether a trigger's connector may run as code held in a grain, and gathers what that run
 * needs. The checks follow a fixed order: the trigger's own field, the host's configuration, the
 * Definition read from the store, the host's list of allowed executors, the declared runtime, and
 * last the module bytes. A failed check returns a ConnectorCodeRefused error carrying the
 * trigger's address, so a PreparedConnector exists only after all of them have passed.
 */
#include "trigger/connector/prepare_connector.hpp"

#include "cal/facade/kelno_facade.hpp"
#include "core/capability/declaration.hpp"
#include "core/grain/grain_type.hpp"
#include "core/hash.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "run/executor/env_allow_policy.hpp"
#include "run/manifest/tool_pin.hpp"
#include "store/blob/blob_store.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::trigger::connector {
namespace {

using core::schedule::quote_text;
using core::schedule::TriggerError;
using core::schedule::TriggerErrorKind;

constexpr std::string_view kCasPrefix = "cas://sha256:";

std::unexpected<TriggerError> refused(std::string_view address, std::string detail) {
  return std::unexpected(TriggerError(TriggerErrorKind::ConnectorCodeRefused, std::string(address), std::move(detail)));
}

}  // namespace

std::string normalize_address(std::string_view text) {
  std::string_view rest = core::trim_white_space(text);
  if (rest.starts_with(kCasPrefix)) rest.remove_prefix(kCasPrefix.size());
  std::string out(rest);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<std::optional<PreparedConnector>, TriggerError> prepare_connector(
    const cal::KelnoFacade& facade, const std::optional<ConnectorCode>& code, std::string_view address,
    const core::Trigger& trigger) {
  if (!trigger.connector_tool) return std::nullopt;
  const std::string_view tool = core::trim_white_space(*trigger.connector_tool);
  if (tool.empty()) return std::nullopt;
  const std::string name = quote_text(trigger.connector.value_or(""));

  // Comes after the two empty returns, so a host without code-carrying connectors still accepts
  // triggers that name no connector_tool.
  if (!code)
    return refused(address, core::fill("connector {} is a grain ({}) but this host runs no code-carrying connectors "
                                       "— pass allow_executor=<address> (and sandbox_cmd for a wasm module)",
                                       {name, tool}));
  const std::string_view stripped = core::strip_grain_scheme(tool);
  auto hash = core::Hash::from_hex(stripped);
  if (!hash)
    return refused(address, core::fill("connector_tool {} is not a content address: {}",
                                       {quote_text(tool), hash.error().to_string()}));
  auto grain = facade.with_store([&](store::Kelno& s) { return store::get_stored(s, *hash); });
  if (!grain)
    return refused(address,
                   core::fill("connector Definition {} is unreadable: {}", {stripped, grain.error().to_string()}));
  // A valid address can lead to a grain of another type, so the type is settled before
  // pin_from_definition treats the grain as a Definition.
  if (grain->grain_type != core::GrainType::Tool)
    return refused(address, core::fill("connector_tool {} is a {} grain, not a Tool Definition",
                                       {stripped, core::debug_name(grain->grain_type)}));
  auto pinned = run::manifest::pin_from_definition(trigger.connector.value_or(""), *hash, *grain);
  if (!pinned) return refused(address, pinned.error().to_string());
  if (!pinned->executor_uri)
    return refused(address, core::fill("connector Definition {} names no executor_uri — a connector grain IS its "
                                       "code, so there is nothing to run",
                                       {stripped}));
  const std::string& uri = *pinned->executor_uri;
  const std::string wanted = normalize_address(uri);
  bool pinned_by_host = false;
  for (const auto& entry : code->allow_executor)
    if (normalize_address(entry) == wanted) pinned_by_host = true;
  if (!pinned_by_host)
    return refused(address, core::fill("connector {} names {}, which this host did not pin — pass allow_executor={}",
                                       {name, uri, wanted}));
  // Only a declared sandbox runtime asks for sandbox_cmd; a Definition that declares no runtime
  // passes this check.
  if (pinned->runtime && run::executor::is_sandbox_runtime(*pinned->runtime) && !code->sandbox_cmd)
    return refused(address, core::fill("connector {} declares runtime {}, which needs the sandbox — pass "
                                       "sandbox_cmd",
                                       {name, quote_text(*pinned->runtime)}));
  // The bytes are fetched only after the pin check, so an executor the host did not list is not
  // loaded here. The lookup uses the Definition's own `uri`, not the normalized form.
  auto module = facade.with_store([&](store::Kelno& s) { return store::get_blob(s, uri); });
  if (!module)
    return refused(address, core::fill("connector blob {} is unreadable: {}", {uri, module.error().to_string()}));

  PreparedConnector prepared;
  // Printed from the parsed hash and not taken from the trigger's text, so the spelling used there
  // does not matter.
  prepared.definition = hash->to_hex();
  prepared.module = std::move(*module);
  if (pinned->capabilities) {
    // An unreadable declaration was judged when the tool was pinned; here
    // it only means no blob reads.
    if (auto declaration = core::capability::Declaration::parse(*pinned->capabilities))
      prepared.blob_read = declaration->blob_read.value_or(false);
  }
  if (const auto* config = grain->find("config"); config != nullptr && !config->is_null()) prepared.config = *config;
  // Moved last, because `uri` and the capabilities read above still live inside `pinned`.
  prepared.pinned = std::move(*pinned);
  return prepared;
}

}  // namespace kelno::trigger::connector
