/*
 * Builds the result of a skipped pass and writes any pass result as one JSON object. Ran and
 * skipped passes share the same writer: counters appear even when zero, while the skip reason,
 * funnel and decider report appear only when set.
 */
#include "loop/engine/run_result.hpp"

#include <array>

#include "core/json/json_writer.hpp"

namespace kelno::loop {

std::string_view name(SkipReason reason) {
  // Indexed by the enum's value, so the order must match SkipReason: NotStale is 1 and gives
  // "not_stale". A new reason needs its name here at the same position, or the lookup reads past
  // the array.
  static constexpr std::array<std::string_view, 4> kNames = {"min_new_not_met", "not_stale", "lock_held",
                                                             "cadence_not_due"};
  return kNames[static_cast<std::size_t>(reason)];
}

RunResult RunResult::skipped(SkipReason reason, const NewCounts& counts) {
  RunResult out;
  // `ran` keeps its default of false, and the counts are kept so that the report still shows the
  // activity the gate weighed.
  out.skip_reason = reason;
  out.counts = counts;
  return out;
}

std::string write_run_result(const RunResult& r) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("outcome").string(r.ran ? "ran" : "skipped");
  if (r.skip_reason) w.key("skip_reason").string(name(*r.skip_reason));
  // Of the four counts, only grains and error events are reported; events and sessions stay
  // internal to the result.
  w.key("new_grains").unsigned_integer(r.counts.grains);
  w.key("new_error_events").unsigned_integer(r.counts.error_events);
  w.key("proposed").unsigned_integer(r.proposed);
  w.key("deduped").unsigned_integer(r.deduped);
  w.key("stored").unsigned_integer(r.stored);
  w.key("auto_applied").unsigned_integer(r.auto_applied);
  w.key("analyzers_run").begin_array();
  for (const auto& id : r.analyzers_run) w.string(id);
  w.end_array();
  w.key("analyzers_skipped").begin_array();
  for (const auto& skip : r.analyzers_skipped) {
    w.begin_object().key("id").string(skip.id).key("reason").string(skip.reason).end_object();
  }
  w.end_array();
  if (r.llm_funnel) {
    const LlmFunnel& f = *r.llm_funnel;
    w.key("llm_funnel").begin_object();
    w.key("evidence").unsigned_integer(f.evidence);
    w.key("proposed").unsigned_integer(f.proposed);
    w.key("cited").unsigned_integer(f.cited);
    w.key("dropped_uncited").unsigned_integer(f.dropped_uncited);
    w.key("dropped_target").unsigned_integer(f.dropped_target);
    w.key("grounded").unsigned_integer(f.grounded);
    w.key("ground_verdicts").unsigned_integer(f.ground_verdicts);
    w.key("ground_call_failed").boolean(f.ground_call_failed);
    w.key("kept").unsigned_integer(f.kept);
    w.key("stored").unsigned_integer(f.stored);
    // These two are left out at zero, so a reader must take a missing member as zero.
    if (f.advisory_thin_evidence != 0) w.key("advisory_thin_evidence").unsigned_integer(f.advisory_thin_evidence);
    if (f.dropped_near_duplicate != 0) w.key("dropped_near_duplicate").unsigned_integer(f.dropped_near_duplicate);
    w.end_object();
  }
  w.key("withdrawn").unsigned_integer(r.withdrawn);
  if (r.decider) w.key("decider").ordered(r.decider->to_json());
  w.end_object();
  return out;
}

}  // namespace kelno::loop
