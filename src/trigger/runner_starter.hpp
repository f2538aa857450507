#pragma once
// The run starter of a firing backed by the run driver: the same runner
// run_start builds, so a plan started by a trigger runs exactly as one
// started by hand. The binding builds one per pass or delivery.
#include <string_view>
#include <utility>

#include "run/runner/runner.hpp"
#include "trigger/run_starter.hpp"

namespace kelno::trigger {

class RunnerStarter final : public RunStarter {
 public:
  RunnerStarter(run::runner::Runner runner, run::runner::RunOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {}

  // An existing run id is AlreadyStarted; every other refusal its display
  // text, code first.
  StartOutcome start(std::string_view workflow, std::string_view run_id, const core::Json& input) override;
  // A resume, as run_resume resumes: an ended run is answered at once; an
  // id without a run, a run its host paused and one waiting on answers are
  // AlreadyStarted (left as they are).
  StartOutcome carry_on(std::string_view run_id) override;

 private:
  run::runner::Runner runner_;
  run::runner::RunOptions options_;
};

}  // namespace kelno::trigger
