/*
 * Runs RECALL statements with a pipeline, a FORMAT clause or both through CalExecutor and checks
 * which payload type comes back. Each test loads the same two facts into the facade, so a count of
 * 1 shows that LIMIT acted and a count of 2 that nothing was dropped. Without FORMAT the payload
 * is Grains or Count; with it, the payload is Formatted.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "cal/exec/executor.hpp"
#include "cal/exec_test_facade.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

using testing::TestFacade;

void add_two_facts(TestFacade& facade) {
  facade.hits.push_back(testing::fact("ann", "tea", 0.9, 1));
  facade.hits.push_back(testing::fact("bob", "coffee", 0.8, 2));
}

// The pipeline runs before FORMAT: only the grain LIMIT kept is rendered.
TEST(ExecShaping, PipelineThenFormat) {
  TestFacade facade;
  add_two_facts(facade);
  CalExecutor exec(CalExecutorConfig{});
  // LIMIT 1 keeps the first hit, ann. If formatting ran on the raw hits, bob would show up in the
  // text.
  auto r = exec.execute("RECALL facts | LIMIT 1 FORMAT text", facade);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(std::holds_alternative<payload::Formatted>(r->payload)) << payload_json(r->payload);
  const auto& f = std::get<payload::Formatted>(r->payload);
  EXPECT_EQ(f.format, "text");
  EXPECT_EQ(f.grain_count, 1U);
  EXPECT_NE(f.text.find("ann"), std::string::npos) << f.text;
  EXPECT_EQ(f.text.find("bob"), std::string::npos) << f.text;
  // The count follows the grains left after the pipeline, not the two hits the facade returned.
  EXPECT_EQ(r->result_count, 1U);
  EXPECT_EQ(r->statement_name, "recall");
  const core::Json envelope = r->payload_json();
  EXPECT_EQ(envelope["type"], "formatted");
  EXPECT_EQ(envelope["text"], f.text);
  // The rendered text takes the place of the grain list in the JSON.
  EXPECT_FALSE(envelope.contains("grain_results"));
}

TEST(ExecShaping, PipelineAloneAndFormatAlone) {
  TestFacade facade;
  add_two_facts(facade);
  CalExecutor exec(CalExecutorConfig{});
  auto limited = exec.execute("RECALL facts | LIMIT 1", facade);
  ASSERT_TRUE(limited.has_value()) << limited.error().to_string();
  ASSERT_TRUE(std::holds_alternative<payload::Grains>(limited->payload));
  EXPECT_EQ(std::get<payload::Grains>(limited->payload).grains.size(), 1U);
  EXPECT_EQ(limited->result_count, 1U);

  // COUNT replaces the grains themselves, so the payload changes type and carries just the number.
  auto counted = exec.execute("RECALL facts | COUNT", facade);
  ASSERT_TRUE(counted.has_value()) << counted.error().to_string();
  ASSERT_TRUE(std::holds_alternative<payload::Count>(counted->payload)) << payload_json(counted->payload);
  EXPECT_EQ(std::get<payload::Count>(counted->payload).count, 2U);

  auto csv = exec.execute("RECALL facts FORMAT csv", facade);
  ASSERT_TRUE(csv.has_value()) << csv.error().to_string();
  ASSERT_TRUE(std::holds_alternative<payload::Formatted>(csv->payload)) << payload_json(csv->payload);
  EXPECT_EQ(std::get<payload::Formatted>(csv->payload).grain_count, 2U);
  EXPECT_EQ(csv->result_count, 2U);
}

// An unknown field in a RECALL pipeline is refused before the store is read.
TEST(ExecShaping, UnknownPipelineFieldStopsRecall) {
  TestFacade facade;
  add_two_facts(facade);
  CalExecutor exec(CalExecutorConfig{});
  auto r = exec.execute("RECALL facts | ORDER BY no_such_field DESC", facade);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "CAL-E060");
  // The error code alone would not show when the check ran; an empty call record does.
  EXPECT_TRUE(facade.recalls.empty());
}

}  // namespace
}  // namespace kelno::cal
