// Judging a plan revision's rehearsal report. The report comes from the
// shadow replay; this reader tolerates anything missing or mistyped, so
// the rule, not the report's shape, decides.
#include <cstdio>
#include <string>

#include "loop/records/policy.hpp"

namespace kelno::loop {
namespace {

// Gives null for a value that is not an object as well as for an absent key, so lookups can be
// chained through mistyped parts. The pointer refers into `object` and must not outlive it.
const Json* report_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative integer, else 0.
std::uint64_t count_of(const Json* v) {
  if (v == nullptr) return 0;
  // Asked before the signed case, so a count above the signed 64-bit maximum keeps its value. A
  // fractional number such as 3.0 matches neither test and counts as 0.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Read at the report's top level first, where rehearsals write it, then in
// "totals".
const Json* summary_member(const Json& report, const Json* totals, std::string_view key) {
  if (const auto* top = report_member(report, key)) return top;
  return totals == nullptr ? nullptr : report_member(*totals, key);
}

std::string text_or(const Json& run, std::string_view key, std::string_view fallback) {
  const auto* v = report_member(run, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

// fraction × 100 with no fractional digits, halves to even.
std::string percent(double fraction) {
  // The fraction may come straight from the report and be huge; snprintf cuts the text at 63
  // characters instead of overrunning the buffer.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", fraction * 100.0);
  return buf;
}

}  // namespace

std::optional<std::string> PlanReplayPolicy::refusal(const Json& report) const {
  const Json* totals = report_member(report, "totals");
  // Taken from "totals" alone, not through summary_member, because "runs" at the top level is the
  // list of run objects. Without a usable count this is 0, and a min_runs above 0 then ends in no
  // refusal.
  const std::uint64_t runs = count_of(totals == nullptr ? nullptr : report_member(*totals, "runs"));
  if (runs < min_runs) return std::nullopt;

  static const Json kNoRuns = Json::array();
  const Json* run_list = report_member(report, "runs");
  // Both arms are const lvalues, so the reference binds to the list itself and nothing is copied.
  const Json& run_objects = run_list != nullptr && run_list->is_array() ? *run_list : kNoRuns;
  auto verdict_is = [](const Json& run, std::string_view verdict) {
    const auto* v = report_member(run, "verdict");
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == verdict;
  };

  const Json* fraction_json = summary_member(report, totals, "out_of_support_fraction");
  const double fraction = fraction_json != nullptr && fraction_json->is_number() ? fraction_json->get<double>() : 0.0;
  // Strictly greater: with a limit of 0.5, a fraction of 0.5 goes on to the next rule, while 0.6
  // is refused as "60% of ...".
  if (fraction > max_out_of_support) {
    std::string ids;
    for (const auto& run : run_objects) {
      if (!verdict_is(run, "out_of_support")) continue;
      const auto* id = report_member(run, "run_id");
      if (id == nullptr || !id->is_string()) continue;
      if (!ids.empty()) ids += ", ";
      ids += id->get_ref<const std::string&>();
    }
    return percent(fraction) + "% of " + std::to_string(runs) + " rehearsed runs fall outside the journal's support (limit " +
           percent(max_out_of_support) + "%): " + ids;
  }
  if (!require_no_worse) return std::nullopt;
  const Json* no_worse = summary_member(report, totals, "no_worse");
  // Just a literal true admits the plan here; a missing or mistyped no_worse goes on to a refusal
  // below.
  if (no_worse != nullptr && no_worse->is_boolean() && no_worse->get<bool>()) return std::nullopt;

  std::string entries;
  std::size_t worse = 0;
  for (const auto& run : run_objects) {
    if (!verdict_is(run, "worse")) continue;
    const auto* id = report_member(run, "run_id");
    if (id == nullptr || !id->is_string()) continue;
    if (!entries.empty()) entries += ", ";
    entries += id->get_ref<const std::string&>() + " (" + text_or(run, "incumbent_outcome", "?") + " \u2192 " +
               text_or(run, "candidate_outcome", "?") + ")";
    // Counted after the id check, so the number equals the entries listed.
    ++worse;
  }
  const std::uint64_t out_of_support = count_of(totals == nullptr ? nullptr : report_member(*totals, "out_of_support"));
  // Clamped because the counts are unsigned and read separately: 5 runs with 2 out of support
  // leave 3, while 2 runs with 5 give 0 instead of wrapping round.
  const std::uint64_t scored = runs > out_of_support ? runs - out_of_support : 0;
  if (worse > 0)
    return "worse than the incumbent on " + std::to_string(worse) + " of " + std::to_string(scored) +
           " rehearsed runs: " + entries;
  return "no rehearsed run could be scored (" + std::to_string(scored) + " of " + std::to_string(runs) + ")";
}

}  // namespace kelno::loop
