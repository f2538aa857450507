// The passes of the built-in analyzers that are not written yet: each is
// on the roster with its full manifest and reports no findings. Each entry
// leaves this file when its analyzer's own file defines `analyze`.
#include "loop/analyzers/adapter_intake.hpp"
#include "loop/analyzers/budget_pressure.hpp"
#include "loop/analyzers/cold_grains.hpp"
#include "loop/analyzers/coverage_gap.hpp"
#include "loop/analyzers/fork_surfacing.hpp"
#include "loop/analyzers/lesson_pile.hpp"
#include "loop/analyzers/outcome_review.hpp"
#include "loop/analyzers/run_outcome.hpp"
#include "loop/analyzers/skill_stall.hpp"
#include "loop/analyzers/tool_failure.hpp"

namespace kelno::loop {

LoopResult<std::vector<RecDraft>> ToolFailureClustering::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> ForkSurfacing::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> SkillStall::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> ColdGrains::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> CoverageGap::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> BudgetPressure::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> OutcomeReview::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> RunOutcome::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> AdapterIntake::analyze(const AnalyzeCtx&) const { return {}; }
LoopResult<std::vector<RecDraft>> LessonPile::analyze(const AnalyzeCtx&) const { return {}; }

}  // namespace kelno::loop
