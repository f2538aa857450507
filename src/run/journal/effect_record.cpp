/*
 * Turns an effect into the tool records that journal it: first a pending intent with its input,
 * then a completed or failed result that supersedes the intent. Both start from base_tool and
 * key_extras, so they carry the same identity and key fields. An intent may hold a patch against a
 * checkpoint's context in place of its input, and intent_input rebuilds the input from the two.
 */
#include "run/journal/effect_record.hpp"

#include <variant>

#include "core/json/json_writer.hpp"
#include "run/journal/journal_add.hpp"
#include "run_core/state_patch.hpp"
#include "store/write/supersede.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::journal {
namespace {

using run_core::NodeExecutor;

// What a record says about who runs the effect, reduced to the same three values for every kind of
// executor.
struct ToolIdentity {
  std::string tool_name;
  std::string spec_hash;  // empty: not written
  bool client = false;
};

ToolIdentity identity_of(const NodeExecutor& executor) {
  // There is one overload for each kind and no catch-all, so a kind added to the variant without
  // its own is refused when std::visit is compiled.
  struct V {
    ToolIdentity operator()(const NodeExecutor::Host& e) const { return {e.tool_name, e.tool_hash, false}; }
    ToolIdentity operator()(const NodeExecutor::Client& e) const { return {e.tool_name, e.tool_hash, true}; }
    ToolIdentity operator()(const NodeExecutor::Decide& e) const { return {e.tool_name, e.tool_hash, false}; }
    ToolIdentity operator()(const NodeExecutor::Abstract&) const { return {"mg:llm", "", false}; }
    ToolIdentity operator()(const NodeExecutor::Subgraph& e) const { return {"mg:subgraph", e.tool_hash, false}; }
    // The operation becomes part of the name: an op "recall" is recorded as "mg:recall".
    ToolIdentity operator()(const NodeExecutor::MemoryRead& e) const { return {"mg:" + e.op, "", false}; }
  };
  return std::visit(V{}, executor.value);
}

}  // namespace

// A failure weighs its raw detail text, a success its value written as JSON. The text ok thus
// counts 2 bytes as a failure detail and 4 as a string value, whose quotes are written too.
std::uint64_t outcome_journal_bytes(const run_core::EffectOutcome& outcome) {
  if (const auto* failure = std::get_if<run_core::EffectOutcome::Failure>(&outcome.value)) return failure->detail.size();
  return core::write_sorted(std::get<run_core::EffectOutcome::Success>(outcome.value).value).size();
}

// Fills in what an intent and its result have in common. Status, input, content and the key fields
// are left for the callers to set.
core::Tool base_tool(const run_core::JournalKey& key, const NodeExecutor& executor, std::string_view run_ns,
                     const core::Hash& plan, std::int64_t created_at, std::string_view author) {
  ToolIdentity id = identity_of(executor);
  core::Tool tool(std::move(id.tool_name));
  tool.tool_call_id = key.tool_call_id();
  tool.common().created_at = created_at;
  tool.common().namespace_ = std::string(run_ns);
  if (id.client) tool.executor_kind = core::ExecutorKind::Client;
  // Ties the record to its plan and, through the relation name, to the node: node "fetch" gives
  // "mg:step_action:fetch".
  tool.common().related_to.push_back(core::RelatedTo{plan.to_hex(), "mg:step_action:" + key.node, std::nullopt});
  // An executor without a spec hash leaves the field unset, so that the record does not claim an
  // empty hash.
  if (!id.spec_hash.empty()) tool.spec_hash = std::move(id.spec_hash);
  tool.common().author_did = std::string(author);
  return tool;
}

// Stores the key in separate fields beside the run id and the superstep, which is not part of the
// key. Fields already present under these names are overwritten.
void key_extras(core::Tool& tool, const run_core::JournalKey& key, std::uint64_t superstep, std::string_view run_id) {
  auto& extras = tool.common().extra_fields;
  extras.insert_or_assign("run_id", core::Json(std::string(run_id)));
  extras.insert_or_assign("task_path", core::Json(key.task_path));
  extras.insert_or_assign("node", core::Json(key.node));
  extras.insert_or_assign("attempt", core::Json(static_cast<std::uint64_t>(key.attempt)));
  extras.insert_or_assign("effect_seq", core::Json(static_cast<std::uint64_t>(key.effect_seq)));
  extras.insert_or_assign("superstep", core::Json(superstep));
  // Just two words are written: any kind other than Llm is recorded as "tool".
  extras.insert_or_assign("effect_kind", core::Json(key.kind == run_core::EffectKind::Llm ? "llm" : "tool"));
}

namespace {

// Last step of both intent writers. It changes the caller's tool, and the status and key fields
// must be set before the add, which stores the record as it then stands.
core::Result<core::Hash> add_intent(store::Kelno& store, core::Tool& tool, std::string_view run_id,
                                    const run_core::JournalKey& key, std::uint64_t superstep) {
  tool.status = core::ExecutionStatus::Pending;
  key_extras(tool, key, superstep, run_id);
  return add_journal_record(store, tool);
}

}  // namespace

core::Result<core::Hash> write_intent(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                      const core::Hash& plan, const run_core::JournalKey& key,
                                      const NodeExecutor& executor, const core::Json& input, std::uint64_t superstep,
                                      std::int64_t created_at, std::string_view author) {
  core::Tool tool = base_tool(key, executor, run_ns, plan, created_at, author);
  tool.input = input;
  return add_intent(store, tool, run_id, key, superstep);
}

