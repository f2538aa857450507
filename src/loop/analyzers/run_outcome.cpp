/*
 * Reads run records from the harness namespace, adds them up per plan hash, and then tests each
 * plan against three separate thresholds: failure share, total spend and context folds. One plan
 * can therefore yield up to three flags, each under its own target prefix. All of them cite the
 * same evidence, the records counted for that plan. Totals are kept as integers, and averages are
 * worked out only when a finding is written.
 */
#include "loop/analyzers/run_outcome.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "core/text/unicode.hpp"
#include "loop/analyzer/findings.hpp"
#include "loop/analyzers/figures.hpp"

namespace kelno::loop {
namespace {

// The run driver writes one record per finished run here.
constexpr std::string_view kHarnessNamespace = "agent:harness";
constexpr std::size_t kLabelChars = 12;

// Running totals for one plan. An entry is created just before its first run is counted, so runs
// is at least 1 by the time it serves as a divisor, and failures never exceeds runs.
struct PlanStats {
  std::int64_t runs = 0;
  std::int64_t failures = 0;
  std::string last_error;
  std::int64_t spend = 0;
  std::int64_t folds = 0;
  std::vector<std::string> evidence;
};

// Addition overflows only when both operands have the same sign, so the sign of b alone tells
// which limit to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// Cuts after 12 code points rather than bytes, so a multi-byte character stays whole. The label is
// for display; targets and data carry the full plan hash.
std::string label_of(std::string_view plan) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kLabelChars && pos < plan.size(); ++n) core::decode_utf8(plan, pos);
  return std::string(plan.substr(0, pos));
}

// numerator ÷ denominator written with `digits` decimals, the last one
// rounded half away from zero. Exact integer arithmetic: money is summed in
// micro-units and a float could round a half the wrong way.
std::string fixed_ratio(__int128 numerator, __int128 denominator, int digits) {
  // The denominator must not be zero. For 1005000 over 1000000 with two digits, n is 100500000,
  // scaled is 202000000 / 2000000 = 101, and the text is "1.01".
  __int128 scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  const bool negative = (numerator < 0) != (denominator < 0) && numerator != 0;
  const __int128 n = (numerator < 0 ? -numerator : numerator) * scale;
  const __int128 d = denominator < 0 ? -denominator : denominator;
  // Adding half the divisor before the truncating division rounds halves up; as both operands are
  // magnitudes here, that means away from zero once the sign returns.
  const __int128 scaled = (2 * n + d) / (2 * d);
  const auto whole = static_cast<std::uint64_t>(scaled / scale);
  auto frac = static_cast<std::uint64_t>(scaled % scale);
  // The sign is dropped when the value rounds to zero, so "-0.00" is never written.
  std::string out = negative && scaled != 0 ? "-" : "";
  out += std::to_string(whole);
  if (digits > 0) {
    std::string tail = std::to_string(frac);
    out += '.';
    // Restores the leading zeros that to_string loses: a fraction of 1 with two digits becomes
    // "01".
    out.append(static_cast<std::size_t>(digits) - tail.size(), '0');
    out += tail;
  }
  return out;
}

RecDraft finding(std::string target, std::string template_id, core::Json args, core::Json data,
                 Severity severity, const std::vector<std::string>& evidence) {
  RecDraft draft;
  draft.target = std::move(target);
  draft.summary.template_id = std::move(template_id);
  draft.summary.args = std::move(args);
  draft.evidence = evidence;
  draft.proposal = DataProposal{std::move(data)};
  draft.confidence = kDefaultConfidence;
  draft.importance = kDefaultImportance;
  draft.severity = severity;
  draft.action_kind = ActionKind::Flag;
  return draft;
}

}  // namespace

