/*
 * Passes rehearsal reports, written as JSON text, to PlanReplayPolicy::refusal and compares the
 * refusal text. A report with fewer runs than the policy's minimum is admitted unjudged. Otherwise
 * the share of runs out of support is checked first, and after it, if the policy demands no worse
 * runs, whether any run could be scored and whether one was worse.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "loop/records/policy.hpp"

namespace kelno::loop {
namespace {

// Malformed text makes value() throw, so a typing error in a report cannot pass for a verdict.
Json replay_json(std::string_view text) { return core::parse_json(text).value(); }

// Turns the absence of a refusal into a word, so the tables can hold both results in one column.
std::string judge(const PlanReplayPolicy& policy, std::string_view report) {
  auto r = policy.refusal(replay_json(report));
  return r ? *r : std::string("admitted");
}

TEST(PlanReplayTest, RefusalTexts) {
  const PlanReplayPolicy d;
  const std::string oos_runs =
      R"("runs":[{"run_id":"r1","verdict":"out_of_support"},{"run_id":"r2","verdict":"out_of_support"},)"
      R"({"run_id":"r9","verdict":"same"},{"verdict":"out_of_support"},{"run_id":"r3","verdict":"out_of_support"}])";
  const std::string worse_run =
      R"("runs":[{"run_id":"r7","verdict":"worse","incumbent_outcome":"completed","candidate_outcome":"failed"}])";
  struct Case {
    std::string report, outcome;
  };
  // Scored runs are the total less those out of support: 4 less 1 gives "1 of 3". A fraction of
  // 0.5 meets the limit and is admitted, and the top-level fraction wins over the 0.9 inside
  // totals. Runs without an id are left out of the list, and missing outcomes print as question
  // marks.
  const Case cases[] = {
      {R"({"totals":{"runs":2},"no_worse":false,"out_of_support_fraction":1})", "admitted"},
      // the two summary fields at the top level, where rehearsals write them, and inside totals
      {R"({"totals":{"runs":5},"out_of_support_fraction":0.6,)" + oos_runs + "}",
       "60% of 5 rehearsed runs fall outside the journal's support (limit 50%): r1, r2, r3"},
      {R"({"totals":{"runs":5,"out_of_support_fraction":0.6},)" + oos_runs + "}",
       "60% of 5 rehearsed runs fall outside the journal's support (limit 50%): r1, r2, r3"},
      {R"({"totals":{"runs":4,"out_of_support_fraction":0.9},"out_of_support_fraction":0.5,"no_worse":true})",
       "admitted"},
      {R"({"totals":{"runs":4,"out_of_support_fraction":0.5,"no_worse":true}})", "admitted"},
      {R"({"totals":{"runs":4,"out_of_support":1},"no_worse":false,)" + worse_run + "}",
       "worse than the incumbent on 1 of 3 rehearsed runs: r7 (completed \u2192 failed)"},
      {R"({"totals":{"runs":4,"out_of_support":1,"no_worse":false},"runs":[{"run_id":"r7","verdict":"worse"}]})",
       "worse than the incumbent on 1 of 3 rehearsed runs: r7 (? \u2192 ?)"},
      {R"({"totals":{"runs":3,"out_of_support":3}})", "no rehearsed run could be scored (0 of 3)"},
      // more out of support than runs scores none rather than wrapping
      {R"({"totals":{"runs":3,"out_of_support":5}})", "no rehearsed run could be scored (0 of 3)"},
      {R"({"totals":{"runs":3.0}})", "admitted"},
      {R"({"totals":{"runs":-3}})", "admitted"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(d, c.report), c.outcome) << c.report;
}

TEST(PlanReplayTest, ReportAsTheRehearsalWritesIt) {
  const std::string report =
      R"({"candidate_plan":"p2","candidate_is_draft":true,"runs":[)"
      R"({"run_id":"a","verdict":"same","incumbent_outcome":"completed","candidate_outcome":"completed"},)"
      R"({"run_id":"b","verdict":"worse","incumbent_outcome":"completed","candidate_outcome":"failed"},)"
      R"({"run_id":"c","verdict":"out_of_support","incumbent_outcome":"completed","candidate_outcome":"?"}],)"
      R"("totals":{"runs":3,"same":1,"better":0,"worse":1,"out_of_support":1,"incumbent_completed":3,)"
      R"("candidate_completed":1,"incumbent_spent":{},"candidate_spent":{}},)"
      R"("no_worse":false,"out_of_support_fraction":0.3333333333333333,"effect_dispatches":0,"writes":0})";
  EXPECT_EQ(judge(PlanReplayPolicy{}, report),
            "worse than the incumbent on 1 of 2 rehearsed runs: b (completed \u2192 failed)");
  // The same report now fails on support, since 0.33 is over 0.25. The worse run b goes
  // unmentioned because the support check comes first.
  EXPECT_EQ(judge(PlanReplayPolicy{3, true, 0.25}, report),
            "33% of 3 rehearsed runs fall outside the journal's support (limit 25%): c");
  EXPECT_EQ(judge(PlanReplayPolicy{3, false, 0.5}, report), "admitted");
  // Three runs are below the minimum of 4, so even a limit of 0 does not refuse.
  EXPECT_EQ(judge(PlanReplayPolicy{4, true, 0.0}, report), "admitted");
}

TEST(PlanReplayTest, PercentagesRoundHalvesToEven) {
  // 12.5 rounds to 12 and 37.5 to 38, in both cases to the even neighbour; the limit of 0.5
  // percent shows as 0. With no runs array to take ids from, the text ends after the colon.
  EXPECT_EQ(judge(PlanReplayPolicy{1, true, 0.005}, R"({"totals":{"runs":2},"out_of_support_fraction":0.125})"),
            "12% of 2 rehearsed runs fall outside the journal's support (limit 0%): ");
  EXPECT_EQ(judge(PlanReplayPolicy{1, true, 0.0}, R"({"totals":{"runs":1},"out_of_support_fraction":0.375})"),
            "38% of 1 rehearsed runs fall outside the journal's support (limit 0%): ");
}

TEST(PlanReplayTest, NotAnObject) {
  // A report that is no object counts as zero runs, so the minimum must be 0 for it to be judged
  // at all. With the demand for no worse runs switched off, the missing score is not held against
  // it.
  EXPECT_EQ(judge(PlanReplayPolicy{0, true, 0.5}, "[1,2]"), "no rehearsed run could be scored (0 of 0)");
  EXPECT_EQ(judge(PlanReplayPolicy{0, false, 0.5}, "7"), "admitted");
}

}  // namespace
}  // namespace kelno::loop
