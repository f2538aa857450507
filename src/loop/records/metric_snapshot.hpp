#pragma once
// The metric by which an applied recommendation's effect is judged, as the
// proposer saw it, and the schedule of checkpoints it asks for.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loop/records/checkpoint.hpp"

namespace kelno::loop {

struct MetricSnapshot {
  std::string metric;
  double baseline = 0.0;
  std::string unit;
  std::uint64_t n = 0;
  std::string window;
  std::optional<std::string> subject;
  std::optional<std::string> ns;  // key "namespace"
  std::optional<std::string> relation;
  std::string query;
  std::int64_t review_after_ms = 0;
  std::vector<std::int64_t> horizons_ms;
  std::vector<Checkpoint> checkpoints;
  bool higher_is_better = false;

  // An object, or an array of 10 to 13 elements in declaration order.
  static JsonResult<MetricSnapshot> from_json(const BufferedJson& value);
  // The stored form: optional texts only when present, the lists only when
  // not empty, `higher_is_better` only when true.
  Json to_json() const;

  // `checkpoints` when not empty, else one time checkpoint per horizon, else
  // the single time checkpoint `review_after_ms`; sorted, duplicates removed.
  std::vector<Checkpoint> schedule() const;

  friend bool operator==(const MetricSnapshot&, const MetricSnapshot&) = default;
};

// null is none.
JsonResult<std::optional<MetricSnapshot>> read_opt_metric(const BufferedJson& value);

}  // namespace kelno::loop
