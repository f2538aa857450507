/*
 * Translates one provider-neutral ToolCallRequest into the JSON each service expects. The
 * Anthropic body has its own message converter, while the OpenAI and Ollama bodies share
 * openai_messages. Offered tools pass through render_tools, whose error is returned in place of a
 * body. Earlier calls and a named choice use normalize_tool_name, the same function that
 * render_tools checks for clashes. Where a builder takes a profile, its extras are applied last,
 * to the otherwise complete body.
 */
#include "llm/toolcall/bodies.hpp"

#include <array>
#include <cmath>
#include <map>

#include "core/json/json_writer.hpp"
#include "core/overloaded.hpp"

namespace kelno::llm::toolcall {
namespace {

using core::Json;
using core::tool_schema::normalize_tool_name;
using core::tool_schema::ToolProvider;

// JSON has no NaN or infinity, so a non-finite value becomes null.
Json temperature_json(double t) { return std::isfinite(t) ? Json(t) : Json(nullptr); }

Json anthropic_message(const run::ChatMessage& message) {
  return std::visit(
      core::overloaded{
          [](const run::chat::User& m) { return Json{{"role", "user"}, {"content", m.text}}; },
          [](const run::chat::ToolResult& m) {
            // Anthropic takes tool results as blocks inside a user message, tied to the call by
            // its id; there is no separate tool role.
            Json block{{"type", "tool_result"}, {"tool_use_id", m.tool_call_id}, {"content", m.content},
                       {"is_error", m.is_error}};
            return Json{{"role", "user"}, {"content", Json::array({std::move(block)})}};
          },
          [](const run::chat::Assistant& m) {
            // Stored provider content is replayed whole and wins over text and tool_calls; the
            // blocks below are rebuilt only when it is absent.
            if (m.provider_content) return Json{{"role", "assistant"}, {"content", *m.provider_content}};
            Json blocks = Json::array();
            if (m.text) blocks.push_back(Json{{"type", "text"}, {"text", *m.text}});
            for (const auto& call : m.tool_calls) {
              // The arguments go in as a JSON value here, whereas openai_messages sends them as a
              // string.
              blocks.push_back(Json{{"type", "tool_use"},
                                    {"id", call.id},
                                    {"name", normalize_tool_name(call.name)},
                                    {"input", call.arguments}});
            }
            return Json{{"role", "assistant"}, {"content", std::move(blocks)}};
          },
      },
      message);
}

}  // namespace

std::expected<std::vector<Json>, ToolCallError> render_tools(std::span<const core::Tool> tools, ToolProvider provider) {
  std::vector<Json> out;
  out.reserve(tools.size());
  std::map<std::string, std::string_view> rendered;  // rendered name -> stored name
  for (const core::Tool& tool : tools) {
    auto json = core::tool_schema::render_json(tool, provider);
    if (!json) {
      return std::unexpected(
          ToolCallError{"tool '" + tool.tool_name + "' does not render: " + json.error().to_string(), false, false});
    }
    const std::string name = normalize_tool_name(tool.tool_name);
    // On a clash emplace keeps the earlier entry, so it->second still holds the first tool's
    // stored name and the message can name both.
    auto [it, fresh] = rendered.emplace(name, tool.tool_name);
    if (!fresh) {
      return std::unexpected(ToolCallError{"tools '" + std::string(it->second) + "' and '" + tool.tool_name +
                                               "' both render as '" + name + "' \xE2\x80\x94 rename one of them",
                                           false, false});
    }
    out.push_back(std::move(*json));
  }
  return out;
}

bool anthropic_accepts_temperature(std::string_view model) {
  // The array size must equal the number of entries: a spare slot would be an empty view, which
  // find locates in any name, so every model would pass.
  static constexpr std::array<std::string_view, 12> kFamilies = {
      "claude-3-",        "claude-3.",         "claude-4-0",        "claude-4-1",
      "claude-opus-4-0",  "claude-opus-4-1",   "claude-opus-4-5",   "claude-opus-4-6",
      "claude-sonnet-4-0", "claude-sonnet-4-5", "claude-sonnet-4-6", "claude-haiku-4-5",
  };
  for (std::string_view f : kFamilies) {
    // Matches anywhere in the name, so "vendor/claude-3-5-haiku" passes through "claude-3-". An
    // unlisted family gets false, and anthropic_body then sets no temperature itself.
    if (model.find(f) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<Json, ToolCallError> anthropic_body(const ToolCallRequest& request, std::string_view model,
                                                  const RequestProfile& profile) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = request.max_tokens;
  Json messages = Json::array();
  for (const auto& m : request.messages) messages.push_back(anthropic_message(m));
  body["messages"] = std::move(messages);
  if (anthropic_accepts_temperature(model) && !profile.omit_temperature) {
    body["temperature"] = temperature_json(request.temperature);
  }
  if (request.system) {
    // The system prompt is a top-level field here, not a message, and the block form is what lets
    // it carry cache_control.
    body["system"] = Json::array(
        {Json{{"type", "text"}, {"text", *request.system}, {"cache_control", {{"type", "ephemeral"}}}}});
  }
  // A None choice leaves out tools and tool_choice together, so a tool that would fail to render
  // causes no error in that case.
  const bool offers = !request.tools.empty() && !std::holds_alternative<run::tool_choice::None>(request.tool_choice);
  if (offers) {
    auto tools = render_tools(request.tools, ToolProvider::Anthropic);
    if (!tools) return std::unexpected(std::move(tools).error());
    body["tools"] = std::move(*tools);
    body["tool_choice"] = std::visit(
        core::overloaded{
            [](const run::tool_choice::Auto&) { return Json{{"type", "auto"}}; },
            [](const run::tool_choice::Required&) { return Json{{"type", "any"}}; },
            [](const run::tool_choice::None&) { return Json{{"type", "none"}}; },
            [](const run::tool_choice::Named& n) {
              return Json{{"type", "tool"}, {"name", normalize_tool_name(n.name)}};
            },
        },
        request.tool_choice);
  }
  // Runs after the other fields so the profile works on the complete body; moved up, later
  // assignments could overwrite what it set.
  profile.apply_extra(body);
  return body;
}

std::vector<Json> openai_messages(const ToolCallRequest& request) {
  std::vector<Json> out;
  out.reserve(request.messages.size() + 1);
  if (request.system) out.push_back(Json{{"role", "system"}, {"content", *request.system}});
  for (const auto& message : request.messages) {
    out.push_back(std::visit(
        core::overloaded{
            [](const run::chat::User& m) { return Json{{"role", "user"}, {"content", m.text}}; },
            [](const run::chat::ToolResult& m) {
              return Json{{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.content}};
            },
            [](const run::chat::Assistant& m) {
              Json msg{{"role", "assistant"}};
              // With no text, as when the assistant only called tools, content is left out rather
              // than set to null.
              if (m.text) msg["content"] = *m.text;
              if (!m.tool_calls.empty()) {
                Json calls = Json::array();
                for (const auto& c : m.tool_calls) {
                  // Here arguments is a string holding JSON. The raw text is preferred when
                  // present, so it is replayed byte for byte; otherwise the parsed value is
                  // written with sorted keys.
                  calls.push_back(Json{{"id", c.id},
                                       {"type", "function"},
                                       {"function",
                                        {{"name", normalize_tool_name(c.name)},
                                         {"arguments", c.raw_arguments ? *c.raw_arguments : core::write_sorted(c.arguments)}}}});
                }
                msg["tool_calls"] = std::move(calls);
              }
              return msg;
            },
        },
        message));
  }
  return out;
}

std::expected<Json, ToolCallError> openai_body(const ToolCallRequest& request, std::string_view model,
                                               const RequestProfile& profile) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = openai_messages(request);
  body["stream"] = false;
  // One limit under one of two names: with max_tokens 500 and the flag set, this writes
  // max_completion_tokens 500 and no max_tokens.
  body[profile.use_max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = request.max_tokens;
  if (!profile.omit_temperature) body["temperature"] = temperature_json(request.temperature);
  // Unlike in the Anthropic body, tools are still sent under a None choice, and "none" tells the
  // model not to call them.
  if (!request.tools.empty()) {
    auto tools = render_tools(request.tools, ToolProvider::OpenAiChat);
    if (!tools) return std::unexpected(std::move(tools).error());
    body["tools"] = std::move(*tools);
    body["tool_choice"] = std::visit(
        core::overloaded{
            [](const run::tool_choice::Auto&) { return Json("auto"); },
            [](const run::tool_choice::Required&) { return Json("required"); },
            [](const run::tool_choice::None&) { return Json("none"); },
            [](const run::tool_choice::Named& n) {
              return Json{{"type", "function"}, {"function", {{"name", normalize_tool_name(n.name)}}}};
            },
        },
        request.tool_choice);
  }
  profile.apply_extra(body);
  return body;
}

std::expected<Json, ToolCallError> ollama_body(const ToolCallRequest& request, std::string_view model) {
  Json body = Json::object();
  body["model"] = std::string(model);
  body["messages"] = openai_messages(request);
  body["stream"] = false;
  // Ollama reads sampling settings from options, where the output cap is called num_predict.
  body["options"] = Json{{"temperature", temperature_json(request.temperature)}, {"num_predict", request.max_tokens}};
  if (!request.tools.empty()) {
    auto tools = render_tools(request.tools, ToolProvider::OpenAiChat);
    if (!tools) return std::unexpected(std::move(tools).error());
    body["tools"] = std::move(*tools);
  }
  return body;
}

}  // namespace kelno::llm::toolcall
