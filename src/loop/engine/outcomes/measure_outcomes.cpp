// Outcome measurement of applied recommendations.
#include "loop/engine/outcomes/measure_outcomes.hpp"

#include <limits>
#include <set>

#include "core/result.hpp"
#include "core/text/trim.hpp"
#include "loop/analyzer/analyzer_text.hpp"
#include "loop/analyzers/tool_failure.hpp"
#include "loop/engine/gates.hpp"
#include "loop/eval/eval_runs.hpp"

namespace kelno::loop {
namespace {

// Absolute slack for the value and cost comparisons, so that a rounding error in the last digits
// is not taken for a regression or a breach.
constexpr double kEpsilon = 1e-9;

struct EvalsetMetric {
  std::string address;
  std::string field;
};

// "evalset:<address>:<field>" with a colon-free address and a field.
std::optional<EvalsetMetric> evalset_metric(std::string_view name) {
  constexpr std::string_view kPrefix = "evalset:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = name.substr(kPrefix.size());
  // Splitting at the last colon leaves any extra colon in the address, where the check below
  // refuses it: "evalset:ab:total" gives "ab" and "total", while "evalset:a:b:total" and
  // "evalset:ab" give nothing.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = rest.substr(0, colon);
  const std::string_view field = rest.substr(colon + 1);
  if (address.empty() || address.find(':') != std::string_view::npos || field.empty()) return std::nullopt;
  return EvalsetMetric{std::string(address), std::string(field)};
}

// The policy's settings for this metric, or null when it names another evalset or is no evalset
// metric; the callers then use their defaults. The pointer refers into `policy` and must not
// outlive it.
const OutcomeEvalset* matched(const Policy& policy, const MetricSnapshot& metric) {
  if (!policy.outcome_evalset) return nullptr;
  const auto parsed = evalset_metric(metric.metric);
  if (!parsed || parsed->address != policy.outcome_evalset->hash) return nullptr;
  return &*policy.outcome_evalset;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // The comparison subtracts instead of adding, so the test itself cannot wrap.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Shared by both recurrence metrics so that they leave out derived sources alike. Without `since`
// the query has no lower time bound.
GrainQuery derived_skipped(std::optional<std::int64_t> since) {
  GrainQuery q;
  q.since_ms = since;
  q.skip_derived_sources = true;
  return q;
}

// One checkpoint to measure. It holds copies, so the work list does not depend on the loop state
// that measure_due changes while the list is walked.
struct Due {
  std::string hash;
  AppliedRecord applied;
  Checkpoint checkpoint;
};

}  // namespace

std::optional<CostBound> cost_bound_for(const Policy& policy, const MetricSnapshot& metric) {
  const OutcomeEvalset* set = matched(policy, metric);
  // No bound, whether the evalset does not match or sets no cost, means that cost is not read at
  // all for this metric.
  return set != nullptr ? set->cost : std::nullopt;
}

BaselineKind baseline_kind_for(const Policy& policy, const MetricSnapshot& metric) {
  const OutcomeEvalset* set = matched(policy, metric);
  return set != nullptr ? set->baseline : BaselineKind::NewestBeforeApply;
}

// How far the metric may worsen before it counts as regressed, in the metric's own unit. A count
// in the policy is used as it is and wins over points; points are percentage points and may need
// scaling to cases.
double tolerance_for(const Policy& policy, const MetricSnapshot& metric, const BaselineRead& baseline) {
  const OutcomeEvalset* set = matched(policy, metric);
  if (set == nullptr || !set->min_effect) return 0.0;
  if (set->min_effect->count) return *set->min_effect->count;
  if (!set->min_effect->points) return 0.0;
  double t = *set->min_effect->points / 100.0;
  // The dereference relies on matched(), which returns a set only for a name that parses.
  const auto field = evalset_metric(metric.metric)->field;
  if (field == "total" || field == "passed" || field == "failed") {
    // Points are a share, while these fields count cases, so the share is multiplied by the size
    // of the baseline run: 5 points of 40 cases allow a change of 2, and for any other field 0.05.
    // With a snapshot baseline there is no run, and the metric's own `n` serves as the size.
    const std::uint64_t cases = baseline.run_id && baseline.cases ? *baseline.cases : metric.n;
    t *= static_cast<double>(cases);
  }
  return t;
}

// An empty optional means that the metric cannot be measured now, which is different from an
// error: measure_due then leaves the checkpoint open, whereas an error ends the whole measurement.
LoopResult<std::optional<MetricRead>> measure_metric(const SubstrateRead& substrate, const AppliedRecord& applied,
                                                     const MetricSnapshot& metric) {
  using Out = std::optional<MetricRead>;
  if (metric.metric == "tool_error_recurrence") {
    if (!metric.subject) return Out();
    // Only tool grains from the apply onward are read, so failures that led to the recommendation
    // do not count against it.
    auto tools = substrate.grains_of_type("tool", std::nullopt, derived_skipped(applied.applied_at_ms));
    if (!tools) return std::unexpected(std::move(tools).error());
    std::uint64_t count = 0;
    for (const auto& g : *tools) {
      const auto name = g.tool_name();
      const auto it = g.fields.find("is_error");
      if (!name || *name != *metric.subject || it == g.fields.end() || !it->is_boolean() || !it->get<bool>()) continue;
      // With a relation, only errors of that one signature count. The metric's side is compared as
      // stored, so it must already be normalized. A grain without content is compared as empty
      // text.
      if (metric.relation && normalize_signature(g.tool_content().value_or("")) != *metric.relation) continue;
      ++count;
    }
    // No matching error is a real reading of 0, not an unmeasurable metric.
    return Out(MetricRead{static_cast<double>(count), std::nullopt});
  }
  if (metric.metric == "contradiction_recurrence") {
    if (!metric.subject || !metric.relation) return Out();
    // There is no time bound here: a contradiction may lie between a new fact and one from before
    // the apply.
    auto facts = substrate.grains_of_type("fact", std::nullopt, derived_skipped(std::nullopt));
    if (!facts) return std::unexpected(std::move(facts).error());
    std::set<std::string> objects;
    for (const auto& g : *facts) {
      // Only the grain's texts are normalized in these comparisons; the metric's namespace,
      // subject and relation must already be in that form.
      if (metric.ns && normalize_text(g.ns) != *metric.ns) continue;
      const auto s = g.str_field("subject");
      const auto r = g.str_field("relation");
      if (!s || normalize_text(*s) != *metric.subject || !r || normalize_text(*r) != *metric.relation) continue;
      if (const auto o = g.str_field("object")) objects.insert(normalize_text(*o));
    }
    // One object is consistent and each further distinct one adds a contradiction: "paris" and
    // "lyon" give 1. The empty case is separate because size() - 1 would wrap.
    return Out(MetricRead{objects.empty() ? 0.0 : static_cast<double>(objects.size() - 1), std::nullopt});
  }
  const auto parsed = evalset_metric(metric.metric);
  if (!parsed) return Out();
  auto runs = eval::eval_runs(substrate, parsed->address, applied.applied_at_ms);
  if (!runs) return std::unexpected(std::move(runs).error());
  if (runs->empty()) return Out();
  // Only the newest run is asked. If it lacks the field, the metric stays unmeasured even when an
  // earlier run since the apply has a value.
  const auto value = eval::run_value(runs->back(), parsed->field);
  if (!value) return Out();
  return Out(MetricRead{*value, runs->back().run_id});
}

// Chooses the baseline among the runs before the apply that have a value for `field`; empty when
// there is none, and baseline_for then uses the snapshot.
LoopResult<std::optional<BaselineRead>> baseline_at_apply(const SubstrateRead& substrate, std::string_view evalset,
                                                          std::string_view field, std::int64_t applied_at_ms,
                                                          BaselineKind kind, bool higher_is_better,
                                                          const std::optional<std::string>& cost_field) {
  auto runs = eval::eval_runs(substrate, evalset, std::nullopt);
  if (!runs) return std::unexpected(std::move(runs).error());
  // The candidates point into `runs`, which must stay unchanged until the result has been filled
  // in.
  std::vector<std::pair<const eval::EvalRun*, double>> candidates;
  for (const auto& run : *runs) {
    // A run stamped with the very millisecond of the apply is not counted as coming before it.
    if (run.created_at_ms >= applied_at_ms) continue;
    if (const auto v = eval::run_value(run, field)) candidates.emplace_back(&run, *v);
  }
  if (candidates.empty()) return std::optional<BaselineRead>();
  auto best = candidates.front();
  for (const auto& c : candidates) {
    // Only a strictly better value replaces: ties keep the earliest run, and
    // NaN never wins.
    if (higher_is_better ? c.second > best.second : c.second < best.second) best = c;
  }
  // For runs of 0.9 and then 0.8, higher being better, HighWater compares against 0.9 and the
  // other kind against 0.8. `best_before` is 0.9 in both cases, so the outcome still shows the
  // earlier peak.
  const auto& chosen = kind == BaselineKind::HighWater ? best : candidates.back();
  BaselineRead out;
  out.value = chosen.second;
  out.kind = kind == BaselineKind::HighWater ? "high_water" : "newest_before_apply";
  out.run_id = chosen.first->run_id;
  out.best_before = best.second;
  // tolerance_for turns percentage points into cases with this number.
  out.cases = saturating_sum(chosen.first->passed, chosen.first->failed);
  if (cost_field) out.cost = eval::run_value(*chosen.first, *cost_field);
  return std::optional<BaselineRead>(std::move(out));
}

namespace {

LoopResult<bool> checkpoint_due(const SubstrateRead& substrate, const AppliedRecord& applied, const Checkpoint& cp,
                                const std::optional<EvalsetMetric>& evalset, std::int64_t now_ms) {
  switch (cp.kind) {
    case Checkpoint::Kind::AfterMs: {
      // A clock before the apply, or a span past i64, is not yet due.
      std::int64_t elapsed = 0;
      return !__builtin_sub_overflow(now_ms, applied.applied_at_ms, &elapsed) && elapsed >= cp.amount;
    }
    case Checkpoint::Kind::AfterRuns: {
      // Runs can be counted only for an evalset metric; for other metrics this kind of checkpoint
      // never becomes due.
      if (!evalset) return false;
      // The bound is moved one millisecond past the apply so that a run at that instant is not
      // counted. At the top of the range the addition would overflow, so the bound stays where it
      // is.
      const std::int64_t since = applied.applied_at_ms == std::numeric_limits<std::int64_t>::max()
                                     ? applied.applied_at_ms
                                     : applied.applied_at_ms + 1;
      auto runs = eval::eval_runs(substrate, evalset->address, since);
      if (!runs) return std::unexpected(std::move(runs).error());
      return runs->size() >= static_cast<std::uint64_t>(cp.amount);
    }
    case Checkpoint::Kind::AfterGrains: {
      // Grains are counted from the op-log place kept at the apply when the log still holds it,
      // and otherwise by creation time.
      auto since = new_since(substrate, applied.applied_at_ms, applied.applied_at_op);
      if (!since) return std::unexpected(std::move(since).error());
      auto counts = count_new(substrate, *since);
      if (!counts) return std::unexpected(std::move(counts).error());
      return counts->grains >= static_cast<std::uint64_t>(cp.amount);
    }
  }
  return false;
}

// Everything due, decided before anything is measured, so that a measurement
// cannot make another checkpoint due within the same pass.
LoopResult<std::vector<Due>> collect_due(const SubstrateRead& substrate, const LoopPersisted& state,
                                         std::int64_t now_ms) {
  std::vector<Due> due;
  for (const auto& [hash, applied] : state.applied) {
    const auto status = state.status_index.find(hash);
    // A recommendation that has left the Applied status, for example by rollback, is no longer
    // measured. The check on the metric is also what allows measure_due to dereference it.
    if (status == state.status_index.end() || status->second != RecStatus::Applied || !applied.metric) continue;
    const auto measured_it = state.measured.find(hash);
    const std::vector<Checkpoint> measured =
        measured_it == state.measured.end() ? std::vector<Checkpoint>{} : measured_it->second;
    const auto evalset = evalset_metric(applied.metric->metric);
    for (const auto& cp : applied.metric->schedule()) {
      // Checkpoints recorded by earlier passes are skipped here; measure_due adds the entries that
      // this search finds.
      if (std::ranges::find(measured, cp) != measured.end()) continue;
      auto is_due = checkpoint_due(substrate, applied, cp, evalset, now_ms);
      if (!is_due) return std::unexpected(std::move(is_due).error());
      if (*is_due) due.push_back({hash, applied, cp});
    }
  }
  return due;
}

// The baseline from the evalset's runs before the apply, or the value kept
// when the recommendation was applied.
LoopResult<BaselineRead> baseline_for(const SubstrateRead& substrate, const Due& item, const MetricSnapshot& metric,
                                      const std::optional<EvalsetMetric>& evalset,
                                      const std::optional<CostBound>& bound, BaselineKind kind) {
  std::optional<BaselineRead> baseline;
  if (evalset) {
    const std::optional<std::string> cost_field = bound ? std::optional<std::string>(bound->field) : std::nullopt;
    auto read = baseline_at_apply(substrate, evalset->address, evalset->field, item.applied.applied_at_ms, kind,
                                  metric.higher_is_better, cost_field);
    if (!read) return std::unexpected(std::move(read).error());
    baseline = std::move(*read);
  }
  // Reached for a metric that is no evalset metric, and for an evalset without a usable run before
  // the apply. The snapshot has no run, no best value and no cost, so a cost bound checked against
  // it comes out as "not_measurable".
  if (!baseline)
    baseline = BaselineRead{metric.baseline, "snapshot", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  return std::move(*baseline);
}

struct CurrentRun {
  std::optional<std::string> run_id;
  std::optional<CostRead> cost;
};

// The newest evalset run since the apply and, under a cost bound, its cost
// against the baseline's.
LoopResult<CurrentRun> current_run(const SubstrateRead& substrate, const Due& item,
                                   const std::optional<EvalsetMetric>& evalset,
                                   const std::optional<CostBound>& bound, const BaselineRead& baseline) {
  CurrentRun out;
  // Metrics that do not come from an evalset have neither a run nor a cost, so they can never be
  // "held_costlier".
  if (!evalset) return out;
  auto runs = eval::eval_runs(substrate, evalset->address, item.applied.applied_at_ms);
  if (!runs) return std::unexpected(std::move(runs).error());
  if (runs->empty()) return out;
  out.run_id = runs->back().run_id;
  if (bound) {
    CostRead c;
    c.field = bound->field;
    c.max_increase_ratio = bound->max_increase_ratio;
    c.baseline = baseline.cost;
    c.current = eval::run_value(runs->back(), bound->field);
    // With a baseline cost of 2.0 and a ratio of 1.5 the limit is 3.0: a cost of 3.0 is within and
    // 3.1 is breached. If either cost is missing the status is "not_measurable", which does not
    // count as a breach.
    c.status = c.baseline && c.current
                   ? (*c.current > *c.baseline * bound->max_increase_ratio + kEpsilon ? "breached" : "within")
                   : "not_measurable";
    out.cost = std::move(c);
  }
  return out;
}

// The numbers are taken from the recorded result rather than computed again, so the outcome pass
// sees what the state holds.
OutcomeInput outcome_input(const Due& item, const MetricSnapshot& metric, const OutcomeResult& result) {
  OutcomeInput input;
  input.rec_hash = item.hash;
  input.target_ref = item.applied.target_ref;
  input.metric = metric.metric;
  input.baseline_kind = result.baseline_kind;
  input.baseline_run_id = result.baseline_run_id;
  input.current_run_id = result.current_run_id;
  input.baseline = result.baseline;
  input.current = result.current;
  input.tolerance = result.tolerance;
  input.best_before = result.best_before;
  input.higher_is_better = metric.higher_is_better;
  input.cost = result.cost;
  return input;
}

// Measures one due checkpoint and records its outcome in `state`; an input
// for the outcome pass when the metric regressed or the cost was breached.
LoopResult<std::optional<OutcomeInput>> measure_due(const SubstrateRead& substrate, LoopPersisted& state,
                                                    const Policy& policy, const Due& item, std::int64_t now_ms) {
  const MetricSnapshot& metric = *item.applied.metric;
  auto current = measure_metric(substrate, item.applied, metric);
  if (!current) return std::unexpected(std::move(current).error());
  // Returning before anything is recorded keeps the checkpoint out of `state.measured`, so
  // collect_due offers it again in a later pass.
  if (!*current) return std::optional<OutcomeInput>();
  const auto bound = cost_bound_for(policy, metric);
  const auto kind = baseline_kind_for(policy, metric);
  const auto evalset = evalset_metric(metric.metric);
  KELNO_TRY(const BaselineRead baseline, baseline_for(substrate, item, metric, evalset, bound, kind));

  const double t = tolerance_for(policy, metric, baseline);
  // A NaN, infinite or negative tolerance is compared as 0; otherwise a NaN would make every
  // comparison false and hide regressions. The result keeps the policy's figure `t` as computed.
  const double e = std::isfinite(t) && t > 0.0 ? t : 0.0;
  const double value = (*current)->value;
  // With a baseline of 0.90, an allowance of 0.05 and higher being better, 0.84 has regressed and
  // 0.86 has held. When lower is better the allowance lies above the baseline instead.
  const bool regressed = metric.higher_is_better ? value < baseline.value - e - kEpsilon
                                                 : value > baseline.value + e + kEpsilon;
  KELNO_TRY(CurrentRun run, current_run(substrate, item, evalset, bound, baseline));
  const bool breached = run.cost && run.cost->status == "breached";

  OutcomeResult result;
  result.rec_hash = item.hash;
  result.metric = metric.metric;
  result.baseline = baseline.value;
  result.current = value;
  // A regression outranks a cost breach in the verdict; the breach can still be read from
  // `result.cost`.
  result.verdict = regressed ? "regressed" : breached ? "held_costlier" : "held";
  result.baseline_kind = baseline.kind;
  result.baseline_run_id = baseline.run_id;
  result.best_before = baseline.best_before;
  result.tolerance = t;
  result.current_run_id = run.run_id;
  result.cost = run.cost;
  // A time checkpoint is recorded as `horizon_ms` and the other kinds as `checkpoint`, so a reader
  // of outcomes has to look at both fields.
  if (item.checkpoint.kind == Checkpoint::Kind::AfterMs) {
    result.horizon_ms = item.checkpoint.amount;
  } else {
    result.checkpoint = item.checkpoint;
  }
  result.measured_at_ms = now_ms;
  // The outcome and its mark are added together, after every step that can return an error, so a
  // failed measurement leaves neither behind for this item.
  state.outcomes[item.hash].push_back(result);
  state.measured[item.hash].push_back(item.checkpoint);
  // A plain hold is kept in the state but passes nothing on to the outcome pass.
  if (!regressed && !breached) return std::optional<OutcomeInput>();
  return std::optional<OutcomeInput>(outcome_input(item, metric, result));
}

}  // namespace

LoopResult<std::vector<OutcomeInput>> measure_outcomes(const SubstrateRead& substrate, LoopPersisted& state,
                                                       const Policy& policy, std::int64_t now_ms) {
  KELNO_TRY(const std::vector<Due> due, collect_due(substrate, state, now_ms));
  std::vector<OutcomeInput> inputs;
  // An error part way returns no inputs, yet outcomes of the items measured before it are already
  // in `state`. The caller decides whether that state is stored.
  for (const auto& item : due) {
    KELNO_TRY(std::optional<OutcomeInput> input, measure_due(substrate, state, policy, item, now_ms));
    if (input) inputs.push_back(std::move(*input));
  }
  return inputs;
}

}  // namespace kelno::loop
