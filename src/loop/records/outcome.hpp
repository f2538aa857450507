#pragma once
// What the outcome measurement of an applied recommendation records: one
// `OutcomeResult` per measurement at one checkpoint, with its `CostRead` when
// the host bounds cost. Verdicts, baseline kinds and cost statuses are plain
// texts that the measurement chooses.
//
// Two writers each: the stored form (keys in byte order) and the same
// members in declaration order, which is how outcome listings print them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "loop/records/checkpoint.hpp"

namespace kelno::loop {

struct CostRead {
  std::string field;
  double max_increase_ratio = 0.0;
  std::optional<double> baseline;  // left out when absent
  std::optional<double> current;   // left out when absent
  std::string status;              // "within", "breached", "not_measurable"

  static JsonResult<CostRead> from_json(const BufferedJson& value);
  Json to_json() const;
  OrderedJson to_ordered_json() const;
  friend bool operator==(const CostRead&, const CostRead&) = default;
};

struct OutcomeResult {
  std::string rec_hash;
  std::string metric;
  double baseline = 0.0;
  double current = 0.0;
  std::string verdict;
  std::string baseline_kind;  // left out when empty
  std::optional<std::string> baseline_run_id;
  std::optional<double> best_before;
  double tolerance = 0.0;  // left out when 0
  std::optional<std::string> current_run_id;
  std::optional<CostRead> cost;
  std::int64_t horizon_ms = 0;  // always written
  std::optional<Checkpoint> checkpoint;
  std::int64_t measured_at_ms = 0;

  // An object, or an array of all 14 elements (the last one is required).
  static JsonResult<OutcomeResult> from_json(const BufferedJson& value);
  Json to_json() const;
  OrderedJson to_ordered_json() const;
  friend bool operator==(const OutcomeResult&, const OutcomeResult&) = default;
};

JsonResult<std::optional<CostRead>> read_opt_cost(const BufferedJson& value);

// Recommendation address to its outcomes, oldest first.
using OutcomeMap = std::map<std::string, std::vector<OutcomeResult>>;
// An object of arrays; of a repeated key the later list wins.
JsonResult<OutcomeMap> outcome_map_from_json(const BufferedJson& value);
Json outcome_map_json(const OutcomeMap& map);

}  // namespace kelno::loop
