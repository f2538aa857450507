/*
 * Reads single values out of a loose JSON object and holds the key lists that decide where a key
 * is stored. The readers go through find_key, so input that is not an object behaves like one with
 * no keys. Text and number readers give none for a missing key and for a wrong type alike, leaving
 * it to the caller, or to require_text, to refuse. Integers have a lenient and a strict reader,
 * which share one range test. The lists are searched from front to back, so the order of their
 * entries does not matter.
 */
#include "cal/builder/field_access.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "core/json/json_writer.hpp"
#include "core/text/fill.hpp"

namespace kelno::cal {
namespace {

// Keys that belong to the envelope of any kind; a key listed here is kept out of the extra fields.
// Giving one a typed member also means listing it in kContextExcluded, or it would be stored in
// the context as well. The array sizes are written by hand: one set too large compiles, but pads
// the list with empty names that match an empty key.
constexpr std::array<std::string_view, 33> kCommon{
    "namespace",        "user_id",           "confidence",          "source_type",
    "created_at",       "importance",        "embedding_text",      "tags",
    "structural_tags",  "temporal_type",     "valid_from",          "valid_to",
    "system_valid_from", "system_valid_to",  "author_did",          "origin_did",
    "origin_namespace", "derived_from",      "consolidation_level", "success_count",
    "failure_count",    "superseded_by",     "verification_status", "context",
    "invalidation_policy", "content_refs",   "embedding_refs",      "provenance_chain",
    "related_to",       "supersession_justification", "supersession_auth", "type",
    "grain_type"};

// Keeps a common key out of the context. `confidence` is in both lists and so is left to its typed
// member, while `temporal_type` is only in kCommon and becomes a context extra.
constexpr std::array<std::string_view, 60> kContextExcluded{
    "grain_type", "type", "content", "subject", "relation", "object", "namespace", "user_id",
    "confidence", "source_type", "created_at", "valid_from", "valid_to", "system_valid_from",
    "system_valid_to", "importance", "embedding_text", "tags", "structural_tags", "trigger",
    "steps", "nodes", "edges", "bindings", "retries", "plan", "history", "role", "session_id",
    "parent_message_id", "content_blocks", "model_id", "stop_reason", "token_usage", "run_id",
    "tool_name", "tool_call_id", "input", "output", "is_error", "data", "context_data",
    "objective", "description", "observer_id", "observer_type", "inference_method", "threshold",
    "subject_did", "grantee_did", "purpose", "scope", "expiry", "source_text", "reason",
    "supersession_justification", "context", "derived_from", "related_to", "author_did"};

// The lists from here on name the keys a kind claims as its own. A key its builder reads but its
// list omits would be stored twice, once in the typed member and once among the extra fields.
constexpr std::array<std::string_view, 3> kFact{"subject", "relation", "object"};
// `run_id` is claimed by events alone. On any other kind it is still validated up front, but then
// kept as an extra field.
constexpr std::array<std::string_view, 11> kEvent{
    "content", "subject", "object", "role", "session_id", "parent_message_id", "content_blocks",
    "model_id", "stop_reason", "token_usage", "run_id"};
constexpr std::array<std::string_view, 4> kState{"data", "context_data", "plan", "history"};
constexpr std::array<std::string_view, 4> kWorkflow{"nodes", "edges", "bindings", "retries"};
constexpr std::array<std::string_view, 30> kTool{
    "tool_name", "input", "content", "is_error", "error", "duration_ms", "parent_task_id",
    "output_schema", "tool_call_id", "kind", "tool_description", "input_schema", "strict",
    "executor_uri", "runtime", "runtime_limits", "capabilities", "locked_params", "examples",
    "annotations", "spec_hash", "executor_kind", "async_mode", "status", "correlation_id",
    "call_batch_id", "expires_at_sec", "failure_cause", "failure_detail",
    "actor_execution_environment"};
constexpr std::array<std::string_view, 11> kObservation{
    "content", "observer_id", "observer_type", "subject", "object", "observer_model", "frame_id",
    "sync_group", "observation_mode", "observation_scope", "compression_ratio"};
constexpr std::array<std::string_view, 18> kGoal{
    "description", "goal_state", "subject", "object", "priority", "criteria",
    "criteria_structured", "parent_goals", "state_reason", "satisfaction_evidence", "progress",
    "delegate_to", "delegate_from", "expiry_policy", "recurrence", "evidence_required",
    "rollback_on_failure", "allowed_transitions"};
constexpr std::array<std::string_view, 6> kReasoning{"premises", "conclusion", "inference_method",
                                                     "alternatives_considered", "thinking_content",
                                                     "thinking_redacted"};
constexpr std::array<std::string_view, 6> kConsensus{"participating_observers", "threshold",
                                                     "agreement_count", "dissent_count",
                                                     "dissent_grains", "agreed_content"};
constexpr std::array<std::string_view, 8> kConsent{"subject_did", "grantee_did", "scope",
                                                   "is_withdrawal", "basis", "jurisdiction",
                                                   "prior_consent", "witness_dids"};
constexpr std::array<std::string_view, 17> kSkill{
    "name", "description", "instructions", "when_to_use", "version", "allowed_tools", "resources",
    "dependencies", "input_modalities", "output_modalities", "domain", "holder_did",
    "proficiency", "practice_count", "last_practiced_at", "strategies", "transferable"};
constexpr std::array<std::string_view, 19> kTrigger{
    "kind", "workflow", "connector", "connector_tool", "scope", "enabled", "dedup_key",
    "interval_secs", "cron", "at_ms", "predicate", "members", "correlate", "window_ms",
    "concurrency", "catchup", "config", "context_query", "timezone"};

}  // namespace

// The pointer refers into `fields` and is good only while that object lives unchanged. A key
// holding JSON null gives a non-null pointer, which lets callers tell a null from an absent key,
// as the `tags` handling does.
const nlohmann::json* find_key(const Fields& fields, std::string_view key) {
  if (!fields.is_object()) return nullptr;
  // The map's own search takes the key as it is, with no string made of it.
  const auto& members = fields.get_ref<const nlohmann::json::object_t&>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// An empty or blank string still counts as text; callers that need more use require_text or
// non_blank.
std::optional<std::string> read_text(const Fields& fields, std::string_view key) {
  const auto* v = find_key(fields, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<double> read_number(const Fields& fields, std::string_view key) {
  const auto* v = find_key(fields, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

namespace {

// 2^63 is exact as a double, but the largest signed 64-bit value, one less, is not and would round
// up to it. The range test therefore uses a strict upper bound and an inclusive lower one, since
// -2^63 is itself a valid integer.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Infinity equals its own truncation, so without the finite test it would pass as whole.
bool whole(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Whether a number is integral and lies within the signed 64-bit range: a
// float past it is refused, never saturated into a value nobody wrote.
bool whole_in_i64(const nlohmann::json& v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // This has to come before the final line, because the JSON library also reports unsigned values
  // as integers. 9223372036854775807 passes and 9223372036854775808 is refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= kMax;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return whole(d) && d < kTwoTo63 && d >= -kTwoTo63;
  }
  return v.is_number_integer();
}

// The value of a number whole_in_i64 admits.
std::int64_t integer_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  // Converting a float outside the target range is undefined behaviour in C++, so the range test
  // must have passed before this is reached.
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return v.get<std::int64_t>();
}

core::KelnoError outside_i64(std::string_view key, const nlohmann::json& v) {
  return core::KelnoError::validation(
      core::fill("{} must be an integer between -9223372036854775808 and 9223372036854775807, got {}",
                 {key, core::write_sorted(v)}));
}

}  // namespace

// Has three outcomes: 3.0 gives 3, 2.5 or a value that is not a number gives none, and 1e19 is an
// error because it is whole but beyond 64 bits.
core::Result<std::optional<std::int64_t>> read_integer(const Fields& fields, std::string_view key) {
  const auto* v = find_key(fields, key);
  if (v == nullptr || !v->is_number()) return std::optional<std::int64_t>{};
  // A fraction is no integer here, and no error either.
  if (v->is_number_float() && !whole(v->get<double>())) return std::optional<std::int64_t>{};
  // Fractions have already left, so a failure here means the number is out of range.
  if (!whole_in_i64(*v)) return std::unexpected(outside_i64(key, *v));
  return integer_of(*v);
}

// The strict reader, used for the envelope's time fields. A fraction is an error instead of none,
// and so is a large float: 1e16 lies within 64 bits but is refused, while the same number written
// out as an integer is accepted. A value that is not a number still gives none.
core::Result<std::optional<std::int64_t>> checked_integer(const Fields& fields, std::string_view key) {
  const auto* v = find_key(fields, key);
  if (v == nullptr || !v->is_number()) return std::optional<std::int64_t>{};
  if (!whole_in_i64(*v)) return std::unexpected(outside_i64(key, *v));
  // A float is a number written with a fraction or an exponent, or an
  // integer literal past 64 bits, which the reader rounds: -2^63-1 reads
  // as -2^63. Only up to 2^53 does a float stand for one integer exactly.
  constexpr double kExact = 9007199254740992.0;
  // The absolute value applies the limit to both signs, and 2^53 itself still passes. Numbers held
  // as integers skip this test because they are exact at any size.
  if (v->is_number_float() && std::fabs(v->get<double>()) > kExact) {
    std::string message = outside_i64(key, *v).payload();
    message +=
        " \u2014 a number written with a fraction or an exponent, or with more digits than 64 bits hold, is "
        "exact only up to 9007199254740992 in size; write the integer itself";
    return std::unexpected(core::KelnoError::validation(std::move(message)));
  }
  return integer_of(*v);
}

// A missing key, a value of another type and blank text all get the same refusal. Text that passes
// is returned as written, with surrounding spaces kept.
core::Result<std::string> require_text(const Fields& fields, std::string_view key,
                                       std::string_view kind) {
  auto t = read_text(fields, key);
  if (!t || is_blank(*t))
    return std::unexpected(
        core::KelnoError::validation(core::fill("{} requires non-empty '{}'", {kind, key})));
  return *t;
}

// Keeps the strings in their order and skips everything else without an error, so an empty result
// can also mean that the array held no strings.
std::vector<std::string> text_items(const nlohmann::json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& e : array)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Refuses instead of narrowing, because the cast wraps around: 4294967296 would become 0.
// 4294967295 is the last value accepted.
core::Result<std::uint32_t> u32_count(std::uint64_t n, std::string_view what) {
  if (n > 0xFFFFFFFFull)
    return std::unexpected(core::KelnoError::validation(
        core::fill("{} {} is out of range (0 to 4294967295)", {what, core::num_u(n)})));
  return static_cast<std::uint32_t>(n);
}

// Folds blank text into none, so a caller can cover missing and blank with one test, as the
// consent builder does for `user_id`.
std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

std::span<const std::string_view> common_fields() { return kCommon; }
std::span<const std::string_view> context_excluded_fields() { return kContextExcluded; }

// Names must match exactly, as in the dispatch table of build_typed_grain, and a new kind needs an
// entry in both. For an unlisted name the span is empty, which would turn all of the kind's own
// keys outside the common list into extra fields. The spans refer to static arrays and stay valid
// for the whole run.
std::span<const std::string_view> type_known_fields(std::string_view t) {
  if (t == "fact") return kFact;
  if (t == "event") return kEvent;
  if (t == "state") return kState;
  if (t == "workflow") return kWorkflow;
  if (t == "tool") return kTool;
  if (t == "observation") return kObservation;
  if (t == "goal") return kGoal;
  if (t == "reasoning") return kReasoning;
  if (t == "consensus") return kConsensus;
  if (t == "consent") return kConsent;
  if (t == "skill") return kSkill;
  if (t == "trigger") return kTrigger;
  return {};
}

bool contains(std::span<const std::string_view> list, std::string_view key) {
  for (std::string_view k : list)
    if (k == key) return true;
  return false;
}

}  // namespace kelno::cal
