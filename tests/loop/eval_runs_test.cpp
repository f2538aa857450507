// Reading recorded evaluation runs and the values their metrics name.
#include <gtest/gtest.h>

#include "loop/eval/eval_runs.hpp"
#include "memory_substrate.hpp"

namespace kelno::loop::eval {
namespace {

using loop::testing::MemorySubstrate;

constexpr std::string_view kSet = "abc";

// The object is JSON text held in a string, not a nested value. The default subject ends in the
// same id as kSet, which ties the run to the set being read.
void run_fact(MemorySubstrate& s, std::string object, std::int64_t at = 1000, std::string subject = "evalset:abc") {
  s.add("fact", "agent:harness",
        core::Json{{"relation", "mg:eval_run"}, {"subject", std::move(subject)}, {"object", std::move(object)}}, at);
}

// Writes a complete spend record, then applies the extras: a null removes a field and any other
// value replaces or adds one. This lets a test make a record incomplete.
void spend(MemorySubstrate& s, std::string run_id, core::Json extra = core::Json::object()) {
  core::Json f{{"observation_kind", "run_outcome"}, {"run_id", std::move(run_id)}, {"spent_input_tokens", 10},
               {"spent_output_tokens", 5},          {"spent_usd_micros", 2500000},  {"spent_wall_ms", 40}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null()) f.erase(k);
    else f[k] = v;
  }
  s.add("observation", "agent:harness", f);
}

TEST(EvalRunsTest, KeepsOnlyWellFormedRunsInOrder) {
  MemorySubstrate s;
  // Runs sort by time, then by run id: "z" at 1000 comes first, and "a" goes before "b" at 2000
  // although it was added later.
  run_fact(s, R"({"run_id":"b","passed":5,"failed":1})", 2000);
  run_fact(s, R"({"run_id":"a","passed":5,"failed":0})", 2000);
  run_fact(s, R"({"run_id":"z","passed":1,"failed":0})", 1000);
  // From here on each run breaks one rule: a fractional count, a negative count, a numeric id,
  // another set, a nested object in place of text, and text that does not parse. Each is dropped
  // without failing the read.
  run_fact(s, R"({"run_id":"x","passed":3.0,"failed":0})");
  run_fact(s, R"({"run_id":"x","passed":-1,"failed":0})");
  run_fact(s, R"({"run_id":7,"passed":1,"failed":0})");
  run_fact(s, R"({"run_id":"x","passed":1,"failed":0})", 1000, "evalset:other");
  s.add("fact", "agent:harness", core::Json{{"relation", "mg:eval_run"}, {"subject", "evalset:abc"},
                                            {"object", core::Json{{"run_id", "o"}, {"passed", 1}, {"failed", 0}}}});
  run_fact(s, "not json");
  auto runs = eval_runs(s, kSet, std::nullopt).value();
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.run_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"z", "a", "b"}));
}

TEST(EvalRunsTest, SpendJoinsByRunIdWhenComplete) {
  MemorySubstrate s;
  run_fact(s, R"({"run_id":"a","passed":5,"failed":0})");
  run_fact(s, R"({"run_id":"b","passed":5,"failed":0})");
  spend(s, "a");
  // Without its wall time the record for "b" is incomplete, so the run is kept but gets no spend
  // at all, not a partial one.
  spend(s, "b", core::Json{{"spent_wall_ms", nullptr}});
  auto runs = eval_runs(s, kSet, std::nullopt).value();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].spend, (RunSpend{10, 5, 2500000, 40}));
  EXPECT_FALSE(runs[1].spend);
}

TEST(RunValueTest, Table) {
  MemorySubstrate s;
  run_fact(s, R"({"run_id":"spent","passed":5,"failed":0})");
  run_fact(s, R"({"run_id":"own","passed":2,"failed":2,"input_tokens":3,"output_tokens":4,"score":12.5,"label":"x",)"
              R"("effects":2,"wall_ms":9,"usd_micros":1000000})");
  // Tokens need both halves, so an input count alone gives no value. With no cases passed or
  // failed the total is 0, but the ratios have no value.
  run_fact(s, R"({"run_id":"half","passed":0,"failed":0,"input_tokens":3})");
  // The text "3" is not a number, and it also blocks the joined spend: tokens has no value here,
  // though the spend record would give 15.
  run_fact(s, R"({"run_id":"texty","passed":1,"failed":0,"input_tokens":"3"})");
  spend(s, "spent");
  spend(s, "texty");
  auto runs = eval_runs(s, kSet, std::nullopt).value();
  // Returns a reference into runs, so runs must not change while it is in use.
  auto run = [&](std::string_view id) -> const EvalRun& {
    for (const auto& r : runs) {
      if (r.run_id == id) return r;
    }
    return runs.front();
  };
  struct Case {
    std::string_view run, field;
    std::optional<double> want;
  };
  // For "spent", 2500000 micros are 2.5 usd, and over 5 passes that is 0.5 each. "own" has no
  // spend record and uses its own fields: 3 + 4 = 7 tokens and 2 failures of 4, or 0.5.
  const Case cases[] = {
      {"spent", "usd", 2.5},          {"spent", "cost_per_pass", 0.5}, {"spent", "tokens", 15},
      {"spent", "wall_ms", 40},       {"spent", "effects", std::nullopt}, {"spent", "total", 5},
      {"spent", "error_rate", 0.0},   {"own", "tokens", 7},            {"own", "score", 12.5},
      {"own", "label", std::nullopt}, {"own", "usd", 1.0},             {"own", "wall_ms", 9},
      {"own", "effects", 2},          {"own", "error_rate", 0.5},      {"own", "missing", std::nullopt},
      {"half", "tokens", std::nullopt}, {"half", "error_rate", std::nullopt},
      {"half", "cost_per_pass", std::nullopt}, {"half", "total", 0},    {"texty", "tokens", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(run_value(run(c.run), c.field), c.want) << c.run << " " << c.field;
}

}  // namespace
}  // namespace kelno::loop::eval
