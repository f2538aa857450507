// The model client and the egress broker of a run, from the host options.
#include "core/text/trim.hpp"
#include "llm/loop_error.hpp"
#include "llm/resolve.hpp"
#include "py/err.hpp"
#include "py/kelno_handle.hpp"
#include "py/run_wiring.hpp"
#include "run/broker/broker.hpp"
#include "run/broker/egress_adapter.hpp"
#include "run/egress_options/egress_options.hpp"
#include "run/executor/egress_handle.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::py {

// Has three outcomes: a failure, a null pointer when the options ask for no broker, or a handle.
// Callers must test the pointer before using it.
std::expected<std::shared_ptr<run::executor::EgressHandle>, Failure> egress_handle(const KelnoHandle& handle,
                                                                                  const EgressPin& pin) {
  run::egress_options::EgressOptions egress;
  egress.credentials = core::trimmed_or_none(pin.credentials);
  egress.allow_hosts = core::trimmed_or_none(pin.allow_hosts);
  egress.tool_egress = core::trimmed_or_none(pin.tool_egress);
  egress.resolver_env = core::trimmed_or_none(pin.resolver_env);
  egress.credential_ttl_secs = pin.credential_ttl_secs;
  auto broker = egress.build();
  if (!broker) return std::unexpected(err_message(broker.error()));
  if (!*broker) return std::shared_ptr<run::executor::EgressHandle>{};
  // Blob reads are served from this handle's own memory.
  (*broker)->serve_blobs(handle.path);
  // The broker is moved into the handle here, so anything to be set on it, like the blob locator,
  // has to come first.
  return std::make_shared<run::executor::EgressHandle>(run::broker::as_egress_broker(std::move(*broker)));
}

std::expected<std::shared_ptr<const run::ToolCallLlm>, Failure> resolve_toolcall_llm(
    const std::optional<std::string>& model, const std::optional<std::string>& base_url,
    const std::optional<std::string>& key_env) {
  // Tests presence only: a model given as an empty text still goes to the resolver.
  if (!model) return std::shared_ptr<const run::ToolCallLlm>{};
  // The views point into the caller's strings, which outlive the call below. An absent option
  // stays absent, while an empty one becomes a present, empty view.
  auto view = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  // The views are built from lvalue parameters; passing a temporary to the lambda would leave its
  // view dangling.
  auto client = llm::resolve_toolcall(*model, view(base_url), view(key_env));
  if (!client) return std::unexpected(err(client.error()));
  return std::move(*client);
}

}  // namespace kelno::py
