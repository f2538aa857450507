/*
 * Runs ASSEMBLE statements from query text through the parser and AssembleEngine against a fake
 * facade, then checks the payload, the warnings and the budget notes. The fixture loads four facts
 * and four goals, and run() returns result and warnings together. The tests cover the budget
 * split, pinned sources, duplicates, the subject warning and the relevance judge. Token budgets
 * that must be exact are computed from result_tokens, so they follow the token count if it
 * changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cal/assemble/assemble_engine.hpp"
#include "cal/exec/hits.hpp"
#include "cal/parser/parser.hpp"
#include "exec_test_facade.hpp"
#include "fn_decider.hpp"

namespace kelno::cal {
namespace {

using testing::TestFacade;

class BudgetFacade : public TestFacade {
 public:
  // Mutable because the overridden hook is const. Each call adds an entry, so the tests check how
  // often the engine reports as well as what it reports.
  mutable std::vector<bool> budget_notes;
  void note_assembly_budget(bool overflowed) const override { budget_notes.push_back(overflowed); }
};

SearchHit goal(std::string description, std::uint8_t seed) {
  return testing::make_hit(core::GrainType::Goal, core::Json{{"description", std::move(description)}}, seed);
}

struct Outcome {
  CalResult<CalResultPayload> result;
  std::vector<std::string> warnings;
};

class AssembleEngineTest : public ::testing::Test {
 protected:
  CalExecutor executor{CalExecutorConfig{}};
  BudgetFacade facade;

  void SetUp() override {
    // The seeds of facts and goals do not overlap; the tests count on eight distinct grains, since
    // a repeated hash would be removed as a duplicate.
    for (std::uint8_t i = 1; i <= 4; ++i) facade.hits.push_back(testing::fact("alice", "tea " + std::to_string(i), 0.9, i));
    for (std::uint8_t i = 11; i <= 14; ++i) facade.hits.push_back(goal("ship release " + std::to_string(i), i));
  }

  // Uses the fixture's facade, so budget notes add up when one test calls run() twice. The text
  // must hold an ASSEMBLE statement, or std::get throws.
  Outcome run(std::string_view text) {
    auto q = parse_with_params(text);
    EXPECT_TRUE(q) << q.error().to_string();
    // Outcome needs some result to be built; this error is a filler that execute() overwrites.
    Outcome r{std::unexpected(CalError(CalErrorKind::EmptyQuery, {})), {}};
    AssembleEngine engine(executor);
    r.result = engine.execute(std::get<AssembleStmt>(q->statement.node), facade, *q, r.warnings);
    return r;
  }
};

// Returns a reference into `r`, so the Outcome must be kept in a variable for as long as the
// payload is read.
const payload::Assembled& assembled(const Outcome& r) {
  EXPECT_TRUE(r.result.has_value()) << r.result.error().to_string();
  return std::get<payload::Assembled>(*r.result);
}

// Matches by prefix, as each warning starts with its code.
bool has_warning(const Outcome& r, std::string_view code) {
  for (const auto& w : r.warnings) {
    if (w.starts_with(code)) return true;
  }
  return false;
}

TEST_F(AssembleEngineTest, TwoSourcesSplitTheBudget) {
  // The facts differ in one digit of their object, so the size of the first stands for all four.
  const std::uint32_t per_fact = result_tokens(hits_to_grain_results({facade.hits[0]}).front());
  // The first source's 65% share holds two of its four facts.
  const std::uint32_t budget = 4 * per_fact;
  // lround rounds halves away from zero, as the split does. With facts of 10 tokens the budget is
  // 40 and the share 26: two facts use 20, and a third would need 30.
  const auto share = static_cast<std::uint32_t>(std::lround(0.65 * budget));
  auto r = run("ASSEMBLE brief FROM f: RECALL facts, g: RECALL goals BUDGET " + std::to_string(budget) + " TOKENS");
  const auto& a = assembled(r);
  ASSERT_EQ(a.sources.size(), 2u);
  const auto& f = a.sources[0];
  const auto& g = a.sources[1];
  EXPECT_EQ(f.label, "f");
  EXPECT_EQ(f.tokens_allocated, share);
  EXPECT_EQ(f.grain_count, 2u);
  EXPECT_EQ(f.tokens_used, 2 * per_fact);
  EXPECT_LE(f.tokens_used, f.tokens_allocated);
  // Nothing vanishes: each fact is either kept or listed as dropped.
  EXPECT_EQ(f.grain_count + f.dropped.size(), 4u);
  // The second source's cap is its share, bounded by what the first left.
  EXPECT_EQ(g.tokens_allocated, std::min<std::uint32_t>(budget - share, budget - f.tokens_used));
  EXPECT_EQ(g.grain_count + g.dropped.size(), 4u);
  EXPECT_EQ(a.grains.size(), f.grain_count + g.grain_count);
  EXPECT_EQ(a.grains.front().grain_type, "fact");
  EXPECT_EQ(a.grains.back().grain_type, "goal");
  EXPECT_EQ(a.total_tokens, f.tokens_used + g.tokens_used);
  EXPECT_EQ(a.budget_limit, std::optional<std::uint32_t>(budget));
  // Counts the grains found before the budget cut, not those kept.
  EXPECT_EQ(a.total_available, std::optional<std::uint64_t>(8));
  // One note for the whole statement, not one per source.
  ASSERT_EQ(facade.budget_notes, (std::vector<bool>{true}));
  ASSERT_TRUE(has_warning(r, "CAL-W017"));
  const std::string expected_tail = " Raise the budget (ceiling 16000 tokens), or narrow the source.";
  EXPECT_TRUE(r.warnings.back().ends_with(expected_tail)) << r.warnings.back();
  EXPECT_TRUE(r.warnings.back().starts_with("CAL-W017: BUDGET " + std::to_string(budget) + " tokens dropped " +
                                            std::to_string(f.dropped.size() + g.dropped.size()) + " of 8 grains"))
      << r.warnings.back();
}

TEST_F(AssembleEngineTest, DefaultBudgetKeepsEverythingAndNotesNoOverflow) {
  auto r = run("ASSEMBLE brief FROM f: RECALL facts, g: RECALL goals");
  const auto& a = assembled(r);
  EXPECT_EQ(a.budget_limit, std::optional<std::uint32_t>(4000));
  // 65% of the default 4000, the first of two default weights.
  EXPECT_EQ(a.sources[0].tokens_allocated, 2600u);
  EXPECT_EQ(a.grains.size(), 8u);
  EXPECT_EQ(facade.budget_notes, (std::vector<bool>{false}));
  EXPECT_FALSE(has_warning(r, "CAL-W017"));
}

TEST_F(AssembleEngineTest, TinyBudgetStillKeepsEachSourcesFirstResult) {
  // One token splits into 0.5, 0.3 and 0.2, which round to 1, 0 and 0. The second and third
  // sources therefore have no allowance and still keep one result each.
  auto r = run("ASSEMBLE brief FROM f: RECALL facts, g: RECALL goals, l: LITERAL \"note\" BUDGET 1 TOKENS");
  const auto& a = assembled(r);
  ASSERT_EQ(a.sources.size(), 3u);
  for (const auto& s : a.sources) EXPECT_EQ(s.grain_count, 1u) << s.label;
  EXPECT_EQ(a.sources[1].tokens_allocated, 0u);
  // The first-result rule outranks the budget, so the total may exceed the limit.
  EXPECT_GT(a.total_tokens, 1u);
}

TEST_F(AssembleEngineTest, GrainsUnitIsRefusedNotReadAsTokens) {
  auto r = run("ASSEMBLE brief FROM f: RECALL facts, g: RECALL goals BUDGET 50 GRAINS");
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().code(), "CAL-E092");
  EXPECT_NE(r.result.error().to_string().find("grains"), std::string::npos);
  // The refusal comes before any budget is reported to the facade.
  EXPECT_TRUE(facade.budget_notes.empty());
}

TEST_F(AssembleEngineTest, PinnedSourcesAgainstTheBudget) {
  // Measured with the same literal text as the query, so the budget below fits the pinned source
  // exactly.
  const std::uint32_t pin = result_tokens(literal_result("pinned text"));
  auto fits = run("ASSEMBLE brief FROM p: PIN LITERAL \"pinned text\", f: RECALL facts BUDGET " +
                  std::to_string(pin) + " TOKENS");
  const auto& a = assembled(fits);
  EXPECT_EQ(a.sources[0].grain_count, 1u);
  EXPECT_EQ(a.sources[0].tokens_allocated, pin);
  EXPECT_EQ(a.sources[1].tokens_allocated, 0u);  // share of B - P = 0
  EXPECT_EQ(a.sources[1].grain_count, 1u);

  // The first pin alone uses up the budget, so the second cannot fit and the statement fails
  // instead of dropping a pinned source. The labels are declared as z, a to show that the message
  // sorts them.
  auto over = run("ASSEMBLE brief FROM z: PIN LITERAL \"pinned text\", a: PIN LITERAL \"x\" BUDGET " +
                  std::to_string(pin) + " TOKENS");
  ASSERT_FALSE(over.result.has_value());
  EXPECT_EQ(over.result.error().code(), "CAL-E122");
  EXPECT_TRUE(over.result.error().to_string().starts_with("CAL-E122: pinned ASSEMBLE source(s) [a, z] need "))
      << over.result.error().to_string();
}

TEST_F(AssembleEngineTest, DuplicatesAcrossSources) {
  // Without WITH dedup the later copy of a hash goes; literals always stay.
  auto plain = run("ASSEMBLE brief FROM a: RECALL facts, b: RECALL facts, x: LITERAL \"hi\", y: LITERAL \"hi\"");
  const auto& p = assembled(plain);
  EXPECT_EQ(p.sources[0].grain_count, 4u);
  EXPECT_EQ(p.sources[1].grain_count, 0u);
  EXPECT_EQ(p.sources[2].grain_count, 1u);
  EXPECT_EQ(p.sources[3].grain_count, 1u);
  // Ten results come in, but the four facts that arrive twice count once: 4 facts plus 2 literals.
  EXPECT_EQ(p.total_available, std::optional<std::uint64_t>(6));

  // With WITH dedup the PRIORITY order decides which source keeps a copy;
  // the two literals share one key and only the higher-ranked one stays.
  auto ranked = run(
      "ASSEMBLE brief FROM a: RECALL facts, b: RECALL facts, x: LITERAL \"hi\", y: LITERAL \"hi\" "
      "PRIORITY b > y > a > x WITH dedup");
  const auto& d = assembled(ranked);
  // PRIORITY changes who keeps a copy, not the position in `sources`: index 0 is still `a`, the
  // first in FROM.
  EXPECT_EQ(d.sources[0].grain_count, 0u);
  EXPECT_EQ(d.sources[1].grain_count, 4u);
  EXPECT_EQ(d.sources[2].grain_count, 0u);
  EXPECT_EQ(d.sources[3].grain_count, 1u);
}

TEST_F(AssembleEngineTest, SubjectFilterWarningListsUnfilteredSources) {
  auto r = run("ASSEMBLE brief FROM a: RECALL facts WHERE subject = \"alice\", n: LITERAL \"x\", g: RECALL goals");
  ASSERT_TRUE(r.result.has_value()) << r.result.error().to_string();
  ASSERT_TRUE(has_warning(r, "CAL-W009"));
  // The literal is listed too, and the labels follow FROM order. The filtered source `a` is
  // absent.
  EXPECT_NE(r.warnings.front().find("[n, g]"), std::string::npos) << r.warnings.front();
}

TEST_F(AssembleEngineTest, SubjectReferenceTest) {
  // Returns the condition by value, because the parsed query ends with the lambda.
  auto cond = [](std::string_view where) {
    auto q = parse_with_params("RECALL facts WHERE " + std::string(where));
    EXPECT_TRUE(q) << q.error().to_string();
    return std::get<RecallStmt>(q->statement.node).where_clause->condition;
  };
  EXPECT_TRUE(AssembleEngine::condition_references_subject(cond("subject = \"a\"")));
  EXPECT_TRUE(AssembleEngine::condition_references_subject(cond("confidence > 0.5 AND subject IN (\"a\", \"b\")")));
  // One branch of an OR is enough, even though rows with other subjects can still match.
  EXPECT_TRUE(AssembleEngine::condition_references_subject(cond("confidence > 0.5 OR subject = \"a\"")));
  // A negated subject does not count, since it does not narrow the source to one.
  EXPECT_FALSE(AssembleEngine::condition_references_subject(cond("NOT subject = \"a\"")));
  // Field names are compared with case.
  EXPECT_FALSE(AssembleEngine::condition_references_subject(cond("Subject = \"a\"")));
}

TEST_F(AssembleEngineTest, EmptyFromListGivesEmptyGrains) {
  // Built by hand to reach the engine with an explicitly empty source list. The answer is then a
  // plain Grains payload, not an Assembled one, and no budget is noted.
  AssembleStmt stmt;
  stmt.sources = std::vector<NamedSource>{};
  std::vector<std::string> warnings;
  auto result = AssembleEngine(executor).execute(stmt, facade, CalQuery{}, warnings);
  ASSERT_TRUE(result.has_value());
  const auto& g = std::get<payload::Grains>(*result);
  EXPECT_TRUE(g.grains.empty());
  EXPECT_EQ(g.total_available, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(facade.budget_notes.empty());
}

TEST_F(AssembleEngineTest, JudgedOffTopicResultsLeaveBeforeTheBudget) {
  // The judge scores the first candidate 0 and the rest 3.
  namespace decide = core::decide;
  facade.judge = std::make_shared<testing::FnDecider>([](const decide::DecideRequest& req) -> decide::DecideResult<decide::Decision> {
    decide::Decision d;
    for (const auto& [id, q] : req.questions) {
      if (std::holds_alternative<decide::ScoreQuestion>(q)) {
        // Score 0 marks the first candidate off-topic, which removes it; 3 is the top of the scale
        // and keeps the others.
        d.answers[id] = decide::ScoreAnswer{id == "rel_0" ? 0.0F : 3.0F, {}, 0.0F, {}};
      } else {
        d.answers[id] = decide::NoulAnswer{0.0F};
      }
    }
    d.provider = "judge";
    d.calibrated = true;
    return d;
  });
  auto r = run("ASSEMBLE brief FROM f: RECALL facts ABOUT \"tea\", g: RECALL goals");
  const auto& a = assembled(r);
  EXPECT_EQ(a.sources[0].grain_count, 3u);
  // Judged-out grains land in the same `dropped` list as those cut by the budget, so the list
  // alone does not tell the cause.
  ASSERT_EQ(a.sources[0].dropped.size(), 1u);
  EXPECT_EQ(a.sources[0].dropped[0].fields["object"], "tea 1");
  EXPECT_EQ(a.sources[1].grain_count, 4u);  // no ABOUT: never judged
  // Removal by the judge is not an overflow: the note stays false and CAL-W019 appears in place of
  // CAL-W017.
  EXPECT_EQ(facade.budget_notes, (std::vector<bool>{false}));
  ASSERT_TRUE(has_warning(r, "CAL-W019"));
  EXPECT_FALSE(has_warning(r, "CAL-W017"));
  EXPECT_NE(r.warnings.back().find("decision backend judge judged 1 grain(s) from source(s) [f]"), std::string::npos);
}

}  // namespace
}  // namespace kelno::cal
