/*
 * Turns one loop request into the parts of a chat exchange and carries out that exchange. The
 * request readers each parse the text afresh and share no state, so clients may call them in any
 * order. Bad request text never raises an error here: it yields an empty op, no probe answer and a
 * "null" user text. Only the POST helper reports failures, all of them as the LLM error kind.
 */
#include "llm/legs/model_legs.hpp"

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::llm::legs {
namespace {

using core::Json;

// Unlisted properties are forbidden, and every schema below also lists each of its properties as
// required; a property added to one belongs in both arguments.
Json object_schema(Json properties, std::initializer_list<const char*> required) {
  Json req = Json::array();
  for (const char* r : required) req.push_back(r);
  return Json{{"type", "object"}, {"additionalProperties", false}, {"required", std::move(req)},
              {"properties", std::move(properties)}};
}

Json array_schema(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

Json typed(const char* t) { return Json{{"type", t}}; }

}  // namespace

std::string request_op(std::string_view request) {
  auto value = core::parse_json(request);
  if (!value || !value->is_object()) return {};
  auto op = value->find("op");
  if (op == value->end() || !op->is_string()) return {};
  return op->get<std::string>();
}

// Nothing is returned for unparsable text or another op, which tells the client to go on to the
// network.
std::optional<std::string> probe_reply(std::string_view request, std::string_view model) {
  auto value = core::parse_json(request);
  if (!value || !value->is_object()) return std::nullopt;
  auto op = value->find("op");
  if (op == value->end() || !op->is_string() || op->get_ref<const std::string&>() != "probe") return std::nullopt;
  return core::write_sorted(Json{{"model", std::string(model)}});
}

SplitRequest split_request(std::string_view request) {
  auto parsed = core::parse_json(request);
  // Unparsable text becomes JSON null and is written as "null"; a valid array or scalar is passed
  // on whole, with an empty system text.
  Json value = parsed ? std::move(*parsed) : Json(nullptr);
  SplitRequest out;
  if (value.is_object()) {
    if (auto it = value.find("instructions"); it != value.end()) {
      if (it->is_string()) out.system = it->get<std::string>();
      // Erasing comes after the copy because it invalidates `it`. With {"instructions":5,"op":"x"}
      // the system text stays empty and the user text is {"op":"x"}.
      value.erase(it);
    }
  }
  out.user = core::write_sorted(value);
  return out;
}

std::optional<Json> op_schema(std::string_view op) {
  const Json S = typed("string"), N = typed("number"), I = typed("integer"), B = typed("boolean");
  // Wraps the item schema in an object with one required array, so "ground" asks for
  // {"results":[{"id":…,"supported":…,"reason":…}]} and the top level is an object.
  auto outer = [](const char* key, Json inner) {
    Json props = Json::object();
    props[key] = array_schema(std::move(inner));
    return object_schema(std::move(props), {key});
  };
  if (op == "ground") {
    return outer("results", object_schema({{"id", I}, {"supported", B}, {"reason", S}}, {"id", "supported", "reason"}));
  }
  if (op == "verify") {
    return outer("results", object_schema({{"id", I}, {"keep", B}, {"confidence", N}, {"reason", S}},
                                   {"id", "keep", "confidence", "reason"}));
  }
  if (op == "enrich") return outer("notes", object_schema({{"target", S}, {"guidance", S}}, {"target", "guidance"}));
  if (op == "extract") {
    return outer("facts", object_schema({{"subject", S}, {"relation", S}, {"object", S}, {"confidence", N}},
                                 {"subject", "relation", "object", "confidence"}));
  }
  if (op == "discover") {
    return outer("recommendations",
                 object_schema({{"summary", S}, {"target", S}, {"guidance", S}, {"evidence", array_schema(S)}, {"confidence", N}},
                        {"summary", "target", "guidance", "evidence", "confidence"}));
  }
  return std::nullopt;
}

std::expected<Json, LoopError> post_json(const std::string& url, const http::Headers& headers, const Json& body,
                                         const http::Limits& limits, long* failed_status) {
  // Cleared up front, so every return but the refused-status one leaves 0, even if the caller's
  // variable held an older status.
  if (failed_status != nullptr) *failed_status = 0;
  const std::string text = core::write_sorted(body);
  auto reply = http::post(url, headers, text, limits);
  if (!reply) {
    // These two kinds arise while reading the body, so their message names that step instead of
    // the URL. Connection failures, time limits and stops get the URL prefix.
    if (reply.error().kind == http::FailureKind::Read || reply.error().kind == http::FailureKind::TooLarge) {
      return std::unexpected(LoopError::llm("read response: " + reply.error().message));
    }
    return std::unexpected(LoopError::llm(url + ": " + reply.error().message));
  }
  // Any status below 400 counts as an answer, and its body must then parse as JSON; an empty one
  // ends in the decode error.
  if (reply->status >= 400) {
    if (failed_status != nullptr) *failed_status = reply->status;
    return std::unexpected(LoopError::llm(url + ": HTTP status " + std::to_string(reply->status)));
  }
  auto value = core::parse_json(reply->body);
  if (!value) return std::unexpected(LoopError::llm("decode response: " + value.error().to_string()));
  return std::move(*value);
}

}  // namespace kelno::llm::legs