LoopResult<std::vector<RecDraft>> RunOutcome::analyze(const AnalyzeCtx& ctx) const {
  const std::int64_t min_runs = ctx.param_i64("min_runs");
  const double min_failure_ratio = ctx.param_f64("min_failure_ratio");
  const std::int64_t min_usd_micros = ctx.param_i64("min_usd_micros");
  const std::int64_t min_folds_per_run = ctx.param_i64("min_folds_per_run");

  // The run records live in the harness namespace whatever the host limited
  // this analyzer to, so the read bypasses the context's namespace limit.
  // A memory without them (or an unreadable one) simply has nothing to say.
  auto records = ctx.substrate.grains_of_type("observation", kHarnessNamespace, all_grains_query());
  if (!records) return std::vector<RecDraft>{};

  std::map<std::string, PlanStats, std::less<>> plans;
  for (const auto& record : *records) {
    if (record.str_field("observation_kind") != std::optional<std::string_view>("run_outcome")) continue;
    // Only an outcome naming its run is the machinery's own; a host may
    // store an observation of that kind without one, and it counts for no
    // run.
    if (!record.str_field("run_id")) continue;
    // A record without a plan hash has no group to join and is left out of every total.
    const auto plan_hash = record.str_field("plan_hash");
    if (!plan_hash) continue;
    // The transparent comparator allows lookup by view, so a string is built only for a plan not
    // seen before.
    auto it = plans.find(*plan_hash);
    if (it == plans.end()) it = plans.emplace(std::string(*plan_hash), PlanStats{}).first;
    auto& stats = it->second;
    ++stats.runs;
    // Anything but the two labels below counts as a failure, including a missing one, which reads
    // as empty.
    const std::string_view label = record.str_field("object").value_or("");
    if (label != "completed" && label != "canceled") {
      ++stats.failures;
      // Overwritten by each failure, so the last one in read order remains; without a detail the
      // label stands in.
      stats.last_error = std::string(record.str_field("outcome_detail").value_or(label));
    }
    // A missing or non-integer field adds 0, yet the run itself still counts.
    stats.spend = saturating_add(stats.spend, int_field(record.fields, "spent_usd_micros"));
    stats.folds = saturating_add(stats.folds, int_field(record.fields, "folds"));
    stats.evidence.push_back(record.hash);
  }

  std::vector<RecDraft> drafts;
  for (const auto& [plan, stats] : plans) {
    const std::string workflow = label_of(plan);
    const double share = static_cast<double>(stats.failures) / static_cast<double>(stats.runs);
    // Both limits are inclusive, and min_runs keeps a plan with few runs from being judged. With 3
    // failures in 8 runs the share is 0.375, which meets a ratio of 0.3 and is shown as 38
    // percent.
    if (stats.runs >= min_runs && share >= min_failure_ratio) {
      drafts.push_back(finding("host:workflow/" + plan, "run.failures",
                               {{"workflow", workflow},
                                {"failed", stats.failures},
                                {"runs", stats.runs},
                                {"rate", rounded_percent(share)},
                                {"last_error", stats.last_error}},
                               {{"plan_hash", plan}, {"failed", stats.failures}, {"runs", stats.runs}},
                               Severity::High, stats.evidence));
    }
    // A threshold of zero or less turns the cost finding off; without this test, a plan that spent
    // nothing would meet a zero threshold.
    if (min_usd_micros > 0 && stats.spend >= min_usd_micros) {
      // The average multiplies the divisor by the run count, in 128 bits, so rounding happens
      // once: 5000000 micros over 4 runs gives "1.25".
      drafts.push_back(finding("host:workflow-cost/" + plan, "run.cost",
                               {{"workflow", workflow},
                                {"runs", stats.runs},
                                {"usd", fixed_ratio(stats.spend, 1'000'000, 2)},
                                {"avg_usd", fixed_ratio(stats.spend, static_cast<__int128>(1'000'000) * stats.runs, 2)}},
                               {{"plan_hash", plan}, {"usd_micros", stats.spend}}, Severity::Medium, stats.evidence));
    }
    // Comparing with a 128-bit product avoids both overflow and a rounded average. With 12 folds,
    // 5 runs and a minimum of 2, 12 >= 10 holds and "2.4" is shown. Requiring some folds keeps a
    // minimum of 0 from flagging plans that had none.
    if (stats.folds > 0 &&
        static_cast<__int128>(stats.folds) >= static_cast<__int128>(stats.runs) * min_folds_per_run) {
      drafts.push_back(finding("host:workflow-context/" + plan, "run.context_pressure",
                               {{"workflow", workflow},
                                {"runs", stats.runs},
                                {"folds", stats.folds},
                                {"avg_folds", fixed_ratio(stats.folds, stats.runs, 1)}},
                               {{"plan_hash", plan}, {"folds", stats.folds}, {"runs", stats.runs}}, Severity::Medium,
                               stats.evidence));
    }
  }
  return drafts;
}

}  // namespace kelno::loop
