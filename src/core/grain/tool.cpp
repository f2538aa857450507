/*
 * Maps a tool to record fields and a decoded record back to a tool. Constant tables pair each enum
 * value with its text by position; the parse functions search them and the as_str functions index
 * them. write_fields walks the members and leaves out absent values, while to_tool checks the
 * grain type first and then fills a new Tool key by key, so a missing key leaves that member at
 * its initial value. Neither direction checks that the fields suit the tool's kind, and the only
 * error raised here is the one for a wrong grain type.
 */
#include "core/grain/tool.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

Tool::Tool(std::string tool_name) : tool_name(std::move(tool_name)) {}
namespace {

// The position of each text is the numeric value of its enumerator, here and in the four tables
// below, so both must be changed together. Swapping two entries would still compile but give
// records the wrong meaning. An array size larger than the number of texts would leave empty names
// at the end, and an empty input would then match one.
constexpr std::array<std::string_view, 2> kToolKinds{"definition", "execution"};
constexpr std::array<std::string_view, 2> kExecutorKinds{"host", "client"};
constexpr std::array<std::string_view, 3> kStatuses{"pending", "completed", "failed"};
constexpr std::array<std::string_view, 6> kCauses{"timeout",      "executor_error",
                                                  "schema_validation_failed", "user_aborted",
                                                  "unknown",      "context_overflow"};
constexpr std::array<std::string_view, 3> kEnvironments{"server_side_host", "client_side_attested",
                                                        "client_side_unattested"};

// Searches the table and casts the index found to the enum. For example, "failed" sits at index 2
// of kStatuses and becomes ExecutionStatus::Failed, whose value is also 2. "Failed" or "failed "
// matches nothing and gives no value.
template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::optional<ToolKind> parse_tool_kind(std::string_view t) { return parse_name<ToolKind>(kToolKinds, t); }
std::optional<ExecutorKind> parse_executor_kind(std::string_view t) {
  return parse_name<ExecutorKind>(kExecutorKinds, t);
}
std::optional<ExecutionStatus> parse_execution_status(std::string_view t) {
  return parse_name<ExecutionStatus>(kStatuses, t);
}
std::optional<FailureCause> parse_failure_cause(std::string_view t) {
  return parse_name<FailureCause>(kCauses, t);
}
std::optional<ActorExecutionEnvironment> parse_actor_execution_environment(std::string_view t) {
  return parse_name<ActorExecutionEnvironment>(kEnvironments, t);
}
// The as_str functions index their table without a range check, so the value must be a declared
// enumerator. The views returned point at string literals and stay valid for the whole run.
std::string_view as_str(ToolKind v) { return kToolKinds[static_cast<std::size_t>(v)]; }
std::string_view as_str(ExecutorKind v) { return kExecutorKinds[static_cast<std::size_t>(v)]; }
std::string_view as_str(ExecutionStatus v) { return kStatuses[static_cast<std::size_t>(v)]; }
std::string_view as_str(FailureCause v) { return kCauses[static_cast<std::size_t>(v)]; }
std::string_view as_str(ActorExecutionEnvironment v) {
  return kEnvironments[static_cast<std::size_t>(v)];
}

// Tests presence, not content: an optional holding an empty string, false or 0 still writes its
// key. tool_name has no absent state and is written even when empty.
Result<void> Tool::write_fields(GrainBody& body) const {
  body.put_text("tool_name", tool_name);
  // An execution record (the default) writes no "kind".
  if (kind == ToolKind::Definition) body.put_text("kind", as_str(kind));
  if (input) body.put_json("input", *input);
  if (content) body.put_text("tool_content", *content);
  if (is_error) body.put_bool("is_error", *is_error);
  if (error) body.put_text("error", *error);
  if (duration_ms) body.put_u64("duration_ms", *duration_ms);
  if (parent_task_id) body.put_text("parent_task_id", *parent_task_id);
  if (tool_call_id) body.put_text("tool_call_id", *tool_call_id);
  if (call_batch_id) body.put_text("call_batch_id", *call_batch_id);
  if (tool_description) body.put_text("tool_description", *tool_description);
  if (input_schema) body.put_json("input_schema", *input_schema);
  if (output_schema) body.put_json("output_schema", *output_schema);
  if (strict) body.put_bool("strict", *strict);
  if (async_mode) body.put_bool("async_mode", *async_mode);
  if (executor_uri) body.put_text("executor_uri", *executor_uri);
  if (runtime) body.put_text("runtime", *runtime);
  if (runtime_limits) body.put_json("runtime_limits", *runtime_limits);
  if (capabilities) body.put_json("capabilities", *capabilities);
  if (locked_params) body.put_json("locked_params", *locked_params);
  // A present but empty list writes an empty array, so it stays distinct from an absent one. The
  // elements are converted one by one through the body because they may be any JSON values.
  if (examples) {
    MsgArray list;
    list.reserve(examples->size());
    for (const auto& e : *examples) list.push_back(body.json(e));
    body.put("examples", MsgValue::array(std::move(list)));
  }
  // Once annotations exist, all three flags are written, false ones included. A reader can thus
  // tell "declared not destructive" from "nothing declared", which is the absent key.
  if (annotations) {
    body.put("annotations", GrainBody::record({{"destructive", MsgValue::boolean(annotations->destructive)},
                                                {"idempotent", MsgValue::boolean(annotations->idempotent)},
                                                {"read_only", MsgValue::boolean(annotations->read_only)}}));
  }
  if (spec_hash) body.put_text("spec_hash", *spec_hash);
  // Host is what a definition without the key means; only client is written.
  if (executor_kind == ExecutorKind::Client) body.put_text("executor_kind", as_str(*executor_kind));
  if (status) body.put_text("status", as_str(*status));
  if (correlation_id) body.put_text("correlation_id", *correlation_id);
  if (expires_at_sec) body.put_i64("expires_at_sec", *expires_at_sec);
  if (transient_definition_hash)
    body.put_binary("transient_definition_hash", *transient_definition_hash);
  if (failure_cause) body.put_text("failure_cause", as_str(*failure_cause));
  if (failure_detail) body.put_text("failure_detail", *failure_detail);
  if (actor_execution_environment)
    body.put_text("actor_execution_environment", as_str(*actor_execution_environment));
  return {};
}

}  // namespace kelno::core

