#pragma once
// What one pass reports: ran or skipped, the new activity it counted, what
// the analysis produced and kept, and the optional model-leg funnel and
// decision-model report. Written as one compact object, members in the
// order below:
//
//   outcome, skip_reason (skipped only), new_grains, new_error_events,
//   proposed, deduped, stored, auto_applied, analyzers_run,
//   analyzers_skipped [{id, reason}], llm_funnel (with a model leg),
//   withdrawn, decider (with a decision model)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/decide/decider.hpp"

namespace kelno::loop {

enum class SkipReason : std::uint8_t { MinNewNotMet, NotStale, LockHeld, CadenceNotDue };
std::string_view name(SkipReason reason);

struct AnalyzerSkip {
  std::string id;
  std::string reason;
  friend bool operator==(const AnalyzerSkip&, const AnalyzerSkip&) = default;
};

// The model leg's counters for one pass. The last two are written only
// when not zero.
struct LlmFunnel {
  std::uint64_t evidence = 0;
  std::uint64_t proposed = 0;
  std::uint64_t cited = 0;
  std::uint64_t dropped_uncited = 0;
  std::uint64_t dropped_target = 0;
  std::uint64_t grounded = 0;
  std::uint64_t ground_verdicts = 0;
  bool ground_call_failed = false;
  std::uint64_t kept = 0;
  std::uint64_t stored = 0;
  std::uint64_t advisory_thin_evidence = 0;
  std::uint64_t dropped_near_duplicate = 0;
  friend bool operator==(const LlmFunnel&, const LlmFunnel&) = default;
};

// New activity since the watermark, outside the loop's own and the agent
// namespaces.
struct NewCounts {
  std::uint64_t grains = 0;        // facts, events, tools, observations
  std::uint64_t error_events = 0;  // tools whose is_error is true
  std::uint64_t events = 0;
  std::uint64_t sessions = 0;  // distinct text session_id among the events
  friend bool operator==(const NewCounts&, const NewCounts&) = default;
};

struct RunResult {
  bool ran = false;
  std::optional<SkipReason> skip_reason;
  NewCounts counts;
  std::uint64_t proposed = 0;
  std::uint64_t deduped = 0;
  std::uint64_t stored = 0;
  std::uint64_t auto_applied = 0;
  std::vector<std::string> analyzers_run;
  std::vector<AnalyzerSkip> analyzers_skipped;
  std::optional<LlmFunnel> llm_funnel;
  std::uint64_t withdrawn = 0;
  std::optional<DeciderReport> decider;

  static RunResult skipped(SkipReason reason, const NewCounts& counts);
};

std::string write_run_result(const RunResult& result);

}  // namespace kelno::loop
