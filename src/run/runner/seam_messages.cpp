/*
 * Turns the "messages" array of a turn's input into typed chat messages, in their recorded order.
 * Malformed input never raises an error here: without an object holding such an array the result
 * is empty, and missing or mistyped fields mostly fall back to empty values.
 */
#include "run/runner/seam_messages.hpp"

#include "core/json/json_writer.hpp"

namespace kelno::run::runner {

namespace {

// Content that is not a string is handed over as JSON text with sorted keys, so equal values give
// equal text: {"b":1,"a":2} is written with "a" first.
std::string content_text(const core::Json& message) {
  auto it = message.find("content");
  if (it == message.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return core::write_sorted(*it);
}

// Checks for an object first because elements of "tool_calls" may be anything; a numeric id such
// as 7 gives empty text, not "7".
std::string text_or_empty(const core::Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<ChatMessage> seam_messages(const core::Json& turn_input) {
  std::vector<ChatMessage> out;
  if (!turn_input.is_object()) return out;
  auto messages = turn_input.find("messages");
  if (messages == turn_input.end() || !messages->is_array()) return out;
  for (const core::Json& m : *messages) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role == m.end() || !role->is_string()) continue;
    const std::string r = role->get<std::string>();
    if (r == "user") {
      out.emplace_back(chat::User{content_text(m)});
    } else if (r == "tool") {
      auto err = m.find("is_error");
      // Only a boolean true marks an error; the string "true" does not.
      out.emplace_back(chat::ToolResult{text_or_empty(m, "tool_call_id"), content_text(m),
                                        err != m.end() && err->is_boolean() && err->get<bool>()});
    } else if (r == "assistant") {
      chat::Assistant a;
      auto text = m.find("text");
      if (text != m.end() && text->is_string()) a.text = text->get<std::string>();
      auto calls = m.find("tool_calls");
      if (calls != m.end() && calls->is_array()) {
        for (const core::Json& call : *calls) {
          ToolCallOut out_call;
          out_call.id = text_or_empty(call, "id");
          out_call.name = text_or_empty(call, "name");
          // Stays JSON null when the call has no arguments. Even a call that is not an object
          // keeps its entry, so the number and order of calls are preserved.
          out_call.arguments = nullptr;
          if (call.is_object()) {
            auto args = call.find("arguments");
            if (args != call.end()) out_call.arguments = *args;
          }
          a.tool_calls.push_back(std::move(out_call));
        }
      }
      auto provider = m.find("provider_content");
      if (provider != m.end()) a.provider_content = *provider;
      out.emplace_back(std::move(a));
    }
  }
  return out;
}

}  // namespace kelno::run::runner
