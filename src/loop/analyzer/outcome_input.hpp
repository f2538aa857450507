#pragma once
// One measured checkpoint of an applied recommendation, or one premise-drift
// result (metric "premise_drift"), produced by the engine earlier in the
// same pass and handed to the analyzers.
#include <optional>
#include <string>

#include "loop/records/outcome.hpp"

namespace kelno::loop {

struct OutcomeInput {
  std::string rec_hash;
  std::string target_ref;
  std::string metric;
  double baseline = 0.0;
  double current = 0.0;
  double tolerance = 0.0;
  bool higher_is_better = false;
  std::string baseline_kind;  // "high_water": the best run before the apply
  std::optional<std::string> baseline_run_id;
  std::optional<std::string> current_run_id;
  std::optional<double> best_before;
  std::optional<CostRead> cost;
  friend bool operator==(const OutcomeInput&, const OutcomeInput&) = default;
};

}  // namespace kelno::loop
