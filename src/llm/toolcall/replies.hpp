#pragma once
// Provider replies mapped onto ToolCallResponse. A reply without both
// token counts is a failed call, never a reply with zeros: budgeted runs
// charge every model turn.
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::llm::toolcall {

run::ToolCallResult map_anthropic_reply(const core::Json& reply);
run::ToolCallResult map_openai_reply(const core::Json& reply);
run::ToolCallResult map_ollama_reply(const core::Json& reply);

// "end_turn"/"stop" etc. by provider; none gives Other "unknown".
run::StopReason anthropic_stop(const std::string* reason);
run::StopReason openai_stop(const std::string* reason);
// Ollama: "length", else "stop" (also none) by whether calls were read.
run::StopReason ollama_stop(const std::string* reason, bool had_calls);

// (arguments, raw text): an object when the text parses to one, else null
// and the text unchanged.
std::pair<core::Json, std::optional<std::string>> args_pair(std::string text);

std::string no_usage_message(std::string_view provider);

}  // namespace kelno::llm::toolcall
