// The streamed tool-calling request of each provider client: the blocking
// call's body with streaming switched on, the reply read line by line as it
// arrives. A refused stream is read whole and classified exactly as a
// refused blocking call, so an observer changes nothing a run records.
#include "core/result.hpp"
#include "llm/provider/clients.hpp"
#include "llm/toolcall/bodies.hpp"
#include "llm/toolcall/exchange.hpp"
#include "llm/toolcall/stream_accumulators.hpp"

namespace kelno::llm::provider {
namespace {

using run::ToolCallError;
using run::ToolCallResult;

// Drives one streamed request: each line goes to the accumulator, and finish() is asked for the
// result only after a 2xx with no error. `out` is held by value to the end, so its secrets are
// still there to mask any error and are wiped on return.
template <class Accumulator>
ToolCallResult read_stream(std::expected<toolcall::Outgoing, ToolCallError> out, const http::Limits& limits,
                           const run::CallStop& stop, Accumulator& acc) {
  // Without an Outgoing there are no recorded secrets to mask, so this error is passed on as it
  // is.
  if (!out) return std::unexpected(std::move(out).error());
  auto end = http::post_stream(out->url, out->headers, out->body, [&](std::string_view l) { return acc.line(l); },
                               limits, toolcall::http_stop(stop));
  // Checked before the transport result and the status, so an error the accumulator found wins
  // over either of them.
  if (acc.error()) return std::unexpected(out->redacted(*acc.error()));
  if (!end) return std::unexpected(out->redacted(toolcall::transport_error(out->url, "stream read: ", end.error())));
  if (end->status < 200 || end->status > 299) {
    return std::unexpected(out->redacted(toolcall::classify_status(out->url, end->status, end->error_body)));
  }
  auto result = acc.finish();
  if (!result) return std::unexpected(out->redacted(std::move(result).error()));
  return result;
}

// Has to run before prepare(), which serializes the body; a later change would not be sent.
void streamed(core::Json& body) { body["stream"] = true; }

}  // namespace

ToolCallResult OpenAiCompat::call_streaming(const run::ToolCallRequest& request, const run::TextSink& sink) const {
  KELNO_TRY(core::Json body, toolcall::openai_body(request, model_, profile_));
  streamed(body);
  // An OpenAI-style stream leaves out token usage unless asked for it, and a reply without usage
  // is a failed call.
  body["stream_options"] = core::Json{{"include_usage", true}};
  toolcall::OpenAiStream acc(sink);
  return read_stream(toolcall::prepare(endpoint_url(base_url_, "/chat/completions"), body, credential_.get(),
                                       AuthScheme::Bearer, {}),
                     limits_.stream, request.stop, acc);
}

ToolCallResult Anthropic::call_streaming(const run::ToolCallRequest& request, const run::TextSink& sink) const {
  KELNO_TRY(core::Json body, toolcall::anthropic_body(request, model_, profile_));
  streamed(body);
  toolcall::AnthropicStream acc(sink);
  // The version header goes in as an extra, so it follows the credential's headers and is not
  // recorded as a secret.
  return read_stream(toolcall::prepare(endpoint_url(base_url_, "/v1/messages"), body, credential_.get(), auth_,
                                       {{"anthropic-version", std::string(kAnthropicVersion)}}),
                     limits_.stream, request.stop, acc);
}

ToolCallResult Ollama::call_streaming(const run::ToolCallRequest& request, const run::TextSink& sink) const {
  KELNO_TRY(core::Json body, toolcall::ollama_body(request, model_));
  streamed(body);
  toolcall::OllamaStream acc(sink);
  // With a null credential, prepare() adds no authentication header and never looks at the scheme,
  // so Bearer has no effect here.
  return read_stream(toolcall::prepare(endpoint_url(host_, "/api/chat"), body, nullptr, AuthScheme::Bearer, {}),
                     limits_.stream, request.stop, acc);
}

}  // namespace kelno::llm::provider
