/*
 * Turns a fields object into a core::Tool and stops at the first value it refuses. Two manners of
 * reading meet here: the shared readers pass over a wrong type, while the tool_field helpers take
 * null as absent and refuse a wrong type, naming the key. Runtime, limits and capabilities are
 * handled in one step, because the runtime decides whether capabilities may or must be given. The
 * tool is filled in place and returned only at the end, so a refusal yields no partial tool.
 */
#include <array>

#include "cal/builder/kind_builders.hpp"
#include "core/capability/declaration.hpp"
#include "core/text/fill.hpp"
#include "core/schema/schema_validator.hpp"

namespace kelno::cal {
namespace {

using core::fill;
using core::Result;

// The error value converts into a Result of whatever type the calling function returns, so one
// helper serves them all.
std::unexpected<core::KelnoError> refuse(std::string message) {
  return std::unexpected(core::KelnoError::validation(std::move(message)));
}

// Absent or null: none; a string; anything else refused.
Result<std::optional<std::string>> tool_field_str(const Fields& f, std::string_view key) {
  const auto* v = find_key(f, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return refuse(fill("tool '{}' must be a string", {key}));
  return std::optional<std::string>(v->get<std::string>());
}

// Keeps "not given" apart from false. The text "true" and the number 1 are refused, not converted.
Result<std::optional<bool>> tool_field_bool(const Fields& f, std::string_view key) {
  const auto* v = find_key(f, key);
  if (v == nullptr || v->is_null()) return std::optional<bool>{};
  if (!v->is_boolean()) return refuse(fill("tool '{}' must be a boolean", {key}));
  return std::optional<bool>(v->get<bool>());
}

// Reads through tool_field_str, so a non-string is refused before `parse` sees it. `parse` alone
// decides which names pass; `accepted` is only text for the message. E has to be named at the
// call, since it cannot be deduced from the arguments.
template <class E, class Parse>
Result<std::optional<E>> tool_field_enum(const Fields& f, std::string_view key, Parse parse,
                                         std::string_view accepted) {
  KELNO_TRY(auto text, tool_field_str(f, key));
  if (!text) return std::optional<E>{};
  auto value = parse(*text);
  if (!value)
    return refuse(fill("tool '{}' '{}' is not recognized; accepted values: {}", {key, *text, accepted}));
  return std::optional<E>(*value);
}

// validate() hands back the error itself, so a result that tests true means failure, the reverse
// of a Result. A schema that passes is stored as given.
Result<std::optional<nlohmann::json>> tool_schema(const Fields& f, std::string_view key) {
  const auto* v = find_key(f, key);
  if (v == nullptr || v->is_null()) return std::optional<nlohmann::json>{};
  if (auto e = core::SchemaValidator::standard().validate(*v))
    return refuse(fill("tool '{}' rejected: {}", {key, e->to_string()}));
  return std::optional<nlohmann::json>(*v);
}

// The refusal text in runtime_block spells out the same names by hand, so a new limit has to be
// added there as well as here, along with the array size.
constexpr std::array<std::string_view, 6> kLimitNames{"fuel", "max_pages", "max_calls",
                                                      "max_response_bytes", "max_request_bytes",
                                                      "max_blob_bytes"};

// Settles the runtime first, because the capabilities test at the end depends on it.
Result<void> runtime_block(const Fields& f, core::Tool& tool) {
  KELNO_TRY(auto runtime, tool_field_str(f, "runtime"));
  if (runtime) {
    if (*runtime != "native" && *runtime != "wasm32-kelno" && *runtime != "wasm32-kelno-io")
      return refuse(fill(
          "tool 'runtime' '{}' is not recognized; accepted: native, wasm32-kelno, wasm32-kelno-io",
          {*runtime}));
    tool.runtime = runtime;
  }
  // A tool that names no runtime is judged as native, but tool.runtime is not written.
  // Capabilities without a runtime are therefore refused with a message that says 'native'.
  const std::string effective = runtime.value_or("native");

  if (const auto* limits = find_key(f, "runtime_limits"); limits != nullptr && !limits->is_null()) {
    if (!limits->is_object()) return refuse("tool 'runtime_limits' must be a JSON object");
    for (const auto& [key, value] : limits->items()) {
      bool named = false;
      for (auto n : kLimitNames) named = named || n == key;
      if (!named)
        return refuse(fill(
            "tool 'runtime_limits' key '{}' is not recognized; accepted: fuel, max_pages, "
            "max_calls, max_response_bytes, max_request_bytes, max_blob_bytes",
            {key}));
      // nlohmann types a parsed literal as unsigned only when it has no minus sign, fraction or
      // exponent: 100 passes, while -1, 100.0 and "100" are refused.
      if (!value.is_number_unsigned())
        return refuse(fill("tool 'runtime_limits.{}' must be a non-negative integer", {key}));
    }
    // Runs after the loop, so this check is only given an object with known names and unsigned
    // numbers.
    if (auto r = core::capability::validate_transfer_limits(limits); !r)
      return refuse("tool " + r.error());
    tool.runtime_limits = *limits;
  }

  // Capabilities and the wasm32-kelno-io runtime require each other. Null counts as absent, so
  // null with that runtime is refused, while an empty object goes on to Declaration::parse.
  const auto* caps = find_key(f, "capabilities");
  if (caps != nullptr && !caps->is_null()) {
    if (effective != "wasm32-kelno-io")
      return refuse(fill(
          "tool 'capabilities' requires runtime 'wasm32-kelno-io'; this tool declares runtime '{}'",
          {effective}));
    // The parse serves as a test only: its declaration is dropped and the JSON is stored as
    // written.
    if (auto d = core::capability::Declaration::parse(*caps); !d) return refuse("tool " + d.error());
    tool.capabilities = *caps;
  } else if (effective == "wasm32-kelno-io") {
    return refuse(
        "tool declares runtime 'wasm32-kelno-io' but no capabilities — a capability runtime with "
        "an empty declaration can reach nothing; use 'wasm32-kelno' for a pure module");
  }
  return {};
}

// Collects the flags in a local value and assigns it only after all checks. A key that is not
// given keeps the default of ToolAnnotations.
Result<void> annotations_check(const Fields& f, core::Tool& tool) {
  const auto* v = find_key(f, "annotations");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object())
    return refuse("tool 'annotations' must be an object with boolean read_only / destructive / idempotent");
  core::ToolAnnotations a;
  for (const auto& [key, value] : v->items()) {
    // The type is tested before the name, so an unknown key holding 1 is reported as not boolean,
    // and only one holding a boolean as unknown.
    if (!value.is_boolean()) return refuse(fill("tool 'annotations.{}' must be a boolean", {key}));
    bool b = value.get<bool>();
    if (key == "read_only") a.read_only = b;
    else if (key == "destructive") a.destructive = b;
    else if (key == "idempotent") a.idempotent = b;
    else
      return refuse(fill(
          "tool 'annotations' has unknown key '{}'; accepted keys: read_only, destructive, idempotent",
          {key}));
  }
  // Tested after the loop so that the order of the keys does not matter.
  if (a.read_only && a.destructive) return refuse("tool 'annotations' cannot set both read_only and destructive");
  tool.annotations = a;
  return {};
}

}  // namespace

Result<core::Tool> build_tool_from_json(const Fields& f) {
  KELNO_TRY(auto name, require_text(f, "tool_name", "tool"));
  core::Tool tool(std::move(name));
  // Copied whatever its JSON type, an explicit null included.
  if (const auto* v = find_key(f, "input")) tool.input = *v;  // a string stays a JSON string
  tool.content = read_text(f, "content");
  if (const auto* v = find_key(f, "is_error"); v != nullptr && v->is_boolean()) tool.is_error = v->get<bool>();
  KELNO_TRY(auto duration, read_integer(f, "duration_ms"));
  // 1500 and 1500.0 both give 1500. A negative or fractional duration is passed over, and the sign
  // test keeps -1 from becoming a huge unsigned value.
  if (duration && *duration >= 0) tool.duration_ms = static_cast<std::uint64_t>(*duration);
  tool.tool_call_id = read_text(f, "tool_call_id");
  KELNO_TRY(tool.error, tool_field_str(f, "error"));
  KELNO_TRY(tool.parent_task_id, tool_field_str(f, "parent_task_id"));
  KELNO_TRY(tool.output_schema, tool_schema(f, "output_schema"));
  // Held in a local first so that an absent key leaves the tool's default kind in place.
  KELNO_TRY(auto kind, tool_field_enum<core::ToolKind>(f, "kind", core::parse_tool_kind, "definition, execution"));
  if (kind) tool.kind = *kind;
  KELNO_TRY(tool.tool_description, tool_field_str(f, "tool_description"));
  KELNO_TRY(tool.input_schema, tool_schema(f, "input_schema"));
  KELNO_TRY(tool.strict, tool_field_bool(f, "strict"));
  KELNO_TRY(tool.executor_uri, tool_field_str(f, "executor_uri"));
  KELNO_TRY_VOID(runtime_block(f, tool));
  if (const auto* v = find_key(f, "locked_params"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return refuse("tool 'locked_params' must be a JSON object");
    tool.locked_params = *v;
  }
  if (const auto* v = find_key(f, "examples"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return refuse("tool 'examples' must be an array");
    tool.examples = std::vector<nlohmann::json>(v->begin(), v->end());
  }
  KELNO_TRY_VOID(annotations_check(f, tool));
  KELNO_TRY(tool.spec_hash, tool_field_str(f, "spec_hash"));
  KELNO_TRY(tool.executor_kind, tool_field_enum<core::ExecutorKind>(f, "executor_kind", core::parse_executor_kind, "host, client"));
  KELNO_TRY(tool.async_mode, tool_field_bool(f, "async_mode"));
  KELNO_TRY(tool.status, tool_field_enum<core::ExecutionStatus>(f, "status", core::parse_execution_status,
                                                                "pending, completed, failed"));
  KELNO_TRY(tool.correlation_id, tool_field_str(f, "correlation_id"));
  KELNO_TRY(tool.call_batch_id, tool_field_str(f, "call_batch_id"));
  // Absent and null are sorted out first because read_integer gives none for null and for text
  // alike. Past this test, none can only mean a wrong value, such as "soon" or 12.5, and is
  // refused.
  if (const auto* v = find_key(f, "expires_at_sec"); v != nullptr && !v->is_null()) {
    KELNO_TRY(auto n, read_integer(f, "expires_at_sec"));
    if (!n) return refuse("tool 'expires_at_sec' must be an integer (epoch seconds)");
    tool.expires_at_sec = n;
  }
  // context_overflow is accepted though the message does not list it.
  KELNO_TRY(tool.failure_cause,
            tool_field_enum<core::FailureCause>(
                f, "failure_cause", core::parse_failure_cause,
                "timeout, executor_error, schema_validation_failed, user_aborted, unknown"));
  KELNO_TRY(tool.failure_detail, tool_field_str(f, "failure_detail"));
  KELNO_TRY(tool.actor_execution_environment,
            tool_field_enum<core::ActorExecutionEnvironment>(
                f, "actor_execution_environment", core::parse_actor_execution_environment,
                "server_side_host, client_side_attested, client_side_unattested"));
  return tool;
}

}  // namespace kelno::cal
