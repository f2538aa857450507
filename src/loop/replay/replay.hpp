#pragma once
// Replay: what a candidate loop configuration would have proposed over the
// recorded past, beside the configuration in force. Both arms re-run the
// analyzers whose output is a pure function of the memory at a series of
// past instants, each through a view that hides newer grains, carry the
// loop's own repeat rules (open keys, cooldowns after rejections) from step
// to step, and match every would-be finding by dedup key to what happened
// to stored recommendations with that key. Model legs and external
// commands are never replayed. Nothing is written: every simulated change
// lives in a private copy of the loop state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "loop/engine/engine.hpp"
#include "loop/records/enums.hpp"
#include "loop/records/recommendation.hpp"
#include "loop/replay/replay_request.hpp"

namespace kelno::loop {

struct NotReplayed {
  std::string what;
  std::string reason;
};

struct ReplayFinding {
  std::int64_t step_ms = 0;
  std::string analyzer;
  std::string dedup_key;
  std::string summary;
  std::string severity;
  std::string target_ref;
  std::optional<std::string> address;
  std::string recorded;  // approved, rejected, never_reviewed, never_proposed
  std::optional<std::string> outcome;
};

struct ReplayTally {
  std::uint64_t findings = 0;
  std::uint64_t approved = 0;
  std::uint64_t rejected = 0;
  std::uint64_t never_reviewed = 0;
  std::uint64_t never_proposed = 0;
  std::uint64_t regressed = 0;
  std::uint64_t drifted = 0;
  std::uint64_t held = 0;
  void count(const ReplayFinding& finding);
};

struct ReplayArm {
  ReplayTally total;
  std::map<std::string, ReplayTally> per_analyzer;
  std::vector<std::uint64_t> queue_per_step;
  std::vector<ReplayFinding> findings;
  std::map<std::string, std::string> skipped;
};

struct ReplayReport {
  std::int64_t since_ms = 0;
  std::int64_t until_ms = 0;
  std::string step;
  std::vector<std::int64_t> steps;
  ReplayArm incumbent;
  ReplayArm candidate;
  std::vector<NotReplayed> not_replayed;
  std::string matching;
};

// The recorded history of one stored recommendation.
struct Recorded {
  Origin origin;
  std::string dedup_key;
  std::optional<std::string> outcome;
  std::optional<std::string> revert_of;
  RecStatus status = RecStatus::Pending;
};

// One recorded status change, from the loop's audit trail.
struct AuditEvent {
  std::string rec_hash;
  std::string to_status;
  std::optional<std::string> from_status;
  std::int64_t at_ms = 0;
};

using RecordedMap = std::map<std::string, Recorded>;
using ByKey = std::map<std::string, std::vector<std::string>>;

LoopResult<ReplayReport> replay(const Engine& engine, const Substrate& substrate, ReplayCandidate candidate,
                                const ReplayOptions& options);

LoopResult<ReplayArm> replay_arm(const Engine& engine, const SubstrateRead& substrate, const LoopPersisted& state,
                                 const AnalyzerConfigMap& config, const Policy& policy,
                                 const std::vector<std::int64_t>& steps, const std::vector<std::string>& namespaces,
                                 const std::vector<AuditEvent>& events, const RecordedMap& recorded,
                                 const ByKey& by_key);

// Compact, keys in the report's fixed order.
std::string write_replay_report(const ReplayReport& report);

}  // namespace kelno::loop
