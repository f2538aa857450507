// The manifests of the fifteen built-in analyzers. They are data that host
// configuration and policy refer to (ids, parameter names and bounds), so
// they are kept together in one table-like file; each analyzer's own file
// holds only its pass.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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
namespace {

// What differs from one built-in to the next, with defaults for the plain case: no capabilities,
// on by default, not eligible for auto-apply, tier T0. Member order matters. Short constructors
// give id, title and description by position, and the others use designated initializers, which
// C++ accepts only in declaration order.
struct Head {
  const char* id;
  const char* title;
  const char* description;
  std::vector<Capability> requires_caps = {};
  // Goal stagnation, retention sweep and lesson pile turn this off; the other built-ins keep the
  // default.
  bool default_on = true;
  bool auto_apply_eligible = false;
  Tier tier = Tier::T0;
};

// Every constructor below goes through here, so the trust class is set in one place and none of
// them can choose another. Head is taken by value so that its capability list can be moved out.
// Leaving out the second argument gives a manifest with no parameters.
AnalyzerManifest builtin(Head head, std::vector<ParamSpec> params = {}) {
  AnalyzerManifest m;
  m.id = head.id;
  m.title = head.title;
  m.description = head.description;
  m.requires_caps = std::move(head.requires_caps);
  m.params = std::move(params);
  m.auto_apply_eligible = head.auto_apply_eligible;
  m.default_on = head.default_on;
  m.tier = head.tier;
  m.trust_class = TrustClass::Builtin;
  return m;
}

// Takes the numbers before the text, while IntParam wants the description second, so the order
// changes here. Default, minimum and maximum share one type, and swapped arguments would compile:
// 3, 1, 1000 means default 3 within 1 to 1000.
ParamSpec int_param(const char* name, std::int64_t def, std::int64_t min, std::int64_t max, const char* description) {
  return IntParam{name, description, def, min, max};
}
// Same argument order as int_param. Values declared this way belong with param_f64, because
// param_i64 returns 0 for a fraction such as 0.4.
ParamSpec float_param(const char* name, double def, double min, double max, const char* description) {
  return FloatParam{name, description, def, min, max};
}
// The default is fixed to the empty string, the same value param_str returns for a missing
// parameter, so for a text parameter empty has to mean "not set".
ParamSpec text_param(const char* name, std::uint64_t max_len, const char* description) {
  return TextParam{name, description, "", max_len};
}

}  // namespace

// The two thresholds complement each other, as their descriptions tell. With 4 failures against 6
// successes the share is 4 / 10 = 0.4 and meets min_rate. With 60 failures against 940 successes
// it is only 0.06, but 60 is past the min_abs of 50.
ToolFailureClustering::ToolFailureClustering()
    : manifest_(builtin({"loop.tool_failure/1", "Tool-failure clustering",
                         "Clusters recurring tool failures into a memory lesson."},
                        {
                            int_param("min_count", 3, 1, 1000, "Minimum failures in a cluster to fire."),
                            float_param("min_rate", 0.4, 0.0, 1.0,
                                        "Minimum share of this signature's opportunities (the tool's successes "
                                        "plus this cluster)."),
                            int_param("min_abs", 50, 1, 100000,
                                      "Absolute failure count that fires regardless of rate (so high-volume, "
                                      "moderate-rate failures aren't hidden)."),
                            int_param("window_days", 30, 1, 365, "Lookback window."),
                        })) {}

// The one built-in that is eligible for auto-apply and the one on tier T1. The Jaccard figure is
// shared tokens over distinct tokens of both texts: 9 shared out of 10 distinct gives 0.9, just at
// the default threshold.
DuplicateSweep::DuplicateSweep()
    : manifest_(builtin({.id = "loop.duplicate_sweep/1",
                         .title = "Duplicate sweep",
                         .description = "Consolidates exact-duplicate facts and near-duplicate observations.",
                         .auto_apply_eligible = true,
                         .tier = Tier::T1},
                        {float_param("jaccard", 0.9, 0.5, 1.0, "Near-duplicate token-set Jaccard threshold.")})) {}

