/*
 * Builds run errors and renders their text. A factory fixes the kind and turns each value it is
 * given into a string at once, in the order the kind's template uses them, so an error holds its
 * own text and needs nothing from the run it describes. Rendering happens on demand: to_string
 * finds the template by the kind's number, takes the code as value 0 and fills the rest from the
 * stored strings. Kind order, template order and the order of values in a factory therefore have
 * to change together.
 */
#include "run_core/run_error.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace kelno::run_core {
namespace {

// "{}" takes the next value, "{N}" the N-th (the code is value 0).
constexpr std::array<std::string_view, 31> kTemplates{{
    "{}: run stalled — no terminal node succeeded; every condition on decision node '{}' evaluated false (add an "
    "unconditional default edge, or check the state it tests)",
    "{}: unbounded cycle through [{}] — every cycle must carry at least one edge with max_cycles",
    "{}: node(s) unreachable from the entry: [{}]",
    "{}: unresolved reference: {}",
    "{}: condition on edge {} is invalid: {}",
    "{}: node '{}' is abstract (no binding, no matching tool definition) and no tool-calling LLM is configured",
    "{}: budget exhausted on axis '{}' — the run is checkpointed and resumable after the manifest budget is raised",
    "{}: dangling intent {} (crash between dispatch and result) and on_dangling = fail — re-dispatch requires an "
    "idempotency-honoring executor",
    "{}: replay divergence — {}. The scheduler, a condition evaluator, or a reducer is impure, or the journal was "
    "modified",
    "{}: checkpoint does not match the run manifest: {}",
    "{}: no pending Client ask with tool_call_id '{}' (already settled, expired, or never asked)",
    "{}: not authorized: {}",
    "{}: run canceled by {}: {}",
    "{}: reducer for key '{}' violated its laws (must be pure and batching-invariant) — caught by debug sampling",
    "{}: checkpoint is {} bytes after spill (cap {})",
    "{}: journal tainted: {}",
    "{}: destruction refused: {}",
    "{}: code execution refused — failed condition: {}",
    "{}: invalid workflow: {}",
    "{}: store failure: {}",
    "{}: lease on run '{}' {}",
    "{}: outbound call to '{}' was refused by this run's egress policy",
    "{}: namespace '{}' has an anonymization policy with scope '{}', which cannot be replayed — an abstract node "
    "would pseudonymize differently on every run and verify would diverge. Use scope \"memory\" (value-derived "
    "tokens, which needs an encrypted memory), or run this plan without abstract nodes",
    "{}: node '{}' has a transcript the model reported at {} prompt tokens against {}, and nothing is left to fold "
    "— the node's input and the kept tail alone exceed it. Raise llm_context_tokens, bound oversized tool "
    "results (llm_tool_result_chars), or split the node",
    "{}: this run started under {} and is being resumed under {} — a parked run must finish on the configuration "
    "it started on. Resume under the pinned model, or run_fork to continue under the new one (the fork "
    "records both)",
    "{}: this run was written by engine {} at scheduler epoch {}, and this build is at epoch {} — the two "
    "schedulers do not make the same decisions, so resuming would produce a journal neither can verify whole. Run "
    "it on an engine at epoch {2}, or run_fork to continue under this one",
    "{}: {} concurrent runs already executing for {} — nothing was written, so this run id is still free. Retry "
    "once a slot frees, or raise the cap",
    "{}: node '{}' declares an invalid transfer ceiling: {}. Declare 1..=33554432 bytes (32 MiB), or omit it for "
    "the 1048576-byte (1 MiB) default",
    "{}: run '{}' cannot be paused: {}. A pause only applies to a run that can still advance",
    "{}: node '{}' is a decision node (executor_uri \"kelno://decide\") and this host has no decision backend — "
    "configure one (set_decider with spec or cmd, $KELNO_DECIDE or $KELNO_DECIDE_CMD), or bind the "
    "node to an ordinary tool",
    "{}: read '{}' names saved query \"{}\", which cannot be served: {}",
}};

// Puts ", " between items, so "a" and "b" become "a, b"; a single item stands alone and an empty
// list gives an empty string. The brackets around a list come from the template.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// The constructor is private, so other code gets a new error through one of these factories, which
// fix how many values go with each kind. to_string relies on that count: one value short would
// leave a bare "{}" in the message.
RunError RunError::stalled(std::string node) { return {RunErrorKind::Stalled, {std::move(node)}}; }
// The names are joined before they are stored, so args() holds the whole cycle as one string and
// the template needs a single "{}" however many nodes there are.
RunError RunError::unbounded_cycle(const std::vector<std::string>& nodes) {
  return {RunErrorKind::UnboundedCycle, {join(nodes)}};
}
RunError RunError::unreachable(const std::vector<std::string>& nodes) {
  return {RunErrorKind::Unreachable, {join(nodes)}};
}
RunError RunError::unresolved_reference(std::string detail) {
  return {RunErrorKind::UnresolvedReference, {std::move(detail)}};
}
// The label fills the place after "edge" and the detail ends the message. Both are strings, so
// swapping them would still compile and only garble the text.
RunError RunError::invalid_condition(std::string edge_label, std::string detail) {
  return {RunErrorKind::InvalidCondition, {std::move(edge_label), std::move(detail)}};
}
RunError RunError::abstract_without_llm(std::string node) {
  return {RunErrorKind::AbstractWithoutLlm, {std::move(node)}};
}
// The axis is stored as its message name, not as the enum value, so a reader of the error has only
// that text to go by.
RunError RunError::budget_exhausted(BudgetAxis axis) {
  return {RunErrorKind::BudgetExhausted, {std::string(budget_axis_message_name(axis))}};
}
RunError RunError::dangling_intent(std::string intent) { return {RunErrorKind::DanglingIntent, {std::move(intent)}}; }
RunError RunError::replay_divergence(std::string detail) {
  return {RunErrorKind::ReplayDivergence, {std::move(detail)}};
}
// The detail continues the sentence "checkpoint does not match the run manifest:", so it is a
// phrase such as "node_gen holds 3 entries for a plan of 4 nodes", which check_fits supplies.
RunError RunError::manifest_mismatch(std::string detail) {
  return {RunErrorKind::ManifestMismatch, {std::move(detail)}};
}
RunError RunError::no_pending_ask(std::string tool_call_id) {
  return {RunErrorKind::NoPendingAsk, {std::move(tool_call_id)}};
}
RunError RunError::not_authorized(std::string detail) { return {RunErrorKind::NotAuthorized, {std::move(detail)}}; }
RunError RunError::canceled(std::string by, std::string reason) {
  return {RunErrorKind::Canceled, {std::move(by), std::move(reason)}};
}
RunError RunError::reducer_law_violation(std::string key) {
  return {RunErrorKind::ReducerLawViolation, {std::move(key)}};
}
// Size first, then cap, both in plain decimal: 5000 and 4096 read as "checkpoint is 5000 bytes
// after spill (cap 4096)".
RunError RunError::checkpoint_too_large(std::uint64_t size, std::uint64_t cap) {
  return {RunErrorKind::CheckpointTooLarge, {std::to_string(size), std::to_string(cap)}};
}
RunError RunError::journal_tainted(std::string detail) { return {RunErrorKind::JournalTainted, {std::move(detail)}}; }
RunError RunError::destruction_refused(std::string detail) {
  return {RunErrorKind::DestructionRefused, {std::move(detail)}};
}
RunError RunError::code_execution_refused(std::string condition) {
  return {RunErrorKind::CodeExecutionRefused, {std::move(condition)}};
}
RunError RunError::invalid_workflow(std::string detail) {
  return {RunErrorKind::InvalidWorkflow, {std::move(detail)}};
}
RunError RunError::store_failure(std::string detail) { return {RunErrorKind::StoreFailure, {std::move(detail)}}; }
// The second value is the rest of the sentence after "lease on run '...'", so it has to begin with
// a verb. lease_held and lease_driven_here fill the same template this way; kind() is equal for
// the three, and only that second value tells them apart.
RunError RunError::lease_lost(std::string run_id) {
  return {RunErrorKind::LeaseLost,
          {std::move(run_id), "was lost — another driver took it over while this one was advancing it; this "
                              "driver's writes are refused"}};
}
// until_ms and now_ms are milliseconds on one clock, counted from the Unix epoch, since until_ms
// is turned into a UTC date. The remaining time becomes part of the stored text, so two errors
// about one lease made at different moments can compare unequal.
RunError RunError::lease_held(std::string run_id, std::string holder, std::int64_t until_ms, std::int64_t now_ms) {
  // A driver killed outright cannot release its lease, and nothing tells it
  // from a live one that is slow: only the lease's expiry does.
  const std::int64_t left_ms = until_ms > now_ms ? until_ms - now_ms : 0;
  // The division drops the part of a second: 1500 ms prints as 1970-01-01T00:00:01Z.
  const std::time_t until_s = static_cast<std::time_t>(until_ms / 1000);
  std::tm utc{};
  // "?" stays in the message when gmtime_r returns null, which it does for a year that does not
  // fit in tm. With a four-digit year the date takes 20 characters and the terminator.
  char when[32] = "?";
  if (::gmtime_r(&until_s, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The seconds left are rounded up: 1 ms gives 1s and 1500 ms gives 2s, so 0s appears only once
  // the expiry has been reached. left_ms is held at 0 from then on, which keeps a negative wait
  // out of the text.
  return {RunErrorKind::LeaseLost,
          {std::move(run_id), "is held by driver '" + holder + "' until " + when + " (" +
                                  std::to_string((left_ms + 999) / 1000) +
                                  "s from now) — it may still be advancing the run; a driver that stopped without "
                                  "releasing it is presumed dead only once the lease expires, and the run can be "
                                  "resumed from then on"}};
}
// Gives no holder and no expiry, unlike lease_held: the other driver runs in this same process,
// and the text names no time to wait for.
RunError RunError::lease_driven_here(std::string run_id) {
  return {RunErrorKind::LeaseLost,
          {std::move(run_id), "is held by another driver in this process, which is advancing the run"}};
}
RunError RunError::egress_refused(std::string target) { return {RunErrorKind::EgressRefused, {std::move(target)}}; }
RunError RunError::unreplayable_anonymization(std::string ns, std::string scope) {
  return {RunErrorKind::UnreplayableAnonymization, {std::move(ns), std::move(scope)}};
}
RunError RunError::context_overflow(std::string node, std::uint64_t prompt_tokens,
                                    std::optional<std::uint64_t> ceiling) {
  // The test is for presence, not value, so a ceiling of 0 still prints as "a ceiling of 0". With
  // 130000 tokens and a ceiling of 128000 the message says "at 130000 prompt tokens against a
  // ceiling of 128000".
  std::string against = ceiling ? "a ceiling of " + std::to_string(*ceiling)
                                : std::string("the provider's own limit, which it refused the request against");
  return {RunErrorKind::ContextOverflow, {std::move(node), std::to_string(prompt_tokens), std::move(against)}};
}
// The template says "started under" the first value and "resumed under" the second, so a swap
// would tell the reader the reverse of what happened.
RunError RunError::pinned_config_changed(std::string pinned, std::string current) {
  return {RunErrorKind::PinnedConfigChanged, {std::move(pinned), std::move(current)}};
}
// After the code at 0, the engine is value 1, run_epoch 2 and build_epoch 3. The template names
// "{2}" again near its end, so a value put in before run_epoch would shift what it points to. For
// epochs 3 and 4 it advises an engine at epoch 3.
RunError RunError::scheduler_epoch_mismatch(std::string engine, std::uint32_t run_epoch, std::uint32_t build_epoch) {
  return {RunErrorKind::SchedulerEpochMismatch,
          {std::move(engine), std::to_string(run_epoch), std::to_string(build_epoch)}};
}
RunError RunError::concurrency_cap_reached(std::uint32_t running, std::string scope) {
  return {RunErrorKind::ConcurrencyCapReached, {std::to_string(running), std::move(scope)}};
}
// The template sets its own period after the detail, as it does after the reason in not_pausable,
// so the text passed in should not end with one.
RunError RunError::invalid_transfer_ceiling(std::string node, std::string detail) {
  return {RunErrorKind::InvalidTransferCeiling, {std::move(node), std::move(detail)}};
}
RunError RunError::not_pausable(std::string run_id, std::string reason) {
  return {RunErrorKind::NotPausable, {std::move(run_id), std::move(reason)}};
}
RunError RunError::no_decision_backend(std::string node) {
  return {RunErrorKind::NoDecisionBackend, {std::move(node)}};
}
RunError RunError::saved_query_unservable(std::string read, std::string query, std::string reason) {
  return {RunErrorKind::SavedQueryUnservable, {std::move(read), std::move(query), std::move(reason)}};
}

// kind_ counts from 0 and the codes from 1, so LeaseLost, with value 20, gives "RUN-E021". Eight
// characters and the terminator fit the buffer.
std::string RunError::code() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "RUN-E%03u", static_cast<unsigned>(kind_) + 1);
  return buf;
}

// Makes one pass over the template. Values are appended to the output and not scanned again, so a
// detail that itself contains "{}" appears as written and takes no other value.
std::string RunError::to_string() const {
  const std::string code_text = code();
  // Value 1 is args_[0], since the code takes place 0. The lambda returns a reference, so
  // code_text has to live as long as the loop.
  auto value = [&](std::size_t i) -> const std::string& { return i == 0 ? code_text : args_[i - 1]; };
  const std::size_t count = args_.size() + 1;
  // The kind is the index, with no range check, so a kind added to the enum needs its template at
  // the same place in the array.
  const std::string_view tmpl = kTemplates[static_cast<std::size_t>(kind_)];
  std::string out;
  out.reserve(tmpl.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // With no value left, a "{}" fails the last test and is copied as it stands instead of reading
    // past args_.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next < count) {
      out += value(next++);
      // Moves onto the closing brace, which the loop's own increment then passes.
      ++i;
    } else if (tmpl[i] == '{' && i + 2 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9' &&
               tmpl[i + 2] == '}' && static_cast<std::size_t>(tmpl[i + 1] - '0') < count) {
      // A numbered place leaves next alone, so later "{}" go on where they were. One digit is
      // read, which limits such places to values 0 to 9.
      out += value(static_cast<std::size_t>(tmpl[i + 1] - '0'));
      i += 2;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

}  // namespace kelno::run_core
