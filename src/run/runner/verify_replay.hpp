#pragma once
// Verification by replay, the part that touches no store: the run is stepped
// from its start (or its fork seed) with only what the journal recorded fed
// in, and every checkpoint the step machine produces is compared with the
// stored row at the cursor. The first divergence, missing result, park,
// pause, terminal comparison or the end of the rows ends the replay; each
// finding is a verdict, only an unreadable stored state is an error.
#include <cstddef>
#include <string_view>

#include "run/journal/replay_journal.hpp"
#include "run/manifest/run_manifest.hpp"
#include "run/runner/reports.hpp"
#include "run_core/run_error.hpp"
#include "run_core/step/step_env.hpp"

namespace kelno::run::runner {

inline constexpr std::size_t kMaxVerifyIterations = 100000;

// `env` must be built from the run's plan and manifest as a drive builds it.
run_core::RunResult<VerifyReport> verify_journal(const run_core::step::StepEnv& env,
                                                 const manifest::RunManifest& manifest,
                                                 const journal::ReplayJournal& journal, std::string_view run_id,
                                                 std::size_t max_iterations = kMaxVerifyIterations);

}  // namespace kelno::run::runner
