/*
 * Turns the findings of single rehearsals into totals, verdicts and JSON. Each run gets its
 * outcome labels and verdict first; add_run then folds it into the report's counters, and finish
 * derives the closing figures, so it must come after the last run. The JSON functions read the
 * finished structures without changing them and leave out optional parts that were not set. The
 * outcome and verdict strings are shared vocabulary: verdict_of and add_run compare against the
 * literals that outcome_label and verdict_of produce, so a changed spelling must be changed in all
 * of them.
 */
#include "run/shadow/report.hpp"

#include <algorithm>
#include <variant>

#include "core/json/json_writer.hpp"

namespace kelno::run::shadow {
namespace {

core::OrderedJson texts(const std::vector<std::string>& list) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// Sorting comes first because std::unique drops only neighbouring duplicates.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Escapes a key for use in a JSON Pointer path, where "/" separates tokens: "a/b~c" becomes
// "a~1b~0c". Working character by character keeps the "~" of an inserted "~1" from being escaped
// again.
std::string escape_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

}  // namespace

void ShadowSpend::add(const ShadowSpend& other) {
  input_tokens += other.input_tokens;
  output_tokens += other.output_tokens;
  usd_micros += other.usd_micros;
}

// Callable only on an rvalue, since it moves its own lists into the result; the object it was
// called on should not be read afterwards unless it is assigned again.
KeyPaths KeyPaths::sorted() && {
  sort_unique(changed);
  sort_unique(added);
  sort_unique(removed);
  return std::move(*this);
}

// Each run lands in exactly one of the four verdict counters, so together they add up to
// total_runs; a verdict other than the three named ones counts as out of support. The run is moved
// into the list last because the lines before still read it.
void ShadowPlanReport::add_run(ShadowPlanRun run) {
  // Summed only when both sides hold a count, so a report made without re-execution keeps the
  // field unset and not 0.
  if (sandbox_executions && run.sandbox_executions) *sandbox_executions += *run.sandbox_executions;
  total_runs += 1;
  if (run.verdict == "same")
    same += 1;
  else if (run.verdict == "better")
    better += 1;
  else if (run.verdict == "worse")
    worse += 1;
  else
    out_of_support += 1;
  if (run.incumbent_outcome == "completed") incumbent_completed += 1;
  if (run.candidate_outcome == "completed") candidate_completed += 1;
  incumbent_spent.add(run.incumbent_spent);
  candidate_spent.add(run.candidate_spent);
  runs.push_back(std::move(run));
}

void ShadowPlanReport::finish() {
  // Needs at least one run that was in support. Three runs with one out of support and none worse
  // give true and a fraction of about 0.33; no runs at all, or only unsupported ones, give false.
  no_worse = total_runs != out_of_support && worse == 0;
  out_of_support_fraction =
      total_runs == 0 ? 0.0 : static_cast<double>(out_of_support) / static_cast<double>(total_runs);
}

core::OrderedJson spend_to_json(const ShadowSpend& spend) {
  core::OrderedJson out = core::OrderedJson::object();
  out["input_tokens"] = spend.input_tokens;
  out["output_tokens"] = spend.output_tokens;
  out["usd_micros"] = spend.usd_micros;
  return out;
}

core::OrderedJson shadow_plan_run_to_json(const ShadowPlanRun& run) {
  core::OrderedJson out = core::OrderedJson::object();
  out["run_id"] = run.run_id;
  out["incumbent_outcome"] = run.incumbent_outcome;
  out["candidate_outcome"] = run.candidate_outcome;
  out["supersteps"] = run.supersteps;
  out["effects_replayed"] = run.effects_replayed;
  out["out_of_support"] = texts(run.out_of_support);
  out["incumbent_spent"] = spend_to_json(run.incumbent_spent);
  out["candidate_spent"] = spend_to_json(run.candidate_spent);
  // Tests whether the identity check applied, not whether it passed, so a failed check still
  // appears with consistent set to false.
  if (run.consistent) {
    core::OrderedJson identity = core::OrderedJson::object();
    identity["checkpoints_compared"] = run.checkpoints_compared;
    identity["consistent"] = *run.consistent;
    out["identity"] = std::move(identity);
  }
  out["verdict"] = run.verdict;
  if (run.note) out["note"] = *run.note;
  if (run.reexecuted) out["reexecuted"] = texts(*run.reexecuted);
  // An empty list is still written when re-execution was on, which tells "nothing was declined"
  // apart from "not asked for", where the key is absent.
  if (run.not_reexecuted) {
    core::OrderedJson list = core::OrderedJson::array();
    for (const NotReexecuted& n : *run.not_reexecuted) {
      core::OrderedJson entry = core::OrderedJson::object();
      entry["node"] = n.node;
      entry["why"] = n.why;
      list.push_back(std::move(entry));
    }
    out["not_reexecuted"] = std::move(list);
  }
  if (run.sandbox_executions) out["sandbox_executions"] = *run.sandbox_executions;
  if (run.changed_keys) out["changed_keys"] = texts(*run.changed_keys);
  if (run.added_keys) out["added_keys"] = texts(*run.added_keys);
  if (run.removed_keys) out["removed_keys"] = texts(*run.removed_keys);
  return out;
}

core::OrderedJson shadow_plan_report_to_json(const ShadowPlanReport& report) {
  core::OrderedJson out = core::OrderedJson::object();
  out["candidate_plan"] = report.candidate_plan;
  out["candidate_is_draft"] = report.candidate_is_draft;
  core::OrderedJson runs = core::OrderedJson::array();
  for (const ShadowPlanRun& run : report.runs) runs.push_back(shadow_plan_run_to_json(run));
  out["runs"] = std::move(runs);
  core::OrderedJson totals = core::OrderedJson::object();
  totals["runs"] = report.total_runs;
  totals["same"] = report.same;
  totals["better"] = report.better;
  totals["worse"] = report.worse;
  totals["out_of_support"] = report.out_of_support;
  totals["incumbent_completed"] = report.incumbent_completed;
  totals["candidate_completed"] = report.candidate_completed;
  totals["incumbent_spent"] = spend_to_json(report.incumbent_spent);
  totals["candidate_spent"] = spend_to_json(report.candidate_spent);
  out["totals"] = std::move(totals);
  out["no_worse"] = report.no_worse;
  out["out_of_support_fraction"] = report.out_of_support_fraction;
  out["effect_dispatches"] = report.effect_dispatches;
  out["writes"] = report.writes;
  // Present only for a rehearsal with re-execution, like the sandbox count below; the other keys
  // are written whatever the report holds.
  if (report.reexecute) out["reexecute"] = *report.reexecute;
  if (report.sandbox_executions) out["sandbox_executions"] = *report.sandbox_executions;
  return out;
}

std::string shadow_plan_report_text(const ShadowPlanReport& report) {
  return core::write_ordered(shadow_plan_report_to_json(report));
}

// No outcome means the run has not finished. std::visit needs an overload for each alternative, so
// a new kind of outcome does not compile until it is given a label here.
std::string outcome_label(const std::optional<run_core::RunOutcome>& outcome) {
  if (!outcome) return "open";
  struct V {
    std::string operator()(const run_core::RunOutcome::Completed&) const { return "completed"; }
    std::string operator()(const run_core::RunOutcome::Stalled&) const { return "stalled"; }
    std::string operator()(const run_core::RunOutcome::Failed&) const { return "failed"; }
    std::string operator()(const run_core::RunOutcome::Canceled&) const { return "canceled"; }
    std::string operator()(const run_core::RunOutcome::BudgetExhausted&) const { return "budget_exhausted"; }
  };
  return std::visit(V{}, outcome->value);
}

// Attempt 1, sequence 2 of a tool effect on node "fetch" under task path "sub" reads
// "sub:fetch@1#2/tool"; with an empty path the "sub:" is dropped. A kind other than Llm is
// labelled as a tool.
std::string key_label(const run_core::JournalKey& key) {
  std::string out = key.task_path.empty() ? std::string() : key.task_path + ":";
  out += key.node;
  out += "@" + std::to_string(key.attempt);
  out += "#" + std::to_string(key.effect_seq);
  out += key.kind == run_core::EffectKind::Llm ? "/llm" : "/tool";
  return out;
}

// Comparing {"a":1,"b":2} with {"a":3,"c":4} gives changed "/a", removed "/b" and added "/c". Only
// pairs of objects are descended into: arrays are compared whole, and a key found on one side
// gives a single path however much lies under it. Results are appended to out, so the recursion
// shares one set of lists.
void diff_key_paths(const core::Json& incumbent, const core::Json& candidate, std::string_view prefix,
                    KeyPaths& out) {
  if (incumbent.is_object() && candidate.is_object()) {
    // Json objects iterate their keys in byte order.
    for (const auto& [key, value] : incumbent.items()) {
      const std::string child = std::string(prefix) + "/" + escape_pointer_token(key);
      if (auto it = candidate.find(key); it != candidate.end())
        diff_key_paths(value, *it, child, out);
      else
        out.removed.push_back(child);
    }
    for (const auto& [key, value] : candidate.items())
      if (!incumbent.contains(key)) out.added.push_back(std::string(prefix) + "/" + escape_pointer_token(key));
    return;
  }
  // At the root the prefix is empty, so a difference there is reported as "/".
  if (incumbent != candidate) out.changed.push_back(prefix.empty() ? std::string("/") : std::string(prefix));
}

// Only completion counts: "failed" against "canceled" is "same", "open" against "completed" is
// "better", and the reverse is "worse". Support is tested first because a replay that was cut
// short says nothing about the candidate's outcome.
std::string verdict_of(std::string_view incumbent, std::string_view candidate, bool out_of_support) {
  if (out_of_support) return "out_of_support";
  const bool i = incumbent == "completed";
  const bool c = candidate == "completed";
  if (i == c) return "same";
  return c ? "better" : "worse";
}

}  // namespace kelno::run::shadow
