/*
 * Pins how allocate_budget divides a token budget among labels, by default weights or by a
 * PRIORITY list. A table runs each split and compares the share of every label. Two further tests
 * cover missing and repeated labels, and the weights used for five or more.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cal/assemble/budget.hpp"

namespace kelno::cal {
namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> labels;
  std::uint32_t budget;
  // Absent and empty are different inputs, but the table expects the default split for both.
  std::optional<std::vector<PrioritySpec>> priority;
  std::vector<std::uint32_t> expected;
};

std::vector<PrioritySpec> prio(std::vector<std::pair<std::string, double>> entries) {
  std::vector<PrioritySpec> out;
  for (auto& [label, weight] : entries) out.push_back(PrioritySpec{label, weight, std::nullopt});
  return out;
}

TEST(BudgetSplit, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Weights are divided by their plain sum and clamped afterwards: 2.0 and -1.0 sum to 1.0, so "a"
  // gets 2000 of 1000 and "b" gets 0. Shares are rounded one by one, so they can exceed the
  // budget: 5 gives 2.5, 1.5 and 1, rounded to 3, 2 and 1.
  const std::vector<SplitCase> cases = {
      {"three default", {"a", "b", "c"}, 4000, std::nullopt, {2000, 1200, 800}},
      {"two default", {"a", "b"}, 4000, std::nullopt, {2600, 1400}},
      {"four default", {"a", "b", "c", "d"}, 1000, std::nullopt, {400, 280, 200, 120}},
      {"five geometric", {"a", "b", "c", "d", "e"}, 4000, std::nullopt, {1735, 1041, 625, 375, 225}},
      {"priority partial", {"a", "b", "c"}, 4000, prio({{"a", 1.0}, {"b", 0.5}}), {2667, 1333, 0}},
      {"priority names none", {"a", "b", "c"}, 4000, prio({{"x", 1.0}}), {2000, 1200, 800}},
      {"priority all zero", {"a", "b", "c"}, 4000, prio({{"a", 0.0}, {"b", 0.0}}), {2000, 1200, 800}},
      {"priority nan", {"a", "b"}, 4000, prio({{"a", nan}}), {2600, 1400}},
      {"empty priority", {"a", "b"}, 4000, prio({}), {2600, 1400}},
      {"halves round away", {"a", "b", "c"}, 5, std::nullopt, {3, 2, 1}},
      {"zero budget", {"a", "b", "c"}, 0, std::nullopt, {0, 0, 0}},
      {"negative weight clamps", {"a", "b"}, 1000, prio({{"a", 2.0}, {"b", -1.0}}), {2000, 0}},
      {"first entry wins", {"a", "b"}, 100, prio({{"a", 3.0}, {"a", 0.0}, {"b", 1.0}}), {75, 25}},
      {"max budget", {"a"}, std::numeric_limits<std::uint32_t>::max(), std::nullopt,
       {std::numeric_limits<std::uint32_t>::max()}},
  };
  for (const auto& c : cases) {
    // The views point into c.labels, which outlives them within the iteration.
    std::vector<std::string_view> labels(c.labels.begin(), c.labels.end());
    auto shares = allocate_budget(labels, c.budget, c.priority);
    ASSERT_EQ(shares.size(), c.labels.size()) << c.name;
    for (std::size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(shares.at(labels[i]), c.expected[i]) << c.name << " " << labels[i];
  }
}

TEST(BudgetSplit, NoLabelsAndRepeatedLabel) {
  EXPECT_TRUE(allocate_budget({}, 4000, std::nullopt).empty());
  // The second "a" takes the third weight (0.2 of 4000).
  std::vector<std::string_view> labels = {"a", "b", "a"};
  // Shares are keyed by label, so the later 800 replaces the first 2000 and half of the 4000 is
  // handed out.
  auto shares = allocate_budget(labels, 4000, std::nullopt);
  EXPECT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares.at("a"), 800u);
  EXPECT_EQ(shares.at("b"), 1200u);
}

TEST(BudgetSplit, GeometricWeightsSumToOne) {
  // Starts at five because the table pins the fixed weights for two, three and four labels.
  for (std::size_t n : {5u, 8u, 20u}) {
    auto w = default_weights(n);
    double sum = 0.0;
    for (double x : w) sum += x;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_GT(w.front(), w.back());
  }
}

}  // namespace
}  // namespace kelno::cal
