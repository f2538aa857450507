// An intent: written to the journal before its effect runs (or, for one
// already journaled, a redelivery noted), and announced to the observer.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "cal/facade/kelno_facade.hpp"
#include "core/overloaded.hpp"
#include "run/journal/effect_record.hpp"
#include "run/runner/drive_loop.hpp"
#include "run/runner/driver_records.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run_core/abstract_flow.hpp"
#include "store/kelno.hpp"

namespace kelno::run::runner {

namespace {

using run_core::NodeExecutor;

// Host, Client and Decide executors give their tool name; the generic last lambda answers none for
// the rest, so an alternative added later compiles here without a name.
std::optional<std::string> intent_tool_name(const NodeExecutor& executor) {
  return std::visit(core::overloaded{
                        [](const NodeExecutor::Host& e) -> std::optional<std::string> { return e.tool_name; },
                        [](const NodeExecutor::Client& e) -> std::optional<std::string> { return e.tool_name; },
                        [](const NodeExecutor::Decide& e) -> std::optional<std::string> { return e.tool_name; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    executor.value);
}

}  // namespace

// Split by whether the key is already in intent_hashes_, which adopt_journal fills from the
// journal and this method extends, so a known key may stem from an earlier drive.
RunResult<void> DriveLoop::handle_intent(const Command::Intent& c) {
  if (auto known = intent_hashes_.find(c.key); known != intent_hashes_.end()) {
    // A settled key writes nothing at all; a known but unsettled one leaves a note. Neither is
    // announced or counted again.
    if (settled_.contains(c.key)) return {};
    const std::string text = "redelivery of intent " + known->second.to_hex() + " for " + c.key.tool_call_id();
    KELNO_TRY_VOID(store_call([&](store::Kelno& s) {
      return write_redelivery(s, run_id_, text, c.clock_ms, runner_.principal());
    }));
    return {};
  }
  // Computed before the store lock is taken: the patch may read the whole
  // context.
  const std::optional<core::Json> patch = checkpoints_.input_patch(*c.input, state_.context);
  // The patched form dereferences the last checkpoint, so it relies on input_patch giving a patch
  // only when there is one.
  KELNO_TRY(core::Hash hash, store_call([&](store::Kelno& s) {
              const auto at = static_cast<std::int64_t>(c.clock_ms);
              if (patch)
                return journal::write_intent_patched(s, runner_.ns(), run_id_, in_.plan_hash, c.key, c.executor,
                                                     *patch, *checkpoints_.last(), c.superstep, at,
                                                     runner_.principal());
              return journal::write_intent(s, runner_.ns(), run_id_, in_.plan_hash, c.key, c.executor, *c.input,
                                           c.superstep, at, runner_.principal());
            }));
  // Reached only once the write has succeeded, so the observer never hears of an intent the
  // journal lacks.
  announce_dispatch(c);
  // settle_one looks this hash up to write the result over its intent, and fails the run if the
  // key is absent.
  intent_hashes_.emplace(c.key, hash);
  ++intents_written_;
  // Only new intents count: with crash_at 2 the first passes, and the second fails here, already
  // stored and announced.
  if (in_.options->crash_point == CrashPoint::AfterIntent && intents_written_ == in_.options->crash_at)
    return std::unexpected(run_core::RunError::store_failure("injected crash after intent write"));
  return {};
}

void DriveLoop::announce_dispatch(const Command::Intent& c) {
  stream::NodeDispatched event;
  event.superstep = c.superstep;
  event.node = c.key.node;
  event.task_path = c.key.task_path;
  event.attempt = c.key.attempt;
  event.effect_seq = c.key.effect_seq;
  const bool model_turn = c.key.kind == run_core::EffectKind::Llm;
  event.effect_kind = model_turn ? "llm" : "tool";
  event.executor_kind = std::string(executor_kind_name(c.executor));
  // An unknown node gets the index one past the last, 3 in a plan of three nodes, which stands for
  // no node of the plan.
  const std::size_t position = in_.plan->node_index(c.key.node).value_or(in_.plan->nodes.size());
  auto flow = state_.abstract_flows.find(run_core::flow_key(position, c.key.task_path));
  // Outside an abstract flow the agent name, tool call id and provider stay unset; inside one, the
  // provider is set for tool effects too.
  if (flow != state_.abstract_flows.end()) {
    event.agent_name = c.key.node;
    if (auto call = flow->second.pending_tools.find(c.key.effect_seq); call != flow->second.pending_tools.end())
      event.tool_call_id = call->second.model_call_id;
    if (runner_.llm()) event.provider = runner_.llm()->provider();
  }
  event.tool_name = intent_tool_name(c.executor);
  if (model_turn) {
    if (runner_.llm()) event.model = runner_.llm()->model();
    event.max_tokens = static_cast<std::uint32_t>(env_.llm_max_tokens);
    event.temperature = 0.0;
  }
  // Without an observer there is no bus, and emit drops the event.
  emit(std::move(event));
}

}  // namespace kelno::run::runner
