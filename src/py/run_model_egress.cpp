// The model client and the egress broker of a run, from the host options.
#include "core/text/trim.hpp"
#include "py/err.hpp"
#include "py/kelno_handle.hpp"
#include "py/run_wiring.hpp"
#include "run/executor/egress_handle.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::py {

namespace {

std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t(core::trim_white_space(*text));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::expected<std::shared_ptr<run::executor::EgressHandle>, Failure> egress_handle(const KelnoHandle&,
                                                                                  const EgressPin& pin) {
  if (!present(pin.credentials) && !present(pin.allow_hosts) && !present(pin.tool_egress)) {
    return std::shared_ptr<run::executor::EgressHandle>{};
  }
  return std::unexpected(err_message("tool egress options need the egress broker, which this build does not have"));
}

std::expected<std::shared_ptr<const run::ToolCallLlm>, Failure> resolve_toolcall_llm(
    const std::optional<std::string>& model, const std::optional<std::string>&, const std::optional<std::string>&) {
  if (!model) return std::shared_ptr<const run::ToolCallLlm>{};
  return std::unexpected(err_message("model '" + *model +
                                     "' needs the tool-calling provider clients, which this build does not have"));
}

}  // namespace kelno::py
