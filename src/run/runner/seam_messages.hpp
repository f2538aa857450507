#pragma once
// A model turn's input JSON as the chat messages handed to the model client.
#include <vector>

#include "core/json/json_value.hpp"
#include "run/model/tool_call_llm.hpp"

namespace kelno::run::runner {

// Elements that are not user, assistant or tool messages are skipped.
std::vector<ChatMessage> seam_messages(const core::Json& turn_input);

}  // namespace kelno::run::runner
