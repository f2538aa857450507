/*
 * Reads a parsed reply from one of the supported provider formats into a ToolCallResponse. The
 * mappers share one course: find the message or fail, collect text and tool calls, translate the
 * stop reason, then insist on both token counts. Missing ids, names or arguments do not fail a
 * reply; they come through as empty strings or null. The formats differ mainly in how they carry
 * arguments and in what an empty text means.
 */
#include "llm/toolcall/replies.hpp"

#include "core/json/json_reader.hpp"
#include "llm/json_path.hpp"

namespace kelno::llm::toolcall {
namespace {

using core::Json;
using run::ToolCallError;
using run::ToolCallOut;
using run::ToolCallResponse;

std::string text_or_empty(const Json& v, std::string_view pointer) {
  const std::string* t = text_at(v, pointer);
  return t ? *t : std::string();
}

std::optional<std::string> read_served_model(const Json& reply) {
  const std::string* m = text_at(reply, "/model");
  return m ? std::optional<std::string>(*m) : std::nullopt;
}

// Both flags are false, so a reply of the wrong shape is marked neither retryable nor as a context
// overflow.
ToolCallError failed(std::string message) { return ToolCallError{std::move(message), false, false}; }

}  // namespace

std::string no_usage_message(std::string_view provider) {
  return std::string(provider) +
         " response carries no token usage \xE2\x80\x94 a backend that cannot report usage cannot serve budgeted runs";
}

// A reason not listed here keeps its own text: "stop_sequence" becomes Other{"stop_sequence"}.
run::StopReason anthropic_stop(const std::string* reason) {
  if (reason == nullptr) return run::stop_reason::Other{"unknown"};
  if (*reason == "end_turn") return run::stop_reason::EndTurn{};
  if (*reason == "tool_use") return run::stop_reason::ToolUse{};
  if (*reason == "max_tokens") return run::stop_reason::MaxTokens{};
  return run::stop_reason::Other{*reason};
}

run::StopReason openai_stop(const std::string* reason) {
  if (reason == nullptr) return run::stop_reason::Other{"unknown"};
  if (*reason == "stop") return run::stop_reason::EndTurn{};
  if (*reason == "tool_calls") return run::stop_reason::ToolUse{};
  if (*reason == "length") return run::stop_reason::MaxTokens{};
  return run::stop_reason::Other{*reason};
}

// "length" is tested before had_calls, so a reply cut off after some calls is MaxTokens, not
// ToolUse. Any reason besides "length" and "stop" becomes Other even when calls were read.
run::StopReason ollama_stop(const std::string* reason, bool had_calls) {
  if (reason != nullptr && *reason == "length") return run::stop_reason::MaxTokens{};
  if (reason == nullptr || *reason == "stop") {
    if (had_calls) return run::stop_reason::ToolUse{};
    return run::stop_reason::EndTurn{};
  }
  return run::stop_reason::Other{*reason};
}

// `text` is only moved once parsing has failed to give an object, so it is still whole for the
// second return. {"a":1} gives the object and no raw text; [1] parses but is no object, so it
// gives null and "[1]".
std::pair<Json, std::optional<std::string>> args_pair(std::string text) {
  if (auto v = core::parse_json(text); v && v->is_object()) return {std::move(*v), std::nullopt};
  return {Json(nullptr), std::move(text)};
}

run::ToolCallResult map_anthropic_reply(const Json& reply) {
  const Json* content = find_path(reply, "/content");
  if (!reply.is_object() || content == nullptr || !content->is_array()) {
    return std::unexpected(failed("response has no content blocks"));
  }
  ToolCallResponse out;
  // Stays unset when no text block holds a string, yet becomes an engaged empty string for a block
  // whose text is "". Several blocks are joined in order without a separator.
  std::optional<std::string> text;
  bool replay = false;
  for (const Json& block : *content) {
    const std::string* type = block.is_object() ? text_at(block, "/type") : nullptr;
    if (type != nullptr && *type == "tool_use") {
      const Json* input = find_path(block, "/input");
      out.tool_calls.push_back(ToolCallOut{text_or_empty(block, "/id"), text_or_empty(block, "/name"), std::nullopt,
                                           input ? *input : Json(nullptr)});
    } else if (type != nullptr && *type == "text") {
      if (const std::string* t = text_at(block, "/text")) {
        if (!text) text.emplace();
        *text += *t;
      }
    } else {
      // A block that is neither text nor tool_use has no field of its own in the response. One
      // such block makes provider_content keep the whole content array, including the blocks
      // already read above.
      replay = true;
    }
  }
  out.text = std::move(text);
  if (replay) out.provider_content = *content;
  out.stop_reason = anthropic_stop(text_at(reply, "/stop_reason"));
  auto in = count_of(find_path(reply, "/usage/input_tokens"));
  auto outc = count_of(find_path(reply, "/usage/output_tokens"));
  // Tests presence, not value: a reported count of 0 passes. The cached count below is optional
  // and may stay unset.
  if (!in || !outc) return std::unexpected(failed(no_usage_message("anthropic")));
  out.input_tokens = *in;
  out.output_tokens = *outc;
  out.cached_input_tokens = count_of(find_path(reply, "/usage/cache_read_input_tokens"));
  out.served_model = read_served_model(reply);
  return out;
}

// Reads the first choice only. A message that is present but not an object is not a failure here:
// it yields no text and no calls, and the usage check still applies.
run::ToolCallResult map_openai_reply(const Json& reply) {
  const Json* message = find_path(reply, "/choices/0/message");
  if (message == nullptr) return std::unexpected(failed("response has no choices[0].message"));
  ToolCallResponse out;
  if (message->is_object()) {
    // Empty content is treated as no text, unlike in map_anthropic_reply.
    if (const std::string* t = text_at(*message, "/content"); t && !t->empty()) out.text = *t;
    if (const Json* calls = find_path(*message, "/tool_calls"); calls && calls->is_array()) {
      for (const Json& c : *calls) {
        // Arguments arrive as a string holding JSON, so they are parsed here. If the field is
        // missing, the string is empty and parses to nothing, leaving null args and an empty raw
        // text.
        auto [args, raw] = args_pair(text_or_empty(c, "/function/arguments"));
        out.tool_calls.push_back(
            ToolCallOut{text_or_empty(c, "/id"), text_or_empty(c, "/function/name"), std::move(raw), std::move(args)});
      }
    }
  }
  out.stop_reason = openai_stop(text_at(reply, "/choices/0/finish_reason"));
  auto in = count_of(find_path(reply, "/usage/prompt_tokens"));
  auto outc = count_of(find_path(reply, "/usage/completion_tokens"));
  if (!in || !outc) return std::unexpected(failed(no_usage_message("openai-compatible")));
  out.input_tokens = *in;
  out.output_tokens = *outc;
  out.cached_input_tokens = count_of(find_path(reply, "/usage/prompt_tokens_details/cached_tokens"));
  out.served_model = read_served_model(reply);
  return out;
}

run::ToolCallResult map_ollama_reply(const Json& reply) {
  const Json* message = reply.is_object() ? find_path(reply, "/message") : nullptr;
  if (message == nullptr) return std::unexpected(failed("response has no message"));
  ToolCallResponse out;
  if (message->is_object()) {
    if (const std::string* t = text_at(*message, "/content"); t && !t->empty()) out.text = *t;
    if (const Json* calls = find_path(*message, "/tool_calls"); calls && calls->is_array()) {
      for (const Json& c : *calls) {
        const std::string* id = c.is_object() ? text_at(c, "/id") : nullptr;
        // Arguments are taken as the JSON value found in the reply, with no string to decode, so
        // the raw text is always unset.
        const Json* args = find_path(c, "/function/arguments");
        // The size is read before the push, so a made-up id carries the call's own position. If
        // the first call has id "x" and the second has none, the second becomes "call_1".
        out.tool_calls.push_back(ToolCallOut{id ? *id : "call_" + std::to_string(out.tool_calls.size()),
                                             text_or_empty(c, "/function/name"), std::nullopt,
                                             args ? *args : Json(nullptr)});
      }
    }
  }
  // Must follow the loop above, since a "stop" counts as ToolUse only when calls were collected.
  out.stop_reason = ollama_stop(text_at(reply, "/done_reason"), !out.tool_calls.empty());
  auto in = count_of(find_path(reply, "/prompt_eval_count"));
  auto outc = count_of(find_path(reply, "/eval_count"));
  if (!in || !outc) return std::unexpected(failed(no_usage_message("ollama")));
  out.input_tokens = *in;
  out.output_tokens = *outc;
  out.served_model = read_served_model(reply);
  return out;
}

}  // namespace kelno::llm::toolcall
