// One evaluation pass. Per declaration:
//   skip (only / disabled) → authoring check → chain and state → paused →
//   first due instant → due check → lease check → [dry run stops here] →
//   claim (compare-and-set, fence + 1, the firing's instant) → fire →
//   composites → release (compare-and-set against the text read right
//   after the claim), with the firing's journal entry in its transaction.
// Evaluators coordinate only through those compare-and-sets: a claim that
// misses counts as locked, a release that misses means the lease ran out
// and another evaluator took the trigger over.
#include <algorithm>
#include <unordered_map>
#include <limits>

#include "cal/ast/ast_read.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "core/schedule/schedule.hpp"
#include "trigger/composite.hpp"
#include "trigger/evaluator.hpp"

namespace kelno::trigger {
namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return kMaxMs;
  return out;
}

std::uint32_t one_more_failure(std::uint32_t failures) {
  return failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
}

// What every declaration of one pass shares.
struct Pass {
  const Evaluator& evaluator;
  const EvalOptions& options;
  std::int64_t now = 0;
  std::int64_t lease_end = 0;
  ChainCache cache;
  // Every state row as the pass begins, read in one scan. It only lets the
  // pass skip a trigger that this very state shows is paused or not yet due
  // (what the per-trigger read would decide on the same row); anything that
  // may lead to a write reads the row afresh. Composites never take the
  // shortcut: the pass itself records member firings into their rows.
  std::unordered_map<std::string, std::string> rows_at_start;
  EvalReport report;
};

// Composites last: the members firing in this pass record into their rows
// first.
std::vector<const Declaration*> pass_order(const std::vector<Declaration>& declarations) {
  std::vector<const Declaration*> order;
  order.reserve(declarations.size());
  for (const auto& d : declarations)
    if (d.second.kind != core::TriggerKind::Composite) order.push_back(&d);
  for (const auto& d : declarations)
    if (d.second.kind == core::TriggerKind::Composite) order.push_back(&d);
  return order;
}

std::unordered_map<std::string, std::string> scan_rows_at_start(const cal::KelnoFacade& facade) {
  std::unordered_map<std::string, std::string> rows;
  if (auto scanned = facade.with_store([](store::Kelno& s) { return s.meta_scan("trg:"); }))
    for (auto& [key, text] : *scanned) rows.emplace(std::move(key), std::move(text));
  return rows;
}

// The row read at the start shows a paused or not yet due trigger.
bool skipped_at_start(Pass& pass, const core::Trigger& trigger, const Chain& chain) {
  if (trigger.kind == core::TriggerKind::Composite) return false;
  auto it = pass.rows_at_start.find(chain.back());
  if (it == pass.rows_at_start.end()) return false;
  auto early = store::parse_trigger_state(it->second);
  if (!early) return false;
  if (early->paused) {
    ++pass.report.skipped_paused;
    return true;
  }
  if (early->exhausted || (early->next_due_at && *early->next_due_at > pass.now)) {
    ++pass.report.skipped_not_due;
    return true;
  }
  return false;
}

// A schedule error concerns this trigger alone: report it and go on.
void schedule_failed(Pass& pass, const std::string& prefix, const TriggerError& error) {
  pass.report.errors.push_back(prefix + ": " + error.to_string());
}

// A schedule or once trigger seen for the first time records its first
// due instant (not on a dry run) and waits for it. True when the trigger
// is done for this pass.
TriggerResult<bool> record_first_due(Pass& pass, const core::Trigger& trigger, const Chain& chain,
                                     const ResolvedState& resolved, const std::string& prefix) {
  const store::TriggerState& state = resolved.state;
  if (state.next_due_at || state.exhausted) return false;
  std::optional<std::int64_t> first;
  if (trigger.kind == core::TriggerKind::Schedule) {
    auto next = core::schedule::next_due_after(trigger, pass.now);
    if (!next) {
      schedule_failed(pass, prefix, next.error());
      return true;
    }
    first = *next;
  } else if (trigger.kind == core::TriggerKind::Once && trigger.at_ms && *trigger.at_ms > pass.now) {
    first = *trigger.at_ms;
  }
  if (!first) return false;
  if (!pass.options.dry_run) {
    store::TriggerState recorded = state;
    recorded.next_due_at = *first;
    auto put = pass.evaluator.facade().with_store(
        [&](store::Kelno& s) { return store::put_trigger_state(s, chain.back(), resolved.text, recorded); });
    if (!put) return std::unexpected(store_error(put.error()));
  }
  ++pass.report.skipped_not_due;
  return true;
}

