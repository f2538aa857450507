#pragma once
// The journal records of one effect: its intent, written before it is
// dispatched, and its result, which supersedes the intent. Both are Tool
// grains in the run namespace with the journal-key extras
//   run_id, task_path, node, attempt, effect_seq, superstep, effect_kind
// and one related_to entry (plan address, "mg:step_action:<node>").
//
//   record   status      kind fields                         extras
//   intent   pending     input                               key
//     or     pending     input (a patch, see below)          key, input_from
//   success  completed   tool_content (compact JSON text)    key, usage_input_tokens,
//                                                            usage_output_tokens, usage_usd_micros,
//                                                            usage_journal_bytes
//   failure  failed      is_error, failure_cause,            key, usage_journal_bytes
//                        failure_detail
//   read     (a result)  as success or failure               + read (memory reads only)
//
// A plan node is handed the run's context, which grows with the run; an
// intent written after a checkpoint may store its input as the patch from
// that checkpoint's context (run_core/state_patch.hpp has the form) and name the
// checkpoint in "input_from", so that a run's intents weigh what changed
// between them rather than the whole context each. `intent_input` gives the
// input back as it was handed.
//
// The tool name comes from the node executor: the pin's name for host,
// client and decision nodes, "mg:llm" for a model-driven node, "mg:subgraph"
// for a nested plan, "mg:<op>" for a declared memory read.
//
// Writers take the store with the facade's lock held by the caller (one
// record per hold); times are the caller's clock readings. Every journal
// writer stores its record inside a store::MachineryWrite, the one scope in
// which a handle stores records only the machinery may write.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/grain/tool.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"
#include "core/result.hpp"
#include "run/journal/journal_view.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/node_executor.hpp"
#include "run_core/outcome.hpp"

namespace kelno::store {
class Kelno;
}

namespace kelno::run::journal {

// Byte length of a failure's detail, or of a success value's compact JSON.
std::uint64_t outcome_journal_bytes(const run_core::EffectOutcome& outcome);

// The part an intent and its result share.
core::Tool base_tool(const run_core::JournalKey& key, const run_core::NodeExecutor& executor, std::string_view run_ns,
                     const core::Hash& plan, std::int64_t created_at, std::string_view author);
void key_extras(core::Tool& tool, const run_core::JournalKey& key, std::uint64_t superstep, std::string_view run_id);

core::Result<core::Hash> write_intent(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                      const core::Hash& plan, const run_core::JournalKey& key,
                                      const run_core::NodeExecutor& executor, const core::Json& input,
                                      std::uint64_t superstep, std::int64_t created_at, std::string_view author);

// The same intent with `patch` stored in place of the input: the change
// from the context of the checkpoint `base` of the same run to the input.
core::Result<core::Hash> write_intent_patched(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                              const core::Hash& plan, const run_core::JournalKey& key,
                                              const run_core::NodeExecutor& executor, const core::Json& patch,
                                              const core::Hash& base, std::uint64_t superstep,
                                              std::int64_t created_at, std::string_view author);

inline constexpr std::string_view kInputFrom = "input_from";

// The input an intent was handed: its "input" as stored, or that patch
// applied to the context of the checkpoint it names, which `view` (the
// run's journal) must hold. VAL-E001 when it does not, or when the patch
// does not fit.
core::Result<core::Json> intent_input(const JournalView& view, const core::DeserializedGrain& intent);

// The result as an unstored grain; the caller stores it with write_result.
core::Tool result_tool(std::string_view run_ns, std::string_view run_id, const core::Hash& plan,
                       const run_core::JournalKey& key, const run_core::NodeExecutor& executor,
                       const run_core::EffectOutcome& outcome, std::uint64_t superstep, std::int64_t created_at,
                       std::string_view author);

// Stores `result` (from result_tool) superseding its intent.
core::Result<core::Hash> write_result(store::Kelno& store, const core::Hash& intent, core::Tool& result);

// The same, written only when `still` answers true inside the write's
// transaction (none, nothing written, when it does not): an answer that must
// find the run where it was read.
core::Result<std::optional<core::Hash>> write_result_if(store::Kelno& store, const core::Hash& intent,
                                                        core::Tool& result,
                                                        const std::function<core::Result<bool>()>& still);

// The result of an effect the runtime answers itself (nested plan, memory
// read, decision), superseding its intent; a memory read also keeps what it
// read under "read".
core::Result<core::Hash> write_result_with_read(store::Kelno& store, std::string_view run_ns, std::string_view run_id,
                                                const core::Hash& plan, const core::Hash& intent,
                                                const run_core::JournalKey& key,
                                                const run_core::NodeExecutor& executor,
                                                const run_core::EffectOutcome& outcome,
                                                const std::optional<core::Json>& read, std::uint64_t superstep,
                                                std::int64_t created_at, std::string_view author);

}  // namespace kelno::run::journal
