#pragma once
// One tool call a model asked for inside a model-driven node's loop: first in
// its flow's `need`, then in `pending_tools` under the effect_seq it was
// dispatched with, until its result arrives.
#include <string>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

namespace kelno::run_core {

struct PendingToolCall {
  std::string model_call_id;
  std::string tool_name;
  core::Json arguments;
  friend bool operator==(const PendingToolCall&, const PendingToolCall&) = default;
};

core::Json pending_tool_call_to_json(const PendingToolCall& call);
core::JsonResult<PendingToolCall> read_pending_tool_call(const core::BufferedJson& value);

}  // namespace kelno::run_core
