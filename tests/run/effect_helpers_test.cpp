/*
 * Pins the text that run outcomes, settled effects and subgraph ids turn into, and how loose JSON
 * messages become typed chat messages. The helpers are called directly on hand-built values, with
 * no runner behind them. Labels and ids are compared as exact strings, so changing a spelling or
 * the byte layout under a hash fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crypto/sha256.hpp"
#include "core/json/json_reader.hpp"
#include "run/runner/effect_helpers.hpp"
#include "run/runner/seam_messages.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;
using run_core::EffectOutcome;
using run_core::RunOutcome;

TEST(EffectHelpers, OutcomeLabels) {
  EXPECT_EQ(run_outcome_label(RunOutcome::Completed{}), "completed");
  EXPECT_EQ(run_outcome_label(RunOutcome::Stalled{"n"}), "stalled");
  EXPECT_EQ(run_outcome_label(RunOutcome::Failed{"n", "d"}), "failed");
  EXPECT_EQ(run_outcome_label(RunOutcome::Canceled{"b", "r"}), "canceled");
  EXPECT_EQ(run_outcome_label(RunOutcome::BudgetExhausted{run_core::BudgetAxis::Usd}), "budget_exhausted:usd");
  EXPECT_EQ(run_outcome_label(RunOutcome::BudgetExhausted{run_core::BudgetAxis::WallMs}), "budget_exhausted:wall_ms");
}

TEST(EffectHelpers, SettledDetail) {
  const EffectOutcome failed = EffectOutcome::Failure{run_core::FailCause::Timeout, "x", 1};
  for (bool model : {false, true}) {
    const SettledDetail d = settled_detail(model, failed);
    EXPECT_FALSE(d.input_tokens);
    EXPECT_EQ(d.error_type, "timeout");
  }
  EffectOutcome::Success ok;
  ok.value = Json{{"stop_reason", "end_turn"}};
  const SettledDetail turn = settled_detail(true, ok);
  // The value carries no usage numbers, yet a model turn reports 0 tokens rather than none; the
  // same value settled as a tool call leaves the fields empty.
  EXPECT_EQ(turn.input_tokens, 0u);
  EXPECT_EQ(turn.output_tokens, 0u);
  EXPECT_EQ(turn.finish_reason, "end_turn");
  const SettledDetail tool = settled_detail(false, ok);
  EXPECT_FALSE(tool.input_tokens || tool.output_tokens || tool.finish_reason || tool.error_type);
}

TEST(EffectHelpers, SubgraphRunIdHashesParentNodeAndAttempt) {
  // The hashed bytes are parent id, NUL, node, NUL, then the attempt as four big-endian bytes. The
  // explicit length 4 is needed because the literal starts with NULs.
  const std::string bytes = std::string("r1") + '\0' + "n" + '\0' + std::string("\0\0\0\1", 4);
  const auto digest = core::sha256(bytes);
  std::string hex;
  // Eight digest bytes give 16 hex digits, high nibble first.
  for (int i = 0; i < 8; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  EXPECT_EQ(subgraph_run_id("r1", "n", 1), "r1~" + hex);
  EXPECT_NE(subgraph_run_id("r1", "n", 2), subgraph_run_id("r1", "n", 1));
}

TEST(SeamMessages, RolesAndSkippedElements) {
  auto input = core::parse_json(R"({"messages":[
    {"role":"system","content":"x"},
    {"content":"no role"},
    {"role":"user","content":["a",1]},
    {"role":"user"},
    {"role":"assistant","tool_calls":[{"id":"c1","name":"t"},5]},
    {"role":"tool","tool_call_id":7,"content":"r","is_error":"true"}
  ]})");
  ASSERT_TRUE(input);
  const auto messages = seam_messages(*input);
  // Six elements go in and four come out: the system message and the one without a role are
  // dropped, and the rest keep their order.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(std::get<chat::User>(messages[0]).text, R"(["a",1])");
  EXPECT_EQ(std::get<chat::User>(messages[1]).text, "");
  const auto& assistant = std::get<chat::Assistant>(messages[2]);
  EXPECT_FALSE(assistant.text);
  // The bare 5 in the list still yields a call, with an empty name, so positions are kept.
  ASSERT_EQ(assistant.tool_calls.size(), 2u);
  EXPECT_EQ(assistant.tool_calls[0].id, "c1");
  EXPECT_TRUE(assistant.tool_calls[0].arguments.is_null());
  EXPECT_EQ(assistant.tool_calls[1].name, "");
  const auto& tool = std::get<chat::ToolResult>(messages[3]);
  // Values of the wrong type are not converted: the number 7 gives an empty id, and the string
  // "true" does not set the error flag.
  EXPECT_EQ(tool.tool_call_id, "");
  EXPECT_FALSE(tool.is_error);
  EXPECT_TRUE(seam_messages(Json{{"messages", Json::object()}}).empty());
  EXPECT_TRUE(seam_messages(Json("text")).empty());
}

}  // namespace
}  // namespace kelno::run::runner
