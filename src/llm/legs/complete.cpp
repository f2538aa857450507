// The loop's model legs over the three providers: probes are answered
// locally, everything else is one chat exchange asking for JSON output.
// The reply text goes back exactly as the model wrote it; the loop's
// readers deal with fences and shapes.
#include "core/json/json_writer.hpp"
#include "core/result.hpp"
#include "llm/json_path.hpp"
#include "llm/legs/model_legs.hpp"
#include "llm/provider/clients.hpp"
#include "llm/toolcall/bodies.hpp"

namespace kelno::llm::provider {
namespace {

using core::Json;

// Copies the text out, because the reply tree it points into dies with the caller. A missing or
// non-text value becomes an empty string, not an error.
std::string text_at_pointer(const Json& value, std::string_view pointer) {
  const std::string* text = text_at(value, pointer);
  return text != nullptr ? *text : std::string();
}

// An error has no setter for its detail, so a new one is built with the same kind. Transport
// messages are free text, hence the token is taken out before they leave the client.
LoopError redact_token(LoopError e, std::string_view token) {
  return LoopError(e.kind(), redact(e.detail(), token));
}

}  // namespace

// The probe is answered before the credential is asked for, so it succeeds even when no token can
// be had.
std::expected<std::string, LoopError> Anthropic::complete(std::string_view request) const {
  if (auto probe = legs::probe_reply(request, model_)) return std::move(*probe);
  legs::SplitRequest split = legs::split_request(request);
  const std::string url = endpoint_url(base_url_, "/v1/messages");
  KELNO_TRY(std::string token, credential_->token());
  const http::Headers headers{{"x-api-key", token}, {"anthropic-version", std::string(kAnthropicVersion)}};
  Json system = Json::array();
  system.push_back(Json{{"type", "text"}, {"text", std::move(split.system)}, {"cache_control", {{"type", "ephemeral"}}}});
  Json messages = Json::array();
  messages.push_back(Json{{"role", "user"}, {"content", std::move(split.user)}});
  const Json body{{"model", model_}, {"max_tokens", 4096}, {"system", std::move(system)}, {"messages", std::move(messages)}};
  auto reply = legs::post_json(url, headers, body, limits_.whole);
  if (!reply) return std::unexpected(redact_token(std::move(reply).error(), token));
  // From here on, a reply that parsed but has an unexpected shape gives an empty text as a
  // success; callers cannot tell it from a model that wrote nothing.
  if (!reply->is_object()) return std::string();
  auto content = reply->find("content");
  if (content == reply->end() || !content->is_array()) return std::string();
  // The first block holding a text wins and later ones are ignored: blocks without text, then "a",
  // then "b" give "a".
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    auto text = block.find("text");
    if (text != block.end() && text->is_string()) return text->get<std::string>();
  }
  return std::string();
}

std::expected<std::string, LoopError> OpenAiCompat::complete(std::string_view request) const {
  if (auto probe = legs::probe_reply(request, model_)) return std::move(*probe);
  const std::string op = legs::request_op(request);
  // Kept const and not moved from, since the same two texts may be needed for a second body below.
  const legs::SplitRequest split = legs::split_request(request);
  const std::string url = endpoint_url(base_url_, "/chat/completions");
  KELNO_TRY(std::string token, credential_->token());
  const http::Headers headers{{"Authorization", "Bearer " + token}};
  long status = 0;
  // `status` stays 0 unless the server answered with 400 or above, so the test below can tell a
  // refusal from a lost connection. For "verify", a 400 leads to the second request while a 429 is
  // returned at once.
  auto reply = legs::post_json(url, headers, toolcall::build_body(model_, split.system, split.user, op, true),
                               limits_.whole, &status);
  if (!reply) {
    // Only a refusal of the schema request earns the plainer JSON mode: a
    // transport failure or another status would fail the same way again.
    if (!legs::op_schema(op) || status != 400) return std::unexpected(redact_token(std::move(reply).error(), token));
    // This exchange gets the full limits again, so one call can last up to twice the overall
    // limit. Its failure is final, and the first error is dropped.
    reply = legs::post_json(url, headers, toolcall::build_body(model_, split.system, split.user, op, false),
                            limits_.whole);
    if (!reply) return std::unexpected(redact_token(std::move(reply).error(), token));
  }
  return text_at_pointer(*reply, "/choices/0/message/content");
}

std::expected<std::string, LoopError> Ollama::complete(std::string_view request) const {
  if (auto probe = legs::probe_reply(request, model_)) return std::move(*probe);
  const std::string op = legs::request_op(request);
  legs::SplitRequest split = legs::split_request(request);
  const std::string url = endpoint_url(host_, "/api/chat");
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", std::move(split.system)}});
  messages.push_back(Json{{"role", "user"}, {"content", std::move(split.user)}});
  // An op with a schema sends that schema as the format; any other op, including an empty one,
  // sends the plain word "json".
  auto schema = legs::op_schema(op);
  // Streaming is switched off because post_json parses the whole body as a single JSON document.
  const Json body{{"model", model_},
                  {"messages", std::move(messages)},
                  {"stream", false},
                  {"format", schema ? std::move(*schema) : Json("json")}};
  // No credential is sent here, so errors pass on without redaction, and a refused schema is not
  // followed by a second request.
  KELNO_TRY(Json reply, legs::post_json(url, {}, body, limits_.whole));
  return text_at_pointer(reply, "/message/content");
}

}  // namespace kelno::llm::provider
