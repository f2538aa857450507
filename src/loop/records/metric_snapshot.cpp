/*
 * Reads and writes the metric snapshot of a recommendation and derives from it the checkpoints at
 * which to measure. The field table and the writer cover the same keys, with the member ns stored
 * as "namespace". The schedule is computed on request from whichever of three members applies and
 * is not stored back.
 */
#include "loop/records/metric_snapshot.hpp"

#include <array>

namespace kelno::loop {

JsonResult<MetricSnapshot> MetricSnapshot::from_json(const BufferedJson& value) {
  using M = MetricSnapshot;
  using rec::Missing;
  static constexpr auto opt_text = rec::read_optional<rec::read_string>;
  // The table explains the array form's 10 to 13 elements: the ten entries up to review_after_ms
  // each need a place, including the three that an object may leave out, and only the last three
  // can be cut off.
  static constexpr std::array fields = {
      rec::field<&M::metric, rec::read_string>("metric"),
      rec::field<&M::baseline, read_f64>("baseline"),
      rec::field<&M::unit, rec::read_string>("unit"),
      rec::field<&M::n, rec::read_u64>("n"),
      rec::field<&M::window, rec::read_string>("window"),
      rec::field<&M::subject, opt_text>("subject", Missing::Absent),
      rec::field<&M::ns, opt_text>("namespace", Missing::Absent),
      rec::field<&M::relation, opt_text>("relation", Missing::Absent),
      rec::field<&M::query, rec::read_string>("query"),
      rec::field<&M::review_after_ms, rec::read_i64>("review_after_ms"),
      rec::field<&M::horizons_ms, read_i64s>("horizons_ms", Missing::Default),
      rec::field<&M::checkpoints, read_checkpoints>("checkpoints", Missing::Default),
      rec::field<&M::higher_is_better, rec::read_bool>("higher_is_better", Missing::Default),
  };
  return rec::read_struct(value, "MetricSnapshot", fields);
}

Json MetricSnapshot::to_json() const {
  Json out = Json::object();
  out["metric"] = metric;
  out["baseline"] = float_value(baseline);
  out["unit"] = unit;
  out["n"] = n;
  out["window"] = window;
  if (subject) out["subject"] = *subject;
  if (ns) out["namespace"] = *ns;
  if (relation) out["relation"] = *relation;
  out["query"] = query;
  out["review_after_ms"] = review_after_ms;
  if (!horizons_ms.empty()) out["horizons_ms"] = horizons_ms;
  if (!checkpoints.empty()) out["checkpoints"] = checkpoints_json(checkpoints);
  if (higher_is_better) out["higher_is_better"] = true;
  return out;
}

// The sources are not merged; the first that applies wins. With no checkpoints, horizons_ms of
// 300, 100, 300 gives time checkpoints at 100 and 300, and review_after_ms is ignored.
std::vector<Checkpoint> MetricSnapshot::schedule() const {
  std::vector<Checkpoint> out;
  if (!checkpoints.empty()) {
    // A copy, so sorting leaves the stored checkpoints in the order they came.
    out = checkpoints;
  } else if (!horizons_ms.empty()) {
    for (auto ms : horizons_ms) out.push_back(Checkpoint::after_ms(ms));
  } else {
    out.push_back(Checkpoint::after_ms(review_after_ms));
  }
  sort_schedule(out);
  return out;
}

JsonResult<std::optional<MetricSnapshot>> read_opt_metric(const BufferedJson& value) {
  return rec::read_optional<MetricSnapshot::from_json>(value);
}

}  // namespace kelno::loop
