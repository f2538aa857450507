// The blocking tool-calling request of each provider client: the body of
// the request builders, the client's authentication, one POST, and the
// provider's reply mapped onto a ToolCallResponse. A call never retries.
#include "core/result.hpp"
#include "llm/provider/clients.hpp"
#include "llm/toolcall/bodies.hpp"
#include "llm/toolcall/exchange.hpp"
#include "llm/toolcall/replies.hpp"

namespace kelno::llm::provider {
namespace {

using run::ToolCallResult;

// Runs the steps the three clients share and stops at the first error. A failed prepare is
// returned as it is, since there is no Outgoing to redact with; later transport and mapping errors
// both pass through out->redacted before they leave. The map argument is the provider's own reply
// reader and runs only once a reply has arrived.
template <class Map>
ToolCallResult send(std::expected<toolcall::Outgoing, run::ToolCallError> out, const http::Limits& limits,
                    const run::CallStop& stop, Map map) {
  if (!out) return std::unexpected(std::move(out).error());
  auto reply = toolcall::post_bytes_classified(out->url, out->headers, out->body, limits, toolcall::http_stop(stop));
  if (!reply) return std::unexpected(out->redacted(std::move(reply).error()));
  auto mapped = map(*reply);
  if (!mapped) return std::unexpected(out->redacted(std::move(mapped).error()));
  return mapped;
}

}  // namespace

// A tool that cannot be rendered ends the call here, before a request is prepared or posted.
ToolCallResult Anthropic::call(const run::ToolCallRequest& request) const {
  KELNO_TRY(core::Json body, toolcall::anthropic_body(request, model_, profile_));
  return send(toolcall::prepare(endpoint_url(base_url_, "/v1/messages"), body, credential_.get(), auth_,
                                {{"anthropic-version", std::string(kAnthropicVersion)}}),
              limits_.whole, request.stop, toolcall::map_anthropic_reply);
}

// Bearer is fixed for this client. The path has no version segment, so a custom base must include
// one where the service needs it, as the default does with "/v1".
ToolCallResult OpenAiCompat::call(const run::ToolCallRequest& request) const {
  KELNO_TRY(core::Json body, toolcall::openai_body(request, model_, profile_));
  return send(toolcall::prepare(endpoint_url(base_url_, "/chat/completions"), body, credential_.get(),
                                AuthScheme::Bearer, {}),
              limits_.whole, request.stop, toolcall::map_openai_reply);
}

// This client owns no credential, so null is passed in its place.
ToolCallResult Ollama::call(const run::ToolCallRequest& request) const {
  KELNO_TRY(core::Json body, toolcall::ollama_body(request, model_));
  return send(toolcall::prepare(endpoint_url(host_, "/api/chat"), body, nullptr, AuthScheme::Bearer, {}),
              limits_.whole, request.stop, toolcall::map_ollama_reply);
}

}  // namespace kelno::llm::provider