// Due, not leased by another evaluator, and not a dry run (which counts
// the claim it would make).
bool ready_to_claim(Pass& pass, const core::Trigger& trigger, const store::TriggerState& state,
                    const std::string& prefix) {
  const std::int64_t now = pass.now;
  bool due = false;
  if (state.exhausted) {
    due = false;
  } else if (state.next_due_at) {
    due = *state.next_due_at <= now;
  } else if (trigger.kind == core::TriggerKind::Schedule) {
    auto next = core::schedule::next_due_after(trigger, now);
    if (!next) {
      schedule_failed(pass, prefix, next.error());
      return false;
    }
    due = !next->has_value();
  } else if (trigger.kind == core::TriggerKind::Once) {
    due = !(trigger.at_ms && *trigger.at_ms > now);
  } else {
    due = true;
  }
  if (!due) {
    ++pass.report.skipped_not_due;
    return false;
  }
  if (state.lease_until && *state.lease_until > now) {
    ++pass.report.skipped_locked;
    return false;
  }
  if (pass.options.dry_run) {
    ++pass.report.claimed;
    return false;
  }
  return true;
}

// A claim: the state written with the fence moved on and the lease taken,
// and the row's text as read right after, which the release compares with.
struct Claim {
  store::TriggerState state;
  std::string text;
  // It took over a firing that was not released whole.
  bool carries_on = false;
};
std::optional<Claim> claim(Pass& pass, const Chain& chain, const ResolvedState& resolved) {
  Claim out{resolved.state, {}, resolved.state.firing_at.has_value()};
  out.state.fence += 1;
  out.state.claimed_by = pass.options.holder;
  out.state.lease_until = pass.lease_end;
  // The firing is on record before anything of it is done: a claim that
  // lapsed unreleased (or a firing whose items failed) still names the
  // firing it was carrying out, which this claim then carries on.
  if (!out.state.firing_at) out.state.firing_at = pass.now;
  const cal::KelnoFacade& facade = pass.evaluator.facade();
  auto applied = facade.with_store(
      [&](store::Kelno& s) { return store::put_trigger_state(s, chain.back(), resolved.text, out.state); });
  if (!applied) {
    pass.report.errors.push_back(store_error(applied.error()).to_string());
    return std::nullopt;
  }
  if (!*applied) {
    ++pass.report.skipped_locked;
    return std::nullopt;
  }
  auto reread = facade.with_store([&](store::Kelno& s) { return store::trigger_state(s, chain.back()); });
  if (!reread || !*reread) {
    // The claim lapses at its lease end.
    pass.report.errors.push_back(reread ? store_error("claimed trigger state for " + chain.back() + " vanished").to_string()
                                        : store_error(reread.error()).to_string());
    return std::nullopt;
  }
  out.text = (*reread)->second;
  return out;
}

