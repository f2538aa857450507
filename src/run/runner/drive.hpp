#pragma once
// One leg of a run: claims its slots and lease, steps the step machine in
// iterations, carries out the commands it returns (tools and model turns on
// the worker pool; memory reads, decisions and subgraph runs inline),
// journals every intent, result and checkpoint, and returns when the run
// finishes, parks or fails.
#include <optional>
#include <vector>

#include "core/hash.hpp"
#include "run/journal/resume_view.hpp"
#include "run/lease/run_lease.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run/runner/runner.hpp"
#include "run_core/plan_graph.hpp"
#include "run_core/scheduler_state.hpp"
#include "run_core/step/event_in.hpp"

namespace kelno::run::runner {

struct DriveInput {
  const run_core::PlanGraph* plan = nullptr;
  core::Hash plan_hash{core::Hash::Bytes{}};
  const manifest::RunManifest* manifest = nullptr;
  run_core::SchedulerState state;
  const journal::ResumeView* view = nullptr;
  std::vector<run_core::step::EventIn> events;
  const RunOptions* options = nullptr;
  std::optional<lease::RunSlots> slots;
  // A resume takes its lease before it writes anything of its own.
  std::optional<lease::RunLease> lease;

  // Set when the drive stopped at a checkpoint it may no longer write, the
  // run having moved since the drive read it: an answer to one of its asks
  // was stored that the drive never took, or another driver wrote a
  // checkpoint. Nothing of that checkpoint is written, the drive answers
  // RUN-E021 (the lease lost), and its lease and slots are handed back in
  // `lease` and `slots` for the caller to read the journal again under them.
  enum class Overtaken { No, ByAnswer, ByCheckpoint };
  Overtaken overtaken = Overtaken::No;
};

// `input` is the drive's own while it runs; afterwards it holds what an
// overtaken drive hands back.
RunResult<RunSession> drive(const Runner& runner, DriveInput& input);

}  // namespace kelno::run::runner
