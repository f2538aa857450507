#pragma once
// Records of host activity kept in the memory: a run's harness
// configuration (content-addressed) with the link from the run to it, and
// the fields of one recorded tool call. Records live in "agent:harness",
// tool calls in the caller's namespace.
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_value.hpp"
#include "core/result.hpp"

namespace kelno::cal {

struct ToolCallArgs {
  std::string ns;
  std::string name;
  std::optional<std::string> input;  // JSON text
  std::string result;
  bool is_error = false;
  std::optional<std::string> thread;
  std::optional<std::string> call_id;
  std::optional<std::string> run_id;
  std::optional<std::string> workflow_hash;
  std::optional<std::string> node_id;
  std::optional<std::string> status;
  std::optional<std::string> failure_cause;
  std::optional<std::string> failure_detail;
  std::optional<std::string> executor_kind;
  std::optional<std::string> correlation_id;
};

// The JSON fields of a `tool` grain; no store access, no rights check. A
// call without an id gets "auto:<pid>-<ns since epoch>-<counter>", distinct
// within the process.
core::Result<core::Json> build_tool_call_fields(const ToolCallArgs& args);

}  // namespace kelno::cal
