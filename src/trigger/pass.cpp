// One evaluation pass. Per declaration:
//   skip (only / disabled) → authoring check → chain and state → paused →
//   first due instant → due check → lease check → [dry run stops here] →
//   claim (compare-and-set, fence + 1) → fire → release (compare-and-set
//   against the text read right after the claim) → journal → composites.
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
  const std::int64_t lease_end = saturating_add(now, static_cast<std::int64_t>(options.lease.count()));
  ChainCache cache;
  KELNO_TRY(auto declarations, this->declarations());

  std::vector<const Declaration*> order;
  order.reserve(declarations.size());
  for (const auto& d : declarations)
    if (d.second.kind != core::TriggerKind::Composite) order.push_back(&d);
  for (const auto& d : declarations)
    if (d.second.kind == core::TriggerKind::Composite) order.push_back(&d);

  // Every state row as the pass begins, read in one scan. It only lets the
  // pass skip a trigger that this very state shows is paused or not yet due
  // (what the per-trigger read would decide on the same row); anything that
  // may lead to a write reads the row afresh. Composites never take the
  // shortcut: the pass itself records member firings into their rows.
  std::unordered_map<std::string, std::string> rows_at_start;
  if (auto scanned = facade_->with_store([](store::Kelno& s) { return s.meta_scan("trg:"); }))
    for (auto& [key, text] : *scanned) rows_at_start.emplace(std::move(key), std::move(text));

  const auto reader = cal::make_condition_predicate_reader();
  EvalReport report;
  for (const Declaration* declaration : order) {
    const std::string& address = declaration->first;
    const core::Trigger& trigger = declaration->second;
    const std::string prefix = short_text(address, 12);
    if (options.only && *options.only != address) continue;
    if (!trigger.enabled) {
      ++report.skipped_not_due;
      continue;
    }
    if (auto checked = core::schedule::validate(trigger, reader); !checked) {
      ++report.unusable;
      report.errors.push_back(prefix + ": " + checked.error().to_string());
      continue;
    }
    KELNO_TRY(const Chain chain, resolve_chain(address, cache));
    if (trigger.kind != core::TriggerKind::Composite) {
      if (auto it = rows_at_start.find(chain.back()); it != rows_at_start.end()) {
        if (auto early = store::parse_trigger_state(it->second)) {
          if (early->paused) {
            ++report.skipped_paused;
            continue;
          }
          if (early->exhausted || (early->next_due_at && *early->next_due_at > now)) {
            ++report.skipped_not_due;
            continue;
          }
        }
      }
    }
    // A dry run must not change what the next pass does: no adoption.
    KELNO_TRY(ResolvedState resolved, resolve_state(chain, !options.dry_run));
    store::TriggerState& state = resolved.state;
    if (state.paused) {
      ++report.skipped_paused;
      continue;
    }

    // A schedule error concerns this trigger alone: report it and go on.
    auto schedule_failed = [&](const TriggerError& error) { report.errors.push_back(prefix + ": " + error.to_string()); };

    // First due instant of a schedule or once trigger seen for the first time.
    if (!state.next_due_at && !state.exhausted) {
      std::optional<std::int64_t> first;
      if (trigger.kind == core::TriggerKind::Schedule) {
        auto next = core::schedule::next_due_after(trigger, now);
        if (!next) {
          schedule_failed(next.error());
          continue;
        }
        first = *next;
      } else if (trigger.kind == core::TriggerKind::Once && trigger.at_ms && *trigger.at_ms > now) {
        first = *trigger.at_ms;
      }
      if (first) {
        if (!options.dry_run) {
          store::TriggerState recorded = state;
          recorded.next_due_at = *first;
          auto put = facade_->with_store(
              [&](store::Kelno& s) { return store::put_trigger_state(s, chain.back(), resolved.text, recorded); });
          if (!put) return std::unexpected(store_error(put.error()));
        }
        ++report.skipped_not_due;
        continue;
      }
    }

    // Due check.
    bool due = false;
    if (state.exhausted) {
      due = false;
    } else if (state.next_due_at) {
      due = *state.next_due_at <= now;
    } else if (trigger.kind == core::TriggerKind::Schedule) {
      auto next = core::schedule::next_due_after(trigger, now);
      if (!next) {
        schedule_failed(next.error());
        continue;
      }
      due = !next->has_value();
    } else if (trigger.kind == core::TriggerKind::Once) {
      due = !(trigger.at_ms && *trigger.at_ms > now);
    } else {
      due = true;
    }
    if (!due) {
      ++report.skipped_not_due;
      continue;
    }
    if (state.lease_until && *state.lease_until > now) {
      ++report.skipped_locked;
      continue;
    }
    if (options.dry_run) {
      ++report.claimed;
      continue;
    }

    // Claim.
    store::TriggerState claimed = state;
    claimed.fence += 1;
    claimed.claimed_by = options.holder;
    claimed.lease_until = lease_end;
    auto applied = facade_->with_store(
        [&](store::Kelno& s) { return store::put_trigger_state(s, chain.back(), resolved.text, claimed); });
    if (!applied) {
      report.errors.push_back(store_error(applied.error()).to_string());
      continue;
    }
    if (!*applied) {
      ++report.skipped_locked;
      continue;
    }
    auto reread = facade_->with_store([&](store::Kelno& s) { return store::trigger_state(s, chain.back()); });
    if (!reread || !*reread) {
      // The claim lapses at its lease end.
      report.errors.push_back(reread ? store_error("claimed trigger state for " + chain.back() + " vanished").to_string()
                                     : store_error(reread.error()).to_string());
      continue;
    }
    const std::string claim_text = (*reread)->second;

    // Fire.
    auto fired = collect_and_start(address, chain, trigger, claimed, now, options);

    // Release.
    store::TriggerState released = claimed;
    released.claimed_by.reset();
    released.lease_until.reset();
    if (!fired) {
      released.consecutive_failures =
          claimed.consecutive_failures == std::numeric_limits<std::uint32_t>::max() ? claimed.consecutive_failures
                                                                                   : claimed.consecutive_failures + 1;
      released.last_error = fired.error().to_string();
      released.next_due_at = backoff_instant(trigger, released.consecutive_failures, now);
    } else if (!fired->failures.empty()) {
      const auto& failures = fired->failures;
      released.last_fired_at = now;
      released.consecutive_failures =
          claimed.consecutive_failures == std::numeric_limits<std::uint32_t>::max() ? claimed.consecutive_failures
                                                                                   : claimed.consecutive_failures + 1;
      if (failures.size() == 1) {
        released.last_error = failures.front();
      } else {
        std::string joined;
        for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "; " : "") + failures[i];
        released.last_error = std::to_string(failures.size()) + " item(s) failed to start: " + joined;
      }
      released.next_due_at = backoff_instant(trigger, released.consecutive_failures, now);
    } else {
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
      } else {
        // A trigger that catches up on every missed occurrence advances from
        // the instant it was due, one occurrence per pass; the others skip
        // ahead from now.
        const bool from_due = trigger.catchup == core::TriggerCatchup::All && claimed.next_due_at;
        auto next = core::schedule::advance_after_firing(trigger, from_due ? *claimed.next_due_at : now, now);
        if (!next) {
          report.errors.push_back(next.error().to_string());
          continue;
        }
        released.next_due_at = *next;
      }
    }
    auto released_ok = facade_->with_store(
        [&](store::Kelno& s) { return store::put_trigger_state(s, chain.back(), claim_text, released); });
    if (!released_ok) {
      report.errors.push_back(store_error(released_ok.error()).to_string());
      continue;
    }
    if (!*released_ok) {
      auto journaled = journal(address, trigger, FireOutcome{}, std::string("claim lost"), now);
      report.errors.push_back(journaled ? claim_lost(address).to_string() : journaled.error().to_string());
      continue;
    }
    if (!fired) {
      report.errors.push_back(fired.error().to_string());
      continue;
    }
    if (auto journaled = journal(address, trigger, *fired, std::nullopt, now); !journaled) {
      report.errors.push_back(journaled.error().to_string());
      continue;
    }
    if (!fired->payloads.empty())
      if (auto recorded = record_for_composites(chain, fired->payloads, now, cache); !recorded)
        report.errors.push_back(recorded.error().to_string());
    ++report.claimed;
    report.items += fired->items;
    report.runs_started += fired->runs_started;
    report.ingested += fired->ingested;
    report.duplicates += fired->duplicates;
    report.unidentifiable += fired->unidentifiable;
    for (const auto& failure : fired->failures) report.errors.push_back(address + ": " + failure);
    if (!fired->failures.empty()) report.cursor_held.push_back(address);
    if (fired->more) report.draining.push_back(address);
    if (fired->seeded && trigger.kind == core::TriggerKind::Polling && !fired->cursor)
      report.errors.push_back(address +
                              ": the connector returned no cursor, so this trigger stays in seeding and fires nothing");
  }
  return report;
}

}  // namespace kelno::trigger
