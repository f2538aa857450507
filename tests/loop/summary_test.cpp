/*
 * Renders recommendation summaries from a template id and JSON arguments and compares the finished
 * line. The id selects a sentence whose placeholders are filled from the arguments; an id without
 * a template falls back to the id followed by the summary argument.
 */
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "loop/records/recommendation.hpp"

namespace kelno::loop {
namespace {

// The parse result is unwrapped at once, so the arguments must be valid JSON.
std::string render_summary(std::string_view id, std::string_view args) {
  return Summary{std::string(id), core::parse_json(args).value()}.render();
}

TEST(SummaryTest, Renders) {
  struct Case {
    std::string_view id, args, line;
  };
  // A missing argument leaves its placeholder standing, and braces inside a value are not expanded
  // again. Strings appear bare, other values as JSON. The template adds its own percent sign, so
  // "87.5%" ends up with two. Ids are case-sensitive: "Cold.Grain" finds no template.
  const Case cases[] = {
      {"cold.grain", R"({"subject":"alice","age_days":45})",
       "Cold memory: \"alice\" (45d old) has never been recalled \u2014 retire candidate"},
      {"coverage.gap", R"({"query":"q","count":3,"empty_rate":87.5})",
       "Recurring question with no matching memory: \"q\" asked 3\u00d7 (87.5% empty)"},
      {"coverage.gap", R"({"query":"q","count":3,"empty_rate":"87.5%"})",
       "Recurring question with no matching memory: \"q\" asked 3\u00d7 (87.5%% empty)"},
      {"duplicate.exact", R"({"count":3})", "Consolidate 3 exact-duplicate grains for \"{subject}\""},
      {"llm.discover", R"({"text":"do {x}"})", "do {x}"},
      {"command.finding", R"({"text":"t"})", "t"},
      {"x.y", R"({"summary":"s"})", "x.y: s"},
      {"x.y", R"({})", "x.y: {summary}"},
      {"Cold.Grain", R"({"summary":"s"})", "Cold.Grain: s"},
      {"run.failures", R"({"workflow":"w","failed":2,"runs":5,"rate":40,"last_error":["a","b"]})",
       "Workflow w failed 2/5 recent runs (40%): [\"a\",\"b\"]"},
      {"run.cost", R"({"workflow":"w","usd":1.5,"runs":2,"avg_usd":0.75})",
       "Workflow w spent $1.5 across 2 runs (avg $0.75/run)"},
      {"duplicate.near", R"({"count":2,"threshold":0.9})",
       "Consolidate 2 near-duplicate observations (similarity \u2265 0.9)"},
      {"outcome.regression", R"({"metric":"m","baseline":null,"current":true})",
       "Applied recommendation regressed: m moved null \u2192 true"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_summary(c.id, c.args), c.line) << c.id << " " << c.args;
}

}  // namespace
}  // namespace kelno::loop