namespace kelno::core {
namespace {

// Copies the characters into a new string, so the tool doesn't depend on the lifetime of the
// decoded grain.
std::optional<std::string> text(const DeserializedGrain& g, std::string_view name) {
  auto v = g.get_str(name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// Copies whatever JSON is found without looking at its type. Schemas, limits and capabilities
// therefore reach the tool unchecked, and their consumers must test the shape.
std::optional<nlohmann::json> value(const DeserializedGrain& g, std::string_view name) {
  const nlohmann::json* v = g.find(name);
  return v ? std::optional<nlohmann::json>(*v) : std::nullopt;
}

// Returns -1 for anything that is not a hex digit; callers must test the sign before they use the
// result as a number.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts two layouts: an object with named flags, or an array with flags by position. Flags that
// are not given stay false. One flag of the wrong type discards the whole set, so a half-read
// declaration is never returned.
std::optional<ToolAnnotations> annotations_of(const nlohmann::json& v) {
  ToolAnnotations a;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      bool* slot = it.key() == "read_only"     ? &a.read_only
                   : it.key() == "destructive" ? &a.destructive
                   : it.key() == "idempotent"  ? &a.idempotent
                                               : nullptr;
      // Unknown keys are passed over before the type check, so an extra key with a non-boolean
      // value does no harm to the known flags.
      if (slot == nullptr) continue;
      if (!it->is_boolean()) return std::nullopt;
      *slot = it->get<bool>();
    }
    return a;
  }
  if (v.is_array()) {
    // Fewer than three entries are accepted, more are not. [true] gives read_only = true with the
    // other two false, and an empty array gives three false flags.
    if (v.size() > 3) return std::nullopt;
    // This order is the meaning of the array form: index 0 is read_only, 1 destructive, 2
    // idempotent. It differs from the order in which write_fields lists the named flags, so the
    // two must not be aligned by mistake.
    bool* slots[3] = {&a.read_only, &a.destructive, &a.idempotent};
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!v[i].is_boolean()) return std::nullopt;
      *slots[i] = v[i].get<bool>();
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace

// A wrong grain type is the only failure. A missing tool_name becomes an empty string rather than
// an error, so callers that need a name must check for it.
Result<Tool> to_tool(const DeserializedGrain& g) {
  if (g.grain_type != GrainType::Tool) return std::unexpected(KelnoError::validation("not an Tool grain"));
  Tool t(text(g, "tool_name").value_or(std::string()));
  // Any other text, or none, leaves the default Execution, which matches write_fields omitting the
  // key for execution records.
  if (auto k = g.get_str("kind"); k && *k == "definition") t.kind = ToolKind::Definition;
  t.input = value(g, "input");
  t.content = text(g, "tool_content");
  // "content" is consulted only when "tool_content" gave no text. An empty "tool_content" counts
  // as given and is kept.
  if (!t.content) t.content = text(g, "content");
  t.is_error = g.get_bool("is_error");
  t.error = text(g, "error");
  t.duration_ms = g.get_u64("duration_ms");
  t.parent_task_id = text(g, "parent_task_id");
  t.tool_call_id = text(g, "tool_call_id");
  t.call_batch_id = text(g, "call_batch_id");
  t.tool_description = text(g, "tool_description");
  t.input_schema = value(g, "input_schema");
  t.output_schema = value(g, "output_schema");
  t.strict = g.get_bool("strict");
  t.async_mode = g.get_bool("async_mode");
  t.executor_uri = text(g, "executor_uri");
  t.runtime = text(g, "runtime");
  t.runtime_limits = value(g, "runtime_limits");
  t.capabilities = value(g, "capabilities");
  t.locked_params = value(g, "locked_params");
  if (const auto* ex = g.find("examples"); ex != nullptr && ex->is_array())
    t.examples = std::vector<nlohmann::json>(ex->begin(), ex->end());
  if (const auto* an = g.find("annotations")) t.annotations = annotations_of(*an);
  t.spec_hash = text(g, "spec_hash");
  // An unknown text leaves the member absent, as with the other enum fields below. A tool holding
  // an explicit Host also comes back absent, because write_fields writes only Client; treat absent
  // and Host alike.
  if (auto s = g.get_str("executor_kind")) t.executor_kind = parse_executor_kind(*s);
  if (auto s = g.get_str("status")) t.status = parse_execution_status(*s);
  t.correlation_id = text(g, "correlation_id");
  t.expires_at_sec = g.get_i64("expires_at_sec");
  // Expects the hash as text of exactly 64 hex digits, two for each of the 32 bytes. Any other
  // length leaves the member absent.
  if (auto h = g.get_str("transient_definition_hash"); h && h->size() == 64) {
    std::array<std::uint8_t, 32> bytes{};
    bool ok = true;
    for (std::size_t i = 0; i < 32 && ok; ++i) {
      int hi = hex_digit((*h)[2 * i]);
      int lo = hex_digit((*h)[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      // The high digit comes first: "a3" gives 10 * 16 + 3 = 163. With a bad digit the byte
      // computed here is meaningless, but ok is already false, so the loop ends and the array is
      // dropped.
      bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    if (ok) t.transient_definition_hash = bytes;
  }
  if (auto s = g.get_str("failure_cause")) t.failure_cause = parse_failure_cause(*s);
  t.failure_detail = text(g, "failure_detail");
  if (auto s = g.get_str("actor_execution_environment"))
    t.actor_execution_environment = parse_actor_execution_environment(*s);
  // Only these common fields come back in a typed tool.
  GrainCommon& c = t.common();
  if (auto v = g.get_f64("confidence")) c.confidence = *v;
  c.namespace_ = text(g, "namespace");
  c.user_id = text(g, "user_id");
  c.source_type = text(g, "source_type");
  c.created_at = g.get_i64("created_at");
  c.author_did = text(g, "author_did");
  return t;
}

}  // namespace kelno::core
