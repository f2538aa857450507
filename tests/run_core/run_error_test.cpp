/*
 * Fixes the wording and codes of RunError and the names that BudgetAxis and FailCause are read
 * from and written as. Each error is made by its factory and rendered with to_string, either
 * compared whole or searched for the part that depends on its arguments. The enum tests separate a
 * strict reader, which refuses foreign names with a message, from a lenient one, which maps them
 * to Unknown.
 */
#include <gtest/gtest.h>

#include <string>

#include "run_core/budget_axis.hpp"
#include "run_core/fail_cause.hpp"
#include "run_core/run_error.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::run_core {
namespace {

TEST(RunError, CodesRunWithoutGapFromFirstToLast) {
  // The number in the code is the enumerator's value plus one, so value 30 gives RUN-E031.
  // Inserting a kind in the middle would shift the later codes, and the checks at 19 and 31 would
  // fail.
  EXPECT_EQ(RunError::stalled("d").code(), "RUN-E001");
  EXPECT_EQ(RunError::invalid_workflow("x").code(), "RUN-E019");
  EXPECT_EQ(RunError::saved_query_unservable("r", "q", "why").code(), "RUN-E031");
  EXPECT_EQ(static_cast<int>(RunErrorKind::SavedQueryUnservable), 30);
}

TEST(RunError, DisplayFillsTheTemplate) {
  struct Case {
    RunError error;
    std::string text;
  };
  // The axis appears as wall_ms in this message, not under its variant name WallMs, which is the
  // form used in JSON.
  const Case cases[] = {
      {RunError::unbounded_cycle({"a", "b"}),
       "RUN-E002: unbounded cycle through [a, b] — every cycle must carry at least one edge with max_cycles"},
      {RunError::unreachable({"x"}), "RUN-E003: node(s) unreachable from the entry: [x]"},
      {RunError::invalid_condition("a -> b", "empty condition"),
       "RUN-E005: condition on edge a -> b is invalid: empty condition"},
      {RunError::budget_exhausted(BudgetAxis::WallMs),
       "RUN-E007: budget exhausted on axis 'wall_ms' — the run is checkpointed and resumable after the manifest "
       "budget is raised"},
      {RunError::checkpoint_too_large(5000, 4096), "RUN-E015: checkpoint is 5000 bytes after spill (cap 4096)"},
      {RunError::manifest_mismatch("x"), "RUN-E010: checkpoint does not match the run manifest: x"},
      {RunError::saved_query_unservable("r", "q", "gone"),
       "RUN-E031: read 'r' names saved query \"q\", which cannot be served: gone"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(RunError, ContextOverflowNamesTheCeilingOrTheProviderLimit) {
  // Without a ceiling the sentence blames the provider's own limit instead of printing a number.
  const std::string without = RunError::context_overflow("n", 9000, std::nullopt).to_string();
  EXPECT_NE(without.find("at 9000 prompt tokens against the provider's own limit, which it refused the request "
                         "against, and nothing"),
            std::string::npos)
      << without;
  const std::string with = RunError::context_overflow("n", 9000, 200000).to_string();
  EXPECT_NE(with.find("against a ceiling of 200000, and"), std::string::npos) << with;
}

TEST(RunError, EpochMismatchRepeatsTheRunEpochInItsAdvice) {
  // The run's epoch, 1, has to fill two places in the text, and the build's epoch, 2, must not
  // slip into the advice.
  const std::string text = RunError::scheduler_epoch_mismatch("kelno 1.12.1", 1, 2).to_string();
  EXPECT_NE(text.find("at scheduler epoch 1, and this build is at epoch 2 —"), std::string::npos) << text;
  EXPECT_NE(text.find("Run it on an engine at epoch 1, or"), std::string::npos) << text;
}

TEST(BudgetAxis, ReadsTheVariantNameInEitherShape) {
  // Gives the variant name or the error text, so both kinds of result compare as strings.
  auto read = [](std::string_view text) -> std::string {
    auto v = core::parse_buffered(text);
    auto r = read_budget_axis(*v);
    return r ? std::string(budget_axis_name(*r)) : r.error().to_string();
  };
  EXPECT_EQ(read(R"("Tokens")"), "Tokens");
  EXPECT_EQ(read(R"({"Tokens":null})"), "Tokens");
  EXPECT_EQ(read(R"("tokens")"),
            "unknown variant `tokens`, expected one of `Supersteps`, `Tokens`, `Usd`, `WallMs`, `Storage`, "
            "`Effects`, `ToolCalls`");
  EXPECT_EQ(read(R"({"Tokens":null,"Usd":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read("3"), "invalid type: integer `3`, expected string or map");
}

TEST(FailCause, StoredNamesRoundTripAndForeignNamesBecomeUnknown) {
  // The loop covers the values 0 to 5; a cause added after them is checked only if this bound is
  // raised too.
  for (int i = 0; i < 6; ++i) {
    const auto cause = static_cast<FailCause>(i);
    EXPECT_EQ(fail_cause_from_stored(fail_cause_stored_name(cause)), cause);
  }
  EXPECT_EQ(fail_cause_name(FailCause::SchemaValidationFailed), "SchemaValidationFailed");
  // Stored names match exactly, and one that is not known becomes Unknown without an error.
  EXPECT_EQ(fail_cause_from_stored("quota_exceeded"), FailCause::Unknown);
  EXPECT_EQ(fail_cause_from_stored("Timeout"), FailCause::Unknown);
}

}  // namespace
}  // namespace kelno::run_core