// The state to release with: a failed firing, or one whose items failed,
// backs off; a clean one moves the cursors on and advances the schedule.
// None (the error reported) when the schedule cannot advance.
std::optional<store::TriggerState> released_state(Pass& pass, const core::Trigger& trigger,
                                                  const store::TriggerState& claimed,
                                                  const TriggerResult<FireOutcome>& fired) {
  const std::int64_t now = pass.now;
  store::TriggerState released = claimed;
  released.claimed_by.reset();
  released.lease_until.reset();
  released.firing_at.reset();
  if (!fired) {
    released.consecutive_failures = one_more_failure(claimed.consecutive_failures);
    released.last_error = fired.error().to_string();
    released.next_due_at = backoff_instant(trigger, released.consecutive_failures, now);
    return released;
  }
  if (!fired->failures.empty()) {
    const auto& failures = fired->failures;
    // Its items come again on the next firing, as its cursor holds: a
    // clocked trigger's tick among them.
    released.firing_at = claimed.firing_at;
    released.last_fired_at = now;
    released.consecutive_failures = one_more_failure(claimed.consecutive_failures);
    if (failures.size() == 1) {
      released.last_error = failures.front();
    } else {
      std::string joined;
      for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
      released.last_error = std::to_string(failures.size()) + " item(s) failed to start: " + joined;
    }
    released.next_due_at = backoff_instant(trigger, released.consecutive_failures, now);
    return released;
  }
  released.last_fired_at = now;
  released.consecutive_failures = 0;
  released.last_error.reset();
  if (fired->cursor) released.cursor = fired->cursor;
  if (fired->op_cursor) released.op_cursor = fired->op_cursor;
  for (const auto& key : fired->correlations) released.partials.erase(key);
  prune_partials(released, trigger.window_ms, now);
  if (trigger.kind == core::TriggerKind::Once) {
    auto still = core::schedule::next_due_after(trigger, now);
    released.exhausted = !(still && still->has_value());
  }
  if (fired->more) {
    released.next_due_at = now;
    return released;
  }
  // A trigger that catches up on every missed occurrence advances from the
  // instant it was due, one occurrence per pass; the others skip ahead from
  // now.
  const bool from_due = trigger.catchup == core::TriggerCatchup::All && claimed.next_due_at;
  auto next = core::schedule::advance_after_firing(trigger, from_due ? *claimed.next_due_at : now, now);
  if (!next) {
    pass.report.errors.push_back(next.error().to_string());
    return std::nullopt;
  }
  released.next_due_at = *next;
  return released;
}

// The release compares with the text read after the claim: a miss means
// the lease ran out and another evaluator took the trigger over, which is
// journaled. A firing is journaled by its release, in the same write: a
// journal entry written after it would be lost to a crash between the two
// for good, the firing being done. True when the release held.
bool release_claim(Pass& pass, const std::string& address, const core::Trigger& trigger, const Chain& chain,
                   const Claim& claimed, const store::TriggerState& released,
                   const TriggerResult<FireOutcome>& fired) {
  TriggerResult<bool> released_ok = false;
  if (fired) {
    released_ok =
        pass.evaluator.release_journaled(address, trigger, chain.back(), claimed.text, released, *fired, pass.now);
  } else if (auto put = pass.evaluator.facade().with_store(
                 [&](store::Kelno& s) { return store::put_trigger_state(s, chain.back(), claimed.text, released); })) {
    released_ok = *put;
  } else {
    released_ok = std::unexpected(store_error(put.error()));
  }
  if (!released_ok) {
    pass.report.errors.push_back(released_ok.error().to_string());
    return false;
  }
  if (!*released_ok) {
    auto journaled = pass.evaluator.journal(address, trigger, FireOutcome{}, std::string("claim lost"), pass.now);
    pass.report.errors.push_back(journaled ? claim_lost(address).to_string() : journaled.error().to_string());
    return false;
  }
  return true;
}

// A firing's items recorded into the composites that name the trigger,
// before its release: a release moves the trigger on, so a recording after
// it that a crash stopped would be lost to the composites for good, where a
// claim that lapses first is carried on by a later pass, which records
// again (a recording is keyed, so twice is once). False when it failed: the
// firing is then not released.
bool feed_composites(Pass& pass, const Chain& chain, const TriggerResult<FireOutcome>& fired) {
  if (!fired || fired->payloads.empty()) return true;
  if (auto recorded = pass.evaluator.record_for_composites(chain, fired->payloads, pass.now, pass.cache); !recorded) {
    pass.report.errors.push_back(recorded.error().to_string());
    return false;
  }
  return true;
}

// A firing that was released (and so journaled): counted.
void count_firing(Pass& pass, const std::string& address, const core::Trigger& trigger, const FireOutcome& fired) {
  EvalReport& report = pass.report;
  ++report.claimed;
  report.items += fired.items;
  report.runs_started += fired.runs_started;
  report.ingested += fired.ingested;
  report.duplicates += fired.duplicates;
  report.unidentifiable += fired.unidentifiable;
  for (const auto& failure : fired.failures) report.errors.push_back(address + ": " + failure);
  if (!fired.failures.empty()) report.cursor_held.push_back(address);
  if (fired.more) report.draining.push_back(address);
  if (fired.seeded && trigger.kind == core::TriggerKind::Polling && !fired.cursor)
    report.errors.push_back(address + ": the connector returned no cursor, so this trigger stays in seeding and fires nothing");
}

