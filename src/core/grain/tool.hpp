#pragma once
// A tool grain: a definition (what a tool is and how it runs) or an
// execution record (one call), told apart by `kind`. The record stores what
// it is given; the builder and the tool's consumers do the checking.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/grain/grain.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::core {

// Text forms are the record's; the order of the values is fixed.
enum class ToolKind : std::uint8_t { Definition, Execution };
enum class ExecutorKind : std::uint8_t { Host, Client };
enum class ExecutionStatus : std::uint8_t { Pending, Completed, Failed };
enum class FailureCause : std::uint8_t {
  Timeout,
  ExecutorError,
  SchemaValidationFailed,
  UserAborted,
  Unknown,
  ContextOverflow,
};
enum class ActorExecutionEnvironment : std::uint8_t {
  ServerSideHost,
  ClientSideAttested,
  ClientSideUnattested,
};

// Exact, case-sensitive text forms; nothing is trimmed.
std::optional<ToolKind> parse_tool_kind(std::string_view text);
std::optional<ExecutorKind> parse_executor_kind(std::string_view text);
std::optional<ExecutionStatus> parse_execution_status(std::string_view text);
std::optional<FailureCause> parse_failure_cause(std::string_view text);
std::optional<ActorExecutionEnvironment> parse_actor_execution_environment(std::string_view text);
std::string_view as_str(ToolKind v);
std::string_view as_str(ExecutorKind v);
std::string_view as_str(ExecutionStatus v);
std::string_view as_str(FailureCause v);
std::string_view as_str(ActorExecutionEnvironment v);

struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;

  friend bool operator==(const ToolAnnotations&, const ToolAnnotations&) = default;
};

class Tool final : public GrainKind<Tool, GrainType::Tool> {
 public:
  explicit Tool(std::string tool_name);

  std::string tool_name;
  ToolKind kind = ToolKind::Execution;
  std::optional<nlohmann::json> input;  // a JSON null is present
  std::optional<std::string> content;   // record key "tool_content"
  std::optional<bool> is_error;
  std::optional<std::string> error;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> parent_task_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> call_batch_id;
  std::optional<std::string> tool_description;
  std::optional<nlohmann::json> input_schema;
  std::optional<nlohmann::json> output_schema;
  std::optional<bool> strict;
  std::optional<std::string> executor_uri;
  std::optional<std::string> runtime;
  std::optional<nlohmann::json> runtime_limits;
  std::optional<nlohmann::json> capabilities;  // as given, not the parsed declaration
  std::optional<nlohmann::json> locked_params;
  std::optional<std::vector<nlohmann::json>> examples;
  std::optional<ToolAnnotations> annotations;
  std::optional<std::string> spec_hash;
  std::optional<ExecutorKind> executor_kind;
  std::optional<bool> async_mode;
  std::optional<ExecutionStatus> status;
  std::optional<std::string> correlation_id;
  std::optional<std::array<std::uint8_t, 32>> transient_definition_hash;
  std::optional<std::int64_t> expires_at_sec;  // seconds, not milliseconds
  std::optional<FailureCause> failure_cause;
  std::optional<std::string> failure_detail;
  std::optional<ActorExecutionEnvironment> actor_execution_environment;

  Result<void> write_fields(GrainBody& body) const override;
};

// The typed read of a decoded tool grain: lenient, every ill-typed part is
// taken as absent. Of the common fields only confidence, namespace, user,
// source type, creation time and author come back.
Result<Tool> to_tool(const DeserializedGrain& grain);

}  // namespace kelno::core
