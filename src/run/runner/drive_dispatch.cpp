// A dispatch: an effect journaled before is answered from the journal;
// memory reads, decisions and subgraph runs are carried out inline and their
// results journaled at once; tools and model turns go to the worker pool,
// prepared here (the offered tools, the pseudonymized turn, a tool's code),
// and a tool call the model's tokens cannot be rehydrated for is refused on
// record.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/tool.hpp"
#include "core/overloaded.hpp"
#include "run/journal/effect_record.hpp"
#include "run/memread/execute.hpp"
#include "run/runner/drive_loop.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/run_decide.hpp"
#include "run/runner/seam_messages.hpp"
#include "run/runner/subgraph.hpp"
#include "run_core/idempotency_key.hpp"
#include "store/blob/blob_store.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::runner {

namespace {

using run_core::EffectOutcome;
using run_core::NodeExecutor;
using run_core::RunError;

std::string_view dispatch_tool_hash(const NodeExecutor& executor) {
  return std::visit(core::overloaded{
                        [](const NodeExecutor::Host& e) -> std::string_view { return e.tool_hash; },
                        [](const NodeExecutor::Client& e) -> std::string_view { return e.tool_hash; },
                        [](const NodeExecutor::Decide& e) -> std::string_view { return e.tool_hash; },
                        [](const NodeExecutor::Subgraph& e) -> std::string_view { return e.tool_hash; },
                        [](const auto&) -> std::string_view { return {}; },
                    },
                    executor.value);
}

// The node's tools, narrowed to those the turn's input names under
// `offer.tools` when it names any.
std::vector<run_core::OfferedTool> offered_tools(const NodeExecutor::Abstract& abstract, const core::Json& input) {
  if (!input.is_object()) return abstract.tools;
  auto offer = input.find("offer");
  if (offer == input.end() || !offer->is_object()) return abstract.tools;
  auto names = offer->find("tools");
  if (names == offer->end() || !names->is_array()) return abstract.tools;
  std::vector<run_core::OfferedTool> narrowed;
  for (const run_core::OfferedTool& tool : abstract.tools) {
    for (const core::Json& name : *names) {
      if (name.is_string() && name.get<std::string>() == tool.tool_name) {
        narrowed.push_back(tool);
        break;
      }
    }
  }
  return narrowed;
}

}  // namespace

RunResult<void> DriveLoop::handle_dispatch(const Command::Dispatch& c) {
  if (auto done = settled_.find(c.key); done != settled_.end()) {
    dispatch_order_.push_back({c.key, c.executor, done->second});
    return {};
  }
  if (std::holds_alternative<NodeExecutor::Subgraph>(c.executor.value) ||
      std::holds_alternative<NodeExecutor::MemoryRead>(c.executor.value) ||
      std::holds_alternative<NodeExecutor::Decide>(c.executor.value))
    return dispatch_inline(c);

  executor::DispatchJob job{c.key, {}, std::nullopt, std::nullopt, c.executor, core::Json()};
  if (c.key.kind == run_core::EffectKind::Llm) {
    const auto* abstract = std::get_if<NodeExecutor::Abstract>(&c.executor.value);
    if (abstract == nullptr) return std::unexpected(RunError::store_failure("llm effect on a non-abstract node"));
    KELNO_TRY(job.llm, prepare_model_turn(c, *abstract));
  }
  KELNO_TRY_VOID(attach_code(c, job));
  job.idempotency_key = run_core::idempotency_key(c.key, *c.input);
  if (c.key.kind == run_core::EffectKind::Tool) {
    auto rehydrated = rehydrate_from_model(runner_, *c.input, tokens_, settled_, in_.plan->nodes, executors_);
    if (!rehydrated) return journal_refusal(c, rehydrated.error());
    job.input = std::move(*rehydrated);
  } else {
    job.input = *c.input;
  }
  dispatch_order_.push_back({c.key, c.executor, std::nullopt});
  pool_->submit(std::move(job));
  ++in_flight_;
  return {};
}

// A subgraph run, a memory read or a decision, carried out on this thread
// and journaled over its intent under a live lease.
RunResult<void> DriveLoop::dispatch_inline(const Command::Dispatch& c) {
  std::optional<core::Json> read_record;
  EffectOutcome outcome = EffectOutcome::Failure{};
  if (std::holds_alternative<NodeExecutor::Subgraph>(c.executor.value)) {
    outcome = run_subgraph_effect(runner_, run_id_, c.key, std::string(dispatch_tool_hash(c.executor)), *c.input,
                                  *in_.options);
  } else if (const auto* read = std::get_if<NodeExecutor::MemoryRead>(&c.executor.value)) {
    auto result = memread::execute(facade_, runner_.ns(), read->read, *c.input);
    outcome = std::move(result.outcome);
    read_record = std::move(result.record);
  } else {
    outcome = run_decide(runner_, c.key.node, c.executor, *c.input, in_.manifest->pinned, arg_schemas_);
  }
  auto intent = intent_hashes_.find(c.key);
  if (intent == intent_hashes_.end())
    return std::unexpected(
        RunError::store_failure(std::string(executor_kind_name(c.executor)) + " dispatch without intent"));
  const std::int64_t at = now();
  // A result is written only under a live lease.
  KELNO_TRY_VOID(renew_chain());
  KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
    return journal::write_result_with_read(s, runner_.ns(), run_id_, in_.plan_hash, intent->second, c.key,
                                           c.executor, outcome, read_record, state_.superstep, at,
                                           runner_.principal());
  }));
  const SettledDetail d = settled_detail(false, outcome);
  emit(stream::EffectSettled{state_.superstep, c.key.node, c.key.task_path, c.key.attempt, c.key.effect_seq,
                             succeeded(outcome), d.input_tokens, d.output_tokens, d.finish_reason, d.error_type});
  settled_.insert_or_assign(c.key, outcome);
  dispatch_order_.push_back({c.key, c.executor, std::move(outcome)});
  return {};
}

