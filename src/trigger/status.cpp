// Status rows: what every trigger of the namespace is doing on this host.
// Reads only: no claim, no adoption, no firing.
#include "trigger/status.hpp"

#include "cal/ast/ast_read.hpp"
#include "core/json/json_writer.hpp"
#include "core/schedule/schedule.hpp"
#include "trigger/evaluator.hpp"

namespace kelno::trigger {
namespace {

// Key and value go out together or not at all, since a key with no value after it would break the
// object.
void write_optional_text(core::JsonTextWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.key(key).string(*value);
}
// The key is written before the test, so both branches must follow it with one value: text or
// null.
void write_nullable_text(core::JsonTextWriter& w, std::string_view key, const std::optional<std::string>& value) {
  w.key(key);
  if (value)
    w.string(*value);
  else
    w.null();
}
void nullable_int(core::JsonTextWriter& w, std::string_view key, const std::optional<std::int64_t>& value) {
  w.key(key);
  if (value)
    w.integer(*value);
  else
    w.null();
}

}  // namespace

// The writer appends to `out` as it is called, so the order of these calls is the key order of the
// text.
std::string status_json(const TriggerStatus& r) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("trigger").string(r.trigger);
  write_optional_text(w, "name", r.name);
  w.key("kind").string(r.kind);
  w.key("workflow").string(r.workflow);
  write_optional_text(w, "connector", r.connector);
  write_optional_text(w, "connector_tool", r.connector_tool);
  w.key("enabled").boolean(r.enabled);
  w.key("paused").boolean(r.paused);
  w.key("due").boolean(r.due);
  write_optional_text(w, "timezone", r.timezone);
  write_optional_text(w, "next_due_local", r.next_due_local);
  write_nullable_text(w, "leased_by", r.leased_by);
  nullable_int(w, "next_due_at", r.next_due_at);
  nullable_int(w, "last_fired_at", r.last_fired_at);
  w.key("consecutive_failures").unsigned_integer(r.consecutive_failures);
  write_nullable_text(w, "last_error", r.last_error);
  w.key("exhausted").boolean(r.exhausted);
  w.key("never_fired").boolean(r.never_fired);
  write_optional_text(w, "plan_head", r.plan_head);
  write_optional_text(w, "unusable", r.unusable);
  write_optional_text(w, "cursor", r.cursor);
  // Left out when absent, unlike the integers that go through nullable_int and show null.
  if (r.op_cursor) w.key("op_cursor").integer(*r.op_cursor);
  w.key("chain_root").string(r.chain_root);
  w.end_object();
  return out;
}

// A failed clock, declaration, chain, state or plan head lookup returns its error and no rows at
// all. A declaration that fails validation still gets its row.
TriggerResult<std::vector<TriggerStatus>> Evaluator::status() const {
  // Read once, so all rows are judged against the same instant.
  KELNO_TRY(const std::int64_t now, clock_->now_ms());
  KELNO_TRY(auto declarations, this->declarations());
  const auto reader = cal::make_condition_predicate_reader();
  ChainCache cache;
  std::vector<TriggerStatus> rows;
  rows.reserve(declarations.size());
  for (const auto& [address, trigger] : declarations) {
    KELNO_TRY(const Chain chain, resolve_chain(address, cache));
    KELNO_TRY(const ResolvedState resolved, resolve_state(chain, false));
    const store::TriggerState& state = resolved.state;
    TriggerStatus row;
    row.trigger = address;
    row.name = trigger_name(trigger);
    row.kind = std::string(core::as_str(trigger.kind));
    row.workflow = trigger.workflow;
    row.connector = trigger.connector;
    row.connector_tool = trigger.connector_tool;
    row.enabled = trigger.enabled;
    row.paused = state.paused;
    // The validation error becomes text in the row instead of ending the loop; a set `unusable`
    // then forces due to false below.
    if (auto checked = core::schedule::validate(trigger, reader); !checked) row.unusable = checked.error().to_string();
    KELNO_TRY(row.plan_head, plan_head_if_stale(trigger));
    // A lease that ends exactly now has lapsed: with now = 1000, lease_until 1000 is free and 1001
    // is leased.
    const bool leased = state.lease_until && *state.lease_until > now;
    bool due = false;
    // Blocking states are tested first, so an overdue time cannot make a paused or leased trigger
    // due. A next_due_at equal to now passes on and counts as due.
    if (row.unusable || !trigger.enabled || state.paused || state.exhausted || leased ||
        (state.next_due_at && *state.next_due_at > now)) {
      due = false;
    } else if (state.next_due_at) {
      due = true;
    } else if (trigger.kind == core::TriggerKind::Schedule) {
      // With no stored due time, a schedule is due when the lookup succeeds but finds no later
      // time. A lookup error or a concrete next time leaves it not due.
      auto next = core::schedule::next_due_after(trigger, now);
      due = next && !next->has_value();
    } else if (trigger.kind == core::TriggerKind::Once) {
      // A missing at_ms counts as due, as does one equal to now.
      due = !(trigger.at_ms && *trigger.at_ms > now);
    } else {
      due = true;
    }
    row.due = due;
    if (trigger.kind == core::TriggerKind::Schedule) row.timezone = core::schedule::trigger_zone(trigger);
    if (state.next_due_at) row.next_due_local = core::schedule::render_local(trigger, *state.next_due_at);
    // Copied under a live lease only, so a claimant left in the state after the lease lapsed shows
    // as null.
    if (leased) row.leased_by = state.claimed_by;
    row.next_due_at = state.next_due_at;
    row.last_fired_at = state.last_fired_at;
    row.consecutive_failures = state.consecutive_failures;
    row.last_error = state.last_error;
    row.exhausted = state.exhausted;
    // Failed attempts count as activity: no last_fired_at but two consecutive failures gives
    // false.
    row.never_fired = !state.last_fired_at && state.consecutive_failures == 0;
    row.cursor = state.cursor;
    row.op_cursor = state.op_cursor;
    // The root is the chain's last entry, so the chain must not be empty here.
    row.chain_root = chain.back();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kelno::trigger
