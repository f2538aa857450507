/*
 * Passes one payload from the host through the evaluator's item path, outside an evaluation pass.
 * The selector picks a declaration, whose kind, enabled flag and paused state are checked before
 * start_items is called; the outcome is then journaled and copied into the report. A failure
 * around the start comes back as a TriggerError, while a failure of the start itself is listed in
 * the report's errors.
 */
#include "trigger/delivery/deliver.hpp"

#include <utility>
#include <vector>

#include "core/text/fill.hpp"
#include "trigger/selector.hpp"

namespace kelno::trigger::delivery {
namespace {

TriggerError refused(std::string detail) { return TriggerError::malformed(std::move(detail)); }

}  // namespace

TriggerResult<EvalReport> deliver(const Evaluator& evaluator, std::string_view selector, core::Json payload) {
  // Read once and first, so a clock failure ends the delivery before anything starts, and the
  // journal gets the instant the delivery began.
  auto now = evaluator.clock().now_ms();
  if (!now) return std::unexpected(std::move(now).error());
  auto declarations = evaluator.declarations();
  if (!declarations) return std::unexpected(std::move(declarations).error());
  auto selected = select_declaration(*declarations, selector);
  if (!selected) return std::unexpected(std::move(selected).error());
  const auto& [address, trigger] = **selected;
  const std::string brief = short_text(address, 12);

  if (trigger.kind != core::TriggerKind::Webhook && trigger.kind != core::TriggerKind::Manual)
    return std::unexpected(refused(core::fill(
        "trigger {} is a {} trigger — only webhook and manual triggers accept a delivery; a clocked or polling "
        "trigger fires from `trigger run`",
        {brief, core::as_str(trigger.kind)})));
  if (!trigger.enabled) return std::unexpected(refused(core::fill("trigger {} is disabled", {brief})));

  ChainCache cache;
  auto chain = evaluator.resolve_chain(address, cache);
  if (!chain) return std::unexpected(std::move(chain).error());
  // Paused belongs to the state row, not the declaration, so it can be tested only after the chain
  // is resolved. Passing true lets a row held by another chain member move to the root.
  auto state = evaluator.resolve_state(*chain, true);
  if (!state) return std::unexpected(std::move(state).error());
  if (state->state.paused) return std::unexpected(refused(core::fill("trigger {} is paused", {brief})));

  // A delivered item has no id of its own: only the trigger's dedup_key
  // pointers into the payload can identify it.
  PollItem item{.id = {}, .payload = std::move(payload), .blobs = {}};
  std::vector<std::pair<PollItem, std::vector<core::ContentRef>>> items;
  items.emplace_back(std::move(item), std::vector<core::ContentRef>{});
  FireOutcome outcome;
  evaluator.start_items(address, *chain, trigger, std::move(items), outcome);
  // Set before the journal call, which records `outcome`.
  outcome.items = 1;

  // The journal counts what the report counts, a failed start included.
  if (auto journaled = evaluator.journal(address, trigger, outcome, std::string("delivered"), *now); !journaled)
    return std::unexpected(std::move(journaled).error());

  EvalReport report;
  // Counters not assigned here, such as claimed and skipped_locked, stay 0.
  report.items = 1;
  report.unidentifiable = outcome.unidentifiable;
  report.runs_started = outcome.runs_started;
  report.ingested = outcome.ingested;
  report.duplicates = outcome.duplicates;
  // The failures are moved out only now, because the journal call above still needed them.
  report.errors = std::move(outcome.failures);
  return report;
}

}  // namespace kelno::trigger::delivery