// A model turn: the tools it is offered (none for a fold, which only
// summarises), the stream of its text to an observer, and its messages made
// from the pseudonymized input.
RunResult<executor::PreparedLlm> DriveLoop::prepare_model_turn(const Command::Dispatch& c,
                                                               const NodeExecutor::Abstract& abstract) {
  const bool fold = c.input->is_object() && c.input->contains("fold");
  if (fold) fold_keys_.insert(c.key);
  executor::PreparedLlm prepared;
  if (!fold) {
    for (const run_core::OfferedTool& tool : offered_tools(abstract, *c.input)) {
      auto hash = core::Hash::from_hex(tool.tool_hash);
      if (!hash) return std::unexpected(err_run(hash.error()));
      KELNO_TRY(auto grain, store_call([&](store::Kelno& s) { return store::get(s, *hash); }));
      auto definition = core::to_tool(grain);
      if (!definition) return std::unexpected(err_run(definition.error()));
      prepared.tools.push_back(std::move(*definition));
    }
  }
  if (bus_) {
    std::shared_ptr<stream::EventBus> bus = bus_;
    prepared.on_delta = [bus, node = c.key.node, path = c.key.task_path,
                         attempt = c.key.attempt](std::string_view text) {
      bus->emit(stream::TokenChunk{node, path, attempt, std::string(text)});
    };
  }
  KELNO_TRY(core::Json pseudonymized, runner_.pseudonymize_for_model(*c.input));
  prepared.messages = seam_messages(pseudonymized);
  prepared.max_tokens = static_cast<std::uint32_t>(env_.llm_max_tokens);
  prepared.deadline = wall_deadline();
  prepared.canceled = call_canceled_;
  return prepared;
}

// Where the run's wall budget ends on the steady clock: what it has spent,
// and the superstep's window open since then, taken from the limit.
std::optional<std::chrono::steady_clock::time_point> DriveLoop::wall_deadline() const {
  if (!env_.max_wall_ms) return std::nullopt;
  const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now()));
  const std::uint64_t window = state_.wall_open && at > *state_.wall_open ? at - *state_.wall_open : 0;
  const std::uint64_t spent = state_.spent.wall_ms > UINT64_MAX - window ? UINT64_MAX : state_.spent.wall_ms + window;
  const std::uint64_t left = spent >= *env_.max_wall_ms ? 0 : *env_.max_wall_ms - spent;
  // Beyond a day the budget ends no call before the client's own limits.
  const auto capped = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(left, 86'400'000)));
  return std::chrono::steady_clock::now() + capped;
}

// The code of the node's pinned tool, when the pin carries an executor.
RunResult<void> DriveLoop::attach_code(const Command::Dispatch& c, executor::DispatchJob& job) {
  for (const manifest::PinnedTool& pin : in_.manifest->pinned) {
    if (pin.node != c.key.node) continue;
    if (!pin.executor_uri) return {};
    auto bytes = facade_.with_store([&](store::Kelno& s) { return store::get_blob(s, *pin.executor_uri); });
    if (!bytes) return std::unexpected(err_run(bytes.error()));
    executor::PreparedCode code;
    code.executor_uri = *pin.executor_uri;
    code.module.assign(bytes->begin(), bytes->end());
    code.runtime = pin.runtime;
    code.runtime_limits = pin.runtime_limits;
    code.capabilities = pin.capabilities;
    job.code = std::move(code);
    return {};
  }
  return {};
}

// The refusal closes the effect like any failed call: journaled over its
// intent, so that resume answers it from the journal and verification and
// replay find the result they count on.
RunResult<void> DriveLoop::journal_refusal(const Command::Dispatch& c, const std::string& why) {
  const std::uint64_t bytes = why.size();
  EffectOutcome refused = EffectOutcome::Failure{run_core::FailCause::ExecutorError, why, bytes};
  auto intent = intent_hashes_.find(c.key);
  if (intent == intent_hashes_.end())
    return std::unexpected(RunError::store_failure("refused tool dispatch without intent"));
  const std::int64_t at = now();
  KELNO_TRY_VOID(renew_chain());
  KELNO_TRY_VOID(store_call([&](store::Kelno& s) -> core::Result<core::Hash> {
    core::Tool result = journal::result_tool(runner_.ns(), run_id_, in_.plan_hash, c.key, c.executor, refused,
                                              state_.superstep, at, runner_.principal());
    return journal::write_result(s, intent->second, result);
  }));
  settled_.insert_or_assign(c.key, refused);
  dispatch_order_.push_back({c.key, c.executor, std::move(refused)});
  return {};
}

}  // namespace kelno::run::runner