// The parameter adds relations to those checked anyway, so leaving it empty does not switch the
// check off. In the description, the space after \x94 ends the escape; a letter from a to f
// directly behind it would be read as another hex digit.
ContradictionSweep::ContradictionSweep()
    : manifest_(builtin({"loop.contradiction_sweep/1", "Contradiction sweep",
                         "Flags conflicting live values under functional relations."},
                        {text_param("extra_relations", 2000,
                                    "Additional functional (single-valued) relations to check, comma-separated "
                                    "\xE2\x80\x94 e.g. a healthcare deployment adds "
                                    "\"insurance_plan,prior_auth,next_appt\".")})) {}

// The only built-in that requires the Forks capability. It has no parameters, so builtin() gets
// the head alone.
ForkSurfacing::ForkSurfacing()
    : manifest_(builtin({.id = "loop.fork_surfacing/1",
                         .title = "Fork surfacing",
                         .description = "Surfaces entities with multiple live heads and proposes a merge.",
                         .requires_caps = {Capability::Forks}})) {}

// The default of 0 allows no delay after valid_to. With 7, a grain whose valid_to lies five days
// back is still left alone.
Staleness::Staleness()
    : manifest_(builtin({"loop.staleness/1", "Staleness", "Proposes tombstoning grains past their declared valid_to."},
                        {int_param("grace_days", 0, 0, 3650, "Days past valid_to before proposing expiry.")})) {}

SkillStall::SkillStall()
    : manifest_(builtin({"loop.skill_stall/1", "Skill stall",
                         "Flags skills practiced repeatedly without proficiency gain."},
                        {
                            int_param("min_practice", 5, 1, 100000,
                                      "Minimum practice_count before a low proficiency counts as a stall."),
                            float_param("max_proficiency", 0.4, 0.0, 1.0,
                                        "Proficiency at or below this (despite practice) is a stall."),
                        })) {}

// Off unless a host turns it on. Low progress and age go together: a goal at 0.05 progress that is
// 10 days old is still within the default 30 days.
GoalStagnation::GoalStagnation()
    : manifest_(builtin({.id = "loop.goal_stagnation/1",
                         .title = "Goal stagnation",
                         .description = "Flags active goals with little progress that have gone stale.",
                         .default_on = false},
                        {
                            float_param("max_progress", 0.1, 0.0, 1.0,
                                        "Progress at or below this counts as no progress."),
                            int_param("min_age_days", 30, 1, 3650,
                                      "Days an active low-progress goal must be old to flag."),
                        })) {}

// With the default max_recalls of 0, only a grain that was never recalled counts as cold; a value
// of 2 would also take in grains recalled once or twice. min_age_days may be 0, which drops the
// grace window.
ColdGrains::ColdGrains()
    : manifest_(builtin({.id = "loop.cold_grains/1",
                         .title = "Cold grains",
                         .description = "Flags facts that have never been recalled past a grace window.",
                         .requires_caps = {Capability::Telemetry}},
                        {
                            int_param("min_age_days", 30, 0, 3650, "A grain younger than this is too new to call cold."),
                            int_param("max_recalls", 0, 0, 1000000,
                                      "A grain recalled at most this many times counts as cold."),
                        })) {}

// The two defaults interact at small counts. Of 3 runs, 2 empty ones give 0.67 and fall short of
// 0.8, so all 3 must be empty; of 5 runs, 4 empty ones give exactly 0.8 and are enough.
CoverageGap::CoverageGap()
    : manifest_(builtin({.id = "loop.coverage_gap/1",
                         .title = "Coverage gap",
                         .description = "Flags recurring recall questions that keep returning nothing.",
                         .requires_caps = {Capability::Telemetry}},
                        {
                            int_param("min_runs", 3, 1, 1000000,
                                      "How many times a question must recur before it's a gap."),
                            float_param("min_empty_ratio", 0.8, 0.0, 1.0,
                                        "Fraction of runs that returned nothing to count as a gap."),
                        })) {}

