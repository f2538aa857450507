#pragma once
// What a rehearsal reports: one ShadowPlanRun per replayed run, folded into
// a ShadowPlanReport for the candidate plan. Both are written with a fixed
// member order, optional members left out when absent:
//
//   run:    run_id, incumbent_outcome, candidate_outcome, supersteps,
//           effects_replayed, out_of_support, incumbent_spent,
//           candidate_spent, identity {checkpoints_compared, consistent}?,
//           verdict, note?, reexecuted?, not_reexecuted? [{node, why}],
//           sandbox_executions?, changed_keys?, added_keys?, removed_keys?
//   report: candidate_plan, candidate_is_draft, runs, totals {runs, same,
//           better, worse, out_of_support, incumbent_completed,
//           candidate_completed, incumbent_spent, candidate_spent},
//           no_worse, out_of_support_fraction (a float), effect_dispatches,
//           writes, reexecute?, sandbox_executions?
//   spend:  {input_tokens, output_tokens, usd_micros}
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_value.hpp"
#include "run_core/journal_key.hpp"
#include "run_core/outcome.hpp"

namespace kelno::run::shadow {

struct ShadowSpend {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t usd_micros = 0;

  void add(const ShadowSpend& other);  // wrapping sums
  friend bool operator==(const ShadowSpend&, const ShadowSpend&) = default;
};

struct NotReexecuted {
  std::string node;
  std::string why;
  friend bool operator==(const NotReexecuted&, const NotReexecuted&) = default;
};

// JSON Pointers into a run's final context.
struct KeyPaths {
  std::vector<std::string> changed;
  std::vector<std::string> added;
  std::vector<std::string> removed;

  // Each list sorted by bytes, adjacent duplicates removed.
  KeyPaths sorted() &&;
  friend bool operator==(const KeyPaths&, const KeyPaths&) = default;
};

struct ShadowPlanRun {
  std::string run_id;
  std::string incumbent_outcome;
  std::string candidate_outcome;
  std::uint64_t supersteps = 0;
  std::uint64_t effects_replayed = 0;
  std::vector<std::string> out_of_support;
  ShadowSpend incumbent_spent;
  ShadowSpend candidate_spent;
  std::uint64_t checkpoints_compared = 0;
  std::optional<bool> consistent;  // only under the run's own plan
  std::string verdict;
  std::optional<std::string> note;
  std::optional<std::vector<std::string>> reexecuted;
  std::optional<std::vector<NotReexecuted>> not_reexecuted;
  std::optional<std::uint64_t> sandbox_executions;
  std::optional<std::vector<std::string>> changed_keys;
  std::optional<std::vector<std::string>> added_keys;
  std::optional<std::vector<std::string>> removed_keys;
};

struct ShadowPlanReport {
  std::string candidate_plan;
  bool candidate_is_draft = false;
  std::vector<ShadowPlanRun> runs;
  std::uint64_t total_runs = 0;
  std::uint64_t same = 0;
  std::uint64_t better = 0;
  std::uint64_t worse = 0;
  std::uint64_t out_of_support = 0;
  std::uint64_t incumbent_completed = 0;
  std::uint64_t candidate_completed = 0;
  ShadowSpend incumbent_spent;
  ShadowSpend candidate_spent;
  bool no_worse = false;
  double out_of_support_fraction = 0.0;
  std::uint64_t effect_dispatches = 0;
  std::uint64_t writes = 0;
  std::optional<std::string> reexecute;
  std::optional<std::uint64_t> sandbox_executions;

  // Folds one replayed run into the totals and appends it.
  void add_run(ShadowPlanRun run);
  // Sets no_worse and out_of_support_fraction from the totals.
  void finish();
};

core::OrderedJson spend_to_json(const ShadowSpend& spend);
core::OrderedJson shadow_plan_run_to_json(const ShadowPlanRun& run);
core::OrderedJson shadow_plan_report_to_json(const ShadowPlanReport& report);
std::string shadow_plan_report_text(const ShadowPlanReport& report);

// "open" without an outcome, else "completed", "stalled", "failed",
// "canceled" or "budget_exhausted".
std::string outcome_label(const std::optional<run_core::RunOutcome>& outcome);
// "[task_path:]node@attempt#effect_seq/kind", e.g. fetch@1#0/tool.
std::string key_label(const run_core::JournalKey& key);
// Appends the differences below `prefix`: objects member by member (keys
// escaped as in a JSON Pointer), anything else compared whole.
void diff_key_paths(const core::Json& incumbent, const core::Json& candidate, std::string_view prefix,
                    KeyPaths& out);

// The verdict of a run from its two outcome labels: only "completed" counts.
std::string verdict_of(std::string_view incumbent, std::string_view candidate, bool out_of_support);

}  // namespace kelno::run::shadow