// Stores the patch in the input field and the hash of the checkpoint it starts from beside it. The
// base must be the checkpoint whose context the patch was taken against, or intent_input fails or
// rebuilds another input.
core::Result<core::Hash> write_intent_patched(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                              const core::Hash& plan, const run_core::JournalKey& key,
                                              const NodeExecutor& executor, const core::Json& patch,
                                              const core::Hash& base, std::uint64_t superstep,
                                              std::int64_t created_at, std::string_view author) {
  core::Tool tool = base_tool(key, executor, run_ns, plan, created_at, author);
  tool.input = patch;
  tool.common().extra_fields.insert_or_assign(std::string(kInputFrom), core::Json(base.to_hex()));
  return add_intent(store, tool, run_id, key, superstep);
}

// Gives the input an intent was written with, whichever writer stored it. It fails when the named
// base is not text, is not among the view's checkpoints, does not rebuild, or has a context that
// the patch does not fit.
core::Result<core::Json> intent_input(const JournalView& view, const core::DeserializedGrain& intent) {
  const core::Json* found = intent.find("input");
  // An intent without an input field reads as JSON null, not as an error.
  const core::Json stored = found == nullptr ? core::Json() : *found;
  const core::Json* from = intent.find(kInputFrom);
  // The base field alone tells the two forms apart: without it the stored value is the input
  // itself, even if it looks like a patch.
  if (from == nullptr) return stored;
  auto unfit = [](std::string why) {
    return std::unexpected(core::KelnoError::validation("intent input: " + std::move(why)));
  };
  if (!from->is_string()) return unfit("input_from is not a checkpoint address");
  const std::string& base = from->get_ref<const std::string&>();
  for (std::size_t row = 0; row < view.checkpoints.size(); ++row) {
    if (view.checkpoints[row].hash.to_hex() != base) continue;
    KELNO_TRY(core::Json state, view.state(row));
    // A state without a context gives null to patch, and the apply below decides whether that
    // fits.
    core::Json input = state.is_object() && state.contains("context") ? std::move(state["context"]) : core::Json();
    // The patch is applied in place, so the input holds the full value only once this succeeds.
    if (!run_core::apply_state_patch(input, stored)) return unfit("the patch does not fit the context of " + base);
    return input;
  }
  return unfit("no checkpoint " + base + " in the run");
}

// Builds the result record without storing it, so a caller can add fields before passing it to
// write_result.
core::Tool result_tool(std::string_view run_ns, std::string_view run_id, const core::Hash& plan,
                       const run_core::JournalKey& key, const NodeExecutor& executor,
                       const run_core::EffectOutcome& outcome, std::uint64_t superstep, std::int64_t created_at,
                       std::string_view author) {
  core::Tool tool = base_tool(key, executor, run_ns, plan, created_at, author);
  key_extras(tool, key, superstep, run_id);
  auto& extras = tool.common().extra_fields;
  if (const auto* ok = std::get_if<run_core::EffectOutcome::Success>(&outcome.value)) {
    tool.status = core::ExecutionStatus::Completed;
    // The value is kept as JSON text, so a plain string is stored with its quotes and has to be
    // parsed when read back.
    tool.content = core::write_sorted(ok->value);
    extras.insert_or_assign("usage_input_tokens", core::Json(ok->usage.input_tokens));
    extras.insert_or_assign("usage_output_tokens", core::Json(ok->usage.output_tokens));
    extras.insert_or_assign("usage_usd_micros", core::Json(ok->usage.usd_micros));
    // On success the byte count is taken from the outcome's usage as given, not measured again
    // here.
    extras.insert_or_assign("usage_journal_bytes", core::Json(ok->usage.journal_bytes));
  } else {
    // A failure carries no token or cost usage; its record has only the size of its detail,
    // counted the same way as in outcome_journal_bytes.
    const auto& failure = std::get<run_core::EffectOutcome::Failure>(outcome.value);
    tool.status = core::ExecutionStatus::Failed;
    tool.is_error = true;
    extras.insert_or_assign("usage_journal_bytes", core::Json(static_cast<std::uint64_t>(failure.detail.size())));
    tool.failure_cause = failure.cause;
    tool.failure_detail = failure.detail;
  }
  return tool;
}

core::Result<core::Hash> write_result_with_read(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                                const core::Hash& plan, const core::Hash& intent,
                                                const run_core::JournalKey& key, const NodeExecutor& executor,
                                                const run_core::EffectOutcome& outcome,
                                                const std::optional<core::Json>& read, std::uint64_t superstep,
                                                std::int64_t created_at, std::string_view author) {
  core::Tool tool = result_tool(run_ns, run_id, plan, key, executor, outcome, superstep, created_at, author);
  // The read has to be attached before the write, since the record is stored as it stands then.
  // Without one the field is left out, not written as null.
  if (read) tool.common().extra_fields.insert_or_assign("read", *read);
  return write_result(store, intent, tool);
}

// The result supersedes the intent instead of standing beside it, so the intent's hash must be the
// one that the intent writer returned.
core::Result<core::Hash> write_result(store::Kelno& store, const core::Hash& intent, core::Tool& result) {
  // This object lives until supersede has returned, so the whole write runs within its scope.
  store::MachineryWrite machinery;
  return store::supersede(store, intent, result);
}

// Like write_result, but `still` is handed on uncalled, and an empty optional from supersede_if
// reaches the caller as it is, distinct from an error.
core::Result<std::optional<core::Hash>> write_result_if(store::Kelno& store, const core::Hash& intent,
                                                        core::Tool& result,
                                                        const std::function<core::Result<bool>()>& still) {
  store::MachineryWrite machinery;
  return store::supersede_if(store, intent, result, still);
}

}  // namespace kelno::run::journal
