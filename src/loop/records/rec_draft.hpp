#pragma once
// One analyzer finding before the engine stamps it into a recommendation
// (adding its analyzer, origin, dedup key, parameters and time). Analyzers
// return drafts in a list and keep nothing; the draft has no JSON form.
#include <optional>
#include <string>
#include <vector>

#include "loop/records/enums.hpp"
#include "loop/records/judged_by.hpp"
#include "loop/records/metric_snapshot.hpp"
#include "loop/records/proposal.hpp"
#include "loop/records/recommendation.hpp"

namespace kelno::loop {

struct RecDraft {
  std::string target;  // a target reference text
  Summary summary;
  std::vector<std::string> evidence;  // as a rule grain addresses
  std::optional<std::string> evidence_query;
  std::optional<MetricSnapshot> metric;
  std::optional<std::string> evalset_hash;
  std::optional<JudgedBy> judged_by;
  Proposal proposal;
  double confidence = 0.0;
  double importance = 0.0;
  Severity severity = Severity::Info;
  ActionKind action_kind = ActionKind::Flag;

  friend bool operator==(const RecDraft&, const RecDraft&) = default;
};

}  // namespace kelno::loop