// The sample minimum comes first: 10 overflows in 20 samples reach the default ratio of 0.5, while
// 10 in 12 say nothing yet, although the ratio is higher.
BudgetPressure::BudgetPressure()
    : manifest_(builtin({.id = "loop.budget_pressure/1",
                         .title = "Budget pressure",
                         .description = "Flags context assembly that keeps overflowing its token budget.",
                         .requires_caps = {Capability::Telemetry}},
                        {
                            int_param("min_samples", 20, 1, 10000000,
                                      "Minimum assembly samples before overflow rate is meaningful."),
                            float_param("min_overflow_ratio", 0.5, 0.0, 1.0,
                                        "Overflow fraction at or above which pressure is flagged."),
                        })) {}

// Has no thresholds of its own, so its manifest offers a host nothing to tune.
OutcomeReview::OutcomeReview()
    : manifest_(builtin({"loop.outcome_review/1", "Outcome review",
                         "Re-measures applied recommendations and proposes revert on regression."})) {}

// Two separate settings keep this sweep from proposing erasures unasked: it is off by default, and
// its max_age_days of 0 means no retention policy. A host that only turns it on still gets no
// proposals until it sets an age. The empty default of grain_type is the widest choice, not the
// narrowest, since it covers every type.
RetentionSweep::RetentionSweep()
    : manifest_(builtin({.id = "loop.retention_sweep/1",
                         .title = "Retention sweep",
                         .description = "Proposes tombstoning grains past a declared retention age (storage "
                                        "limitation), through the review queue.",
                         .default_on = false},
                        {
                            int_param("max_age_days", 0, 0, 36500,
                                      "Erase grains older than this many days. 0 disables the analyzer (no "
                                      "retention policy declared)."),
                            text_param("grain_type", 32,
                                       "Restrict the sweep to one grain type (e.g. \"event\"). Empty sweeps every "
                                       "type."),
                            int_param("max_grains", 500, 1, 5000, "Maximum grains named by one proposal."),
                        })) {}

// Amounts are in millionths of a dollar, so the default of 5000000 is 5 USD. The upper bound is
// the largest int64, the largest value param_i64 can return. At the minimum of 3 terminal runs, 2
// that did not complete give 0.67 and pass the 0.5 ratio, while 1 gives 0.33 and does not. Folds
// are averaged: 4 folds over 3 runs is about 1.33, above the default of 1.
RunOutcome::RunOutcome()
    : manifest_(builtin({"loop.run_outcome/1", "Run outcomes",
                         "Flags workflows whose runs keep failing, stalling, or exhausting budgets, attributes run "
                         "spend per workflow, and surfaces those whose transcripts keep outgrowing the model's "
                         "window."},
                        {
                            int_param("min_runs", 3, 1, 1000000,
                                      "Minimum terminal runs of one workflow before its failure rate is meaningful."),
                            float_param("min_failure_ratio", 0.5, 0.0, 1.0,
                                        "Non-completed fraction at or above which the workflow is flagged."),
                            int_param("min_folds_per_run", 1, 1, 1000000,
                                      "Average transcript folds per run at or above which a workflow's context "
                                      "pressure is surfaced."),
                            int_param("min_usd_micros", 5000000, 0, std::numeric_limits<std::int64_t>::max(),
                                      "Aggregate spend (micro-USD) at or above which a workflow's cost is surfaced."),
                        })) {}

// The description promises that nothing is applied automatically, and the manifest agrees because
// auto_apply_eligible keeps its default of false. Changing that default in Head would break the
// promise here without touching this constructor.
AdapterIntake::AdapterIntake()
    : manifest_(builtin({"loop.adapter_intake/1", "Adapter intake",
                         "Proposes promoting host-trained adapters registered with record_adapter \xE2\x80\x94 one "
                         "candidate per served model, gated on the pinned evalset, never auto-applied."})) {}

// Eight live lessons are still within the default budget, and the ninth makes the pile one to
// flag. The consolidating lesson needs a model but the flag does not, so no capability is required
// here.
LessonPile::LessonPile()
    : manifest_(builtin({.id = "loop.lesson_pile/1",
                         .title = "Lesson pile",
                         .description = "Flags an entity carrying more live lessons than its budget, with each "
                                        "member's latest outcome verdict, and cues one consolidating lesson when a "
                                        "model is attached.",
                         .default_on = false},
                        {int_param("max_active", 8, 1, 10000,
                                   "Live lessons one entity may carry before the pile is flagged for "
                                   "consolidation.")})) {}

}  // namespace kelno::loop
