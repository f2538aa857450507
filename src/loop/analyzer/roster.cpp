/*
 * Builds the built-in analyzers one by one on the heap and returns them as a vector of owning
 * pointers. The push order is the roster order, so moving a line changes the order in which
 * callers see the analyzers.
 */
#include "loop/analyzer/roster.hpp"

#include <memory>

#include "loop/analyzers/adapter_intake.hpp"
#include "loop/analyzers/budget_pressure.hpp"
#include "loop/analyzers/cold_grains.hpp"
#include "loop/analyzers/contradiction_sweep.hpp"
#include "loop/analyzers/coverage_gap.hpp"
#include "loop/analyzers/duplicate_sweep.hpp"
#include "loop/analyzers/fork_surfacing.hpp"
#include "loop/analyzers/goal_stagnation.hpp"
#include "loop/analyzers/lesson_pile.hpp"
#include "loop/analyzers/outcome_review.hpp"
#include "loop/analyzers/retention_sweep.hpp"
#include "loop/analyzers/run_outcome.hpp"
#include "loop/analyzers/skill_stall.hpp"
#include "loop/analyzers/staleness.hpp"
#include "loop/analyzers/tool_failure.hpp"

namespace kelno::loop {

std::vector<AnalyzerPtr> builtin_analyzers() {
  std::vector<AnalyzerPtr> roster;
  // Matches the number of push_back calls below, so the vector allocates once. It is only a
  // capacity hint: with a sixteenth analyzer and the old number the list would still be complete,
  // at the cost of a reallocation.
  roster.reserve(15);
  roster.push_back(std::make_unique<ToolFailureClustering>());
  roster.push_back(std::make_unique<DuplicateSweep>());
  roster.push_back(std::make_unique<ContradictionSweep>());
  roster.push_back(std::make_unique<ForkSurfacing>());
  roster.push_back(std::make_unique<Staleness>());
  roster.push_back(std::make_unique<SkillStall>());
  roster.push_back(std::make_unique<GoalStagnation>());
  roster.push_back(std::make_unique<ColdGrains>());
  roster.push_back(std::make_unique<CoverageGap>());
  roster.push_back(std::make_unique<BudgetPressure>());
  roster.push_back(std::make_unique<OutcomeReview>());
  roster.push_back(std::make_unique<RetentionSweep>());
  roster.push_back(std::make_unique<RunOutcome>());
  roster.push_back(std::make_unique<AdapterIntake>());
  roster.push_back(std::make_unique<LessonPile>());
  return roster;
}

}  // namespace kelno::loop