// One declaration through the whole sequence of the file's top comment. An
// error return ends the pass; everything else is counted in the report.
TriggerResult<void> evaluate(Pass& pass, const Declaration& declaration, const core::schedule::PredicateReader& reader) {
  const std::string& address = declaration.first;
  const core::Trigger& trigger = declaration.second;
  const std::string prefix = short_text(address, 12);
  if (pass.options.only && *pass.options.only != address) return {};
  if (!trigger.enabled) {
    ++pass.report.skipped_not_due;
    return {};
  }
  if (auto checked = core::schedule::validate(trigger, reader); !checked) {
    ++pass.report.unusable;
    pass.report.errors.push_back(prefix + ": " + checked.error().to_string());
    return {};
  }
  KELNO_TRY(const Chain chain, pass.evaluator.resolve_chain(address, pass.cache));
  if (skipped_at_start(pass, trigger, chain)) return {};
  // A dry run must not change what the next pass does: no adoption.
  KELNO_TRY(const ResolvedState resolved, pass.evaluator.resolve_state(chain, !pass.options.dry_run));
  if (resolved.state.paused) {
    ++pass.report.skipped_paused;
    return {};
  }
  KELNO_TRY(const bool waits, record_first_due(pass, trigger, chain, resolved, prefix));
  if (waits || !ready_to_claim(pass, trigger, resolved.state, prefix)) return {};
  const std::optional<Claim> claimed = claim(pass, chain, resolved);
  if (!claimed) return {};
  auto fired = pass.evaluator.collect_and_start(address, chain, trigger, claimed->state, pass.now, pass.options,
                                                claimed->carries_on);
  if (!feed_composites(pass, chain, fired)) return {};
  const std::optional<store::TriggerState> released = released_state(pass, trigger, claimed->state, fired);
  if (!released || !release_claim(pass, address, trigger, chain, *claimed, *released, fired)) return {};
  if (!fired) {
    pass.report.errors.push_back(fired.error().to_string());
    return {};
  }
  count_firing(pass, address, trigger, *fired);
  return {};
}

}  // namespace

std::int64_t backoff_instant(const core::Trigger& trigger, std::uint32_t failures, std::int64_t now) {
  const std::uint32_t n = std::max<std::uint32_t>(failures, 1);
  std::int64_t delay = 30'000LL << (std::min<std::uint32_t>(n, 8) - 1);
  delay = std::min<std::int64_t>(delay, 3'600'000);
  if (trigger.interval_secs) delay = std::max<std::int64_t>(delay, static_cast<std::int64_t>(*trigger.interval_secs) * 1000);
  return saturating_add(now, delay);
}

TriggerResult<EvalReport> Evaluator::run(const EvalOptions& options) const {
  KELNO_TRY(const std::int64_t now, clock_->now_ms());
  Pass pass{*this, options, now, saturating_add(now, static_cast<std::int64_t>(options.lease.count())), {}, {}, {}};
  KELNO_TRY(auto declarations, this->declarations());
  // A selection that names no trigger would evaluate nothing and report
  // zeros, indistinguishable from a pass with nothing due.
  if (options.only && std::ranges::none_of(declarations, [&](const Declaration& d) { return d.first == *options.only; }))
    return std::unexpected(TriggerError::malformed("no trigger has the address '" + *options.only +
                                                   "' (only takes a trigger's whole address, not a prefix)"));
  const std::vector<const Declaration*> order = pass_order(declarations);
  pass.rows_at_start = scan_rows_at_start(*facade_);
  const auto reader = cal::make_condition_predicate_reader();
  for (const Declaration* declaration : order) KELNO_TRY_VOID(evaluate(pass, *declaration, reader));
  return std::move(pass.report);
}

}  // namespace kelno::trigger
