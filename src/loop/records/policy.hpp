#pragma once
// The host loop policy: what the host, not the memory, decides about its
// improvement loop. Read from the text of the host's policy file; every key
// may be missing (its default applies), an unknown key is refused at every
// level ("unknown field `k`, expected ..."), a repeated key is refused, null
// stands only for an optional member, and each record may be given as a
// positional array of its members in declaration order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/records/checkpoint.hpp"
#include "loop/records/enums.hpp"
#include "loop/records/loop_result.hpp"

namespace kelno::loop {

enum class TelemetryMode : std::uint8_t { Off, Aggregate, Full };
enum class DiscoverObjective : std::uint8_t { ReviewQueue, Learner };
enum class EvidenceAttribution : std::uint8_t { Named, Anonymous };
enum class NearDuplicateMode : std::uint8_t { Flag, Suppress };
enum class BaselineKind : std::uint8_t { NewestBeforeApply, HighWater };

std::string_view name(TelemetryMode v);
std::string_view name(DiscoverObjective v);
std::string_view name(EvidenceAttribution v);
std::string_view name(NearDuplicateMode v);
std::string_view name(BaselineKind v);

struct AutoApplyGrant {
  std::string analyzer;  // compared by its part before the first '/'
  std::vector<std::string> targets;
  Severity max_severity = Severity::Info;
  friend bool operator==(const AutoApplyGrant&, const AutoApplyGrant&) = default;
};

// With no member set a pass is always due.
struct Cadence {
  std::optional<std::int64_t> every_ms;
  std::optional<std::uint64_t> every_grains;
  std::optional<std::uint64_t> every_events;
  std::optional<std::uint64_t> every_sessions;
  friend bool operator==(const Cadence&, const Cadence&) = default;
};

struct SkillAuthoring {
  bool enabled = true;
  std::uint32_t min_steps = 2;
  friend bool operator==(const SkillAuthoring&, const SkillAuthoring&) = default;
};

struct PlanAuthoring {
  bool enabled = true;
  std::uint32_t min_nodes = 2;
  friend bool operator==(const PlanAuthoring&, const PlanAuthoring&) = default;
};

// Exactly one of the two (checked by Policy::from_json).
struct MinEffect {
  std::optional<double> count;
  std::optional<double> points;
  friend bool operator==(const MinEffect&, const MinEffect&) = default;
};

struct CostBound {
  std::string field;
  double max_increase_ratio = 0.0;
  friend bool operator==(const CostBound&, const CostBound&) = default;
};

// 1, 7 and 30 days.
std::vector<std::int64_t> default_horizons();

struct OutcomeEvalset {
  std::string hash;
  std::string field;
  bool higher_is_better = false;
  std::vector<std::int64_t> horizons_ms = default_horizons();
  std::vector<Checkpoint> checkpoints;
  BaselineKind baseline = BaselineKind::NewestBeforeApply;
  std::optional<MinEffect> min_effect;
  std::optional<CostBound> cost;

  // `checkpoints` when not empty, else one time checkpoint per horizon;
  // sorted, duplicates removed.
  std::vector<Checkpoint> schedule() const;
  friend bool operator==(const OutcomeEvalset&, const OutcomeEvalset&) = default;
};

struct PlanReplayPolicy {
  std::uint32_t min_runs = 3;
  bool require_no_worse = true;
  double max_out_of_support = 0.5;

  // The reason a rehearsed plan revision is refused, or none when it is
  // admitted. Reads the report's totals and runs, tolerating anything
  // missing or mistyped; `no_worse` and `out_of_support_fraction` are read at
  // the report's top level (where rehearsals write them), else in "totals".
  std::optional<std::string> refusal(const Json& report) const;
  friend bool operator==(const PlanReplayPolicy&, const PlanReplayPolicy&) = default;
};

struct Policy {
  bool auto_apply_enabled = false;
  std::vector<AutoApplyGrant> auto_apply;
  std::vector<std::string> deny;
  std::map<std::string, Severity> severity_floors;
  TelemetryMode telemetry = TelemetryMode::Aggregate;  // kept; nothing acts on it
  DiscoverObjective discover_objective = DiscoverObjective::ReviewQueue;
  std::optional<OutcomeEvalset> outcome_evalset;
  EvidenceAttribution evidence_attribution = EvidenceAttribution::Named;
  Cadence cadence;
  SkillAuthoring skills;
  std::uint32_t min_evidence = 1;
  PlanAuthoring plans;
  bool premise_drift = true;
  bool premise_drift_open_all = true;
  NearDuplicateMode near_duplicate = NearDuplicateMode::Flag;
  std::optional<PlanReplayPolicy> plan_replay;

  // The policy file's text: the reader, then nothing but white space, then
  // the value checks (min_effect, cost, plan_replay). Every failure is
  // LOP-E011 "policy: ..."; a reading error ends " at line L column C".
  static LoopResult<Policy> from_json(std::string_view text);
  // The reader alone, on a captured value (no value checks).
  static JsonResult<Policy> read(const BufferedJson& value);

  // The questions take an analyzer id already cut at its first '/'.
  bool denies(std::string_view analyzer_prefix) const;
  std::optional<Severity> severity_floor(std::string_view analyzer_prefix) const;
  bool grants_auto_apply(std::string_view analyzer_prefix, std::string_view target_class, Severity severity) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// A replay request's candidate policy: null is none; value checks are not
// applied on this road.
JsonResult<std::optional<Policy>> read_opt_policy(const BufferedJson& value);

// The part of an analyzer id before its first '/' (the whole id without one).
std::string_view analyzer_prefix(std::string_view analyzer_id);

}  // namespace kelno::loop
