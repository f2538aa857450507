/*
 * Runs ASSEMBLE statements against an in-memory facade and checks the payload together with the
 * budget notes and manifests left behind. Most cases go from text through the parser, an optional
 * edit of the statement, and the assemble step; one enters through the executor's own text entry
 * point. The fixture's facade holds five facts about alice and accumulates notes across runs, so
 * tests that run several statements clear the notes or look at the newest manifest. The last tests
 * call the merge options and the text similarity directly on hand-made grains.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cal/assemble/assemble_exec.hpp"
#include "cal/parser/parser.hpp"
#include "exec_test_facade.hpp"

namespace kelno::cal {
namespace {

class RecordingFacade : public testing::TestFacade {
 public:
  mutable std::vector<bool> budget_notes;
  mutable std::vector<AssemblyManifest> manifests;
  std::vector<SearchHit> stored;
  void note_assembly_budget(bool overflowed) const override { budget_notes.push_back(overflowed); }
  void note_assembly_manifest(const AssemblyManifest& m) const override { manifests.push_back(m); }
  // An unknown hash is a successful result holding an empty optional, not an error. The
  // address-list test depends on this to tell "not stored" from a failed lookup.
  core::Result<std::optional<core::DeserializedGrain>> get(const core::Hash& hash) const override {
    for (const auto& h : stored) {
      if (h.grain.hash == hash) return std::optional<core::DeserializedGrain>(h.grain);
    }
    return std::optional<core::DeserializedGrain>{};
  }
};

class AssembleStatementTest : public ::testing::Test {
 protected:
  // A rate of 1.0 samples every run, which is what lets the tests read manifests.back() as the
  // record of the run just made.
  CalExecutor executor{CalExecutorConfig{.manifest_sample_rate = 1.0}};
  RecordingFacade facade;
  std::vector<std::string> warnings;

  void SetUp() override {
    // The last argument seeds the grain's hash, so the five facts have distinct addresses and can
    // be counted separately in included and dropped lists.
    for (std::uint8_t i = 1; i <= 5; ++i) facade.hits.push_back(testing::fact("alice", "tea " + std::to_string(i), 0.9, i));
  }

  // Parses `text`, lets `edit` adjust the statement (for shapes the text
  // form does not reach directly), and executes it.
  CalResult<CalResultPayload> run(std::string_view text, const std::function<void(AssembleStmt&)>& edit = {}) {
    auto q = parse_with_params(text);
    EXPECT_TRUE(q) << q.error().to_string();
    // A reference into the query, not a copy: an edit changes the statement inside *q too, so both
    // arguments given to execute_assemble agree.
    auto& stmt = std::get<AssembleStmt>(q->statement.node);
    if (edit) edit(stmt);
    return execute_assemble(executor, stmt, facade, *q, warnings);
  }
};

TEST_F(AssembleStatementTest, SingleSourceGrainBudget) {
  auto r = run("ASSEMBLE brief FROM RECALL facts BUDGET 3 GRAINS");
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& g = std::get<payload::Grains>(*r);
  EXPECT_EQ(g.grains.size(), 3u);
  // The total is taken after the budget cut: five facts match, three are kept, and total_available
  // is 3. The two that were cut show up in dropped_hashes and in the source's dropped_count.
  EXPECT_EQ(g.total_available, std::optional<std::uint64_t>(3));
  EXPECT_EQ(facade.budget_notes, (std::vector<bool>{true}));
  ASSERT_EQ(facade.manifests.size(), 1u);
  const auto& m = facade.manifests[0];
  EXPECT_EQ(m.included_hashes.size(), 3u);
  EXPECT_EQ(m.dropped_hashes.size(), 2u);
  EXPECT_EQ(m.budget, (core::Json{{"limit", 3}, {"unit", "grains"}, {"used", 3}}));
  EXPECT_EQ(m.sources, core::Json::parse(R"([{"dropped_count":2,"grain_count":3,"label":""}])"));
}

TEST_F(AssembleStatementTest, SingleSourceBudgetEdges) {
  struct Case {
    const char* text;
    std::size_t kept;
    bool overflow;
  };
  // Overflow means that something was cut, not that the limit was reached: five facts fit a budget
  // of 5 exactly, while a budget of 4 cuts one. A statement without a budget still leaves a note,
  // with overflow false.
  for (const Case& c : {Case{"ASSEMBLE brief FROM RECALL facts BUDGET 5 GRAINS", 5, false},
                        Case{"ASSEMBLE brief FROM RECALL facts BUDGET 4 GRAINS", 4, true},
                        Case{"ASSEMBLE brief FROM RECALL facts", 5, false}}) {
    facade.budget_notes.clear();
    auto r = run(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(std::get<payload::Grains>(*r).grains.size(), c.kept) << c.text;
    EXPECT_EQ(facade.budget_notes, (std::vector<bool>{c.overflow})) << c.text;
  }
  // The newest manifest belongs to the last case, which has no budget, so its limit is null
  // instead of a number.
  EXPECT_TRUE(facade.manifests.back().budget["limit"].is_null());

  // A budget of zero grains keeps nothing and notes the overflow.
  facade.budget_notes.clear();
  // The zero is set by editing the parsed statement. The amount sits in the field named tokens
  // even when the unit is grains.
  auto none = run("ASSEMBLE brief FROM RECALL facts BUDGET 1 GRAINS", [](AssembleStmt& s) { s.budget->tokens = 0; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::get<payload::Grains>(*none).grains.empty());
  EXPECT_EQ(facade.budget_notes, (std::vector<bool>{true}));
  EXPECT_EQ(facade.manifests.back().dropped_hashes.size(), 5u);
}

TEST_F(AssembleStatementTest, SingleSourceTokenBudgetCountsTokensNotGrains) {
  // Three facts' worth of tokens is far less than three hundred grains.
  auto all = run("ASSEMBLE brief FROM RECALL facts BUDGET 300 GRAINS");
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<payload::Grains>(*all).grains.size(), 5u);
  auto r = run("ASSEMBLE brief FROM RECALL facts BUDGET 3 TOKENS");
  ASSERT_TRUE(r) << r.error().to_string();
  // If the unit were ignored, a limit of 3 would keep exactly three facts; fewer than three shows
  // that the cost in tokens was counted.
  EXPECT_LT(std::get<payload::Grains>(*r).grains.size(), 3u);
  EXPECT_EQ(facade.manifests.back().budget["unit"], "tokens");
}

TEST_F(AssembleStatementTest, AddressListSkipsBadEntries) {
  facade.stored.push_back(testing::fact("bob", "coffee", 0.8, 0x42));
  const std::string good = testing::test_hash(0x42).to_hex();
  const std::string unknown = testing::test_hash(0x43).to_hex();
  auto r = run("ASSEMBLE brief FROM RECALL facts", [&](AssembleStmt& s) {
    // Four entries take three paths: the first is not hex, the second is well formed but not
    // stored, and the stored address appears twice. The first two are passed over without failing
    // the statement.
    s.from = HashesSource{{"zz-not-hex", unknown, good, good}};
  });
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& g = std::get<payload::Grains>(*r);
  ASSERT_EQ(g.grains.size(), 2u);  // written twice, returned twice
  EXPECT_EQ(g.grains[0].hash, good);
  // A grain fetched by address gets score 1.0 and the deterministic mark; the 0.8 of the stored
  // hit is not carried over.
  EXPECT_EQ(g.grains[0].score, 1.0);
  EXPECT_TRUE(g.grains[0].is_deterministic);
  EXPECT_EQ(g.grains[0].fields["object"], "coffee");
}

TEST_F(AssembleStatementTest, StreamingAndParameterSources) {
  // Streaming hands back the statement and its options unexecuted, so even a parameter source
  // passes and no recall reaches the facade.
  auto stream = run("ASSEMBLE brief FROM $docs", [](AssembleStmt& s) {
    s.streaming = true;
    s.with_options = {with::Diversity{}};
  });
  ASSERT_TRUE(stream);
  const auto& st = std::get<payload::StreamAssemble>(*stream);
  EXPECT_EQ(std::get<ParameterSource>(st.assemble->from).name, "docs");
  ASSERT_EQ(st.with_options.size(), 1u);
  EXPECT_TRUE(facade.recalls.empty());
  auto param = run("ASSEMBLE brief FROM $docs");
  ASSERT_TRUE(param) << param.error().to_string();
  // Without streaming, the same source yields a successful result with an Unsupported payload, not
  // an error. The two empty checks below cover both runs: neither leaves a budget note or a
  // manifest.
  const auto& u = std::get<payload::Unsupported>(*param);
  EXPECT_EQ(u.statement, "assemble");
  EXPECT_EQ(u.message,
            "Parameter source $docs is not yet supported in single-source ASSEMBLE. Use a RECALL subquery instead.");
  EXPECT_TRUE(facade.budget_notes.empty());
  EXPECT_TRUE(facade.manifests.empty());
}

TEST_F(AssembleStatementTest, WhereFilteringEverythingGivesEmptyGrains) {
  // The WHERE clause is borrowed from a separately parsed RECALL and attached to the ASSEMBLE
  // statement itself.
  auto where = parse_with_params("RECALL facts WHERE subject = \"nobody\"");
  ASSERT_TRUE(where);
  auto r = run("ASSEMBLE brief FROM RECALL facts",
               [&](AssembleStmt& s) { s.where_clause = std::get<RecallStmt>(where->statement.node).where_clause; });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(std::get<payload::Grains>(*r).grains.empty());
  EXPECT_TRUE(facade.manifests.back().included_hashes.empty());
  // Facts removed by the filter do not count as dropped; that list is for candidates lost after
  // filtering.
  EXPECT_TRUE(facade.manifests.back().dropped_hashes.empty());
}

TEST_F(AssembleStatementTest, MultiSourceWithOptionRebuildsTotal) {
  facade.hits.push_back(testing::make_hit(core::GrainType::Goal, core::Json{{"description", "ship it"}}, 0x50));
  auto plain = run("ASSEMBLE brief FROM f: RECALL facts, g: RECALL goals");
  ASSERT_TRUE(plain) << plain.error().to_string();
  const auto& a = std::get<payload::Assembled>(*plain);
  EXPECT_EQ(a.grains.size(), 6u);
  const auto& m = facade.manifests.back();
  // With no BUDGET in the text, a multi-source run reports a limit of 4000 tokens. The second
  // source's allocation of 1400 is 35 percent of it.
  EXPECT_EQ(m.budget, (core::Json{{"limit", 4000}, {"unit", "tokens"}, {"used", a.total_tokens}}));
  ASSERT_TRUE(m.sources.is_array());
  EXPECT_EQ(m.sources[0]["label"], "f");
  EXPECT_EQ(m.sources[1]["tokens_allocated"], 1400);
  EXPECT_TRUE(m.dropped_hashes.empty());

  auto deduped = run("ASSEMBLE brief FROM f: RECALL facts, g: RECALL goals",
                     [](AssembleStmt& s) { s.with_options = {with::Dedup{"subject"}}; });
  ASSERT_TRUE(deduped) << deduped.error().to_string();
  const auto& d = std::get<payload::Assembled>(*deduped);
  EXPECT_EQ(d.grains.size(), 2u);  // one alice fact, the goal without a subject
  // The option runs after the merge, so the total has to follow: six merged grains become two, and
  // total_available is 2, not 6. A grain lacking the dedup field is kept.
  EXPECT_EQ(d.total_available, std::optional<std::uint64_t>(2));
}

TEST_F(AssembleStatementTest, ExecutorDispatchesAssemble) {
  auto r = executor.execute("ASSEMBLE brief FROM f: RECALL facts, n: LITERAL \"remember the milk\"", facade);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(payload_tag(r->payload), "assembled");
  const auto& a = std::get<payload::Assembled>(r->payload);
  ASSERT_EQ(a.sources.size(), 2u);
  EXPECT_EQ(a.sources[1].grain_count, 1u);
  EXPECT_EQ(a.grains.back().grain_type, "literal");
  // One note per statement, not one per source, although two sources were assembled.
  EXPECT_EQ(facade.budget_notes, (std::vector<bool>{false}));
}

// Every grain built here has the same hash, so the merge options under test have to tell grains
// apart by type, fields and score.
CalGrainResult result_grain(std::string type, core::Json fields, double score = 1.0, bool deterministic = false) {
  CalGrainResult g;
  g.hash = std::string(64, 'a');
  g.grain_type = std::move(type);
  g.fields = std::move(fields);
  g.score = score;
  g.is_deterministic = deterministic;
  return g;
}

TEST(AssemblePostMerge, NearDuplicatesAndSimilarity) {
  // 0.5 agrees with comparing adjacent word pairs: each text has three, two are shared, and four
  // are distinct, giving 2/4. Single words would give 3/5. Two blank texts count as equal, and one
  // blank text against a word gives 0.
  EXPECT_DOUBLE_EQ(text_similarity("red green blue black", "red green blue white"), 0.5);
  EXPECT_DOUBLE_EQ(text_similarity("Alice likes tea", "alice likes TEA"), 1.0);
  EXPECT_DOUBLE_EQ(text_similarity("", "  "), 1.0);
  EXPECT_DOUBLE_EQ(text_similarity("word", ""), 0.0);
  // An ASCII-only lowercase would change just the middle letter here and leave the accented ones
  // different.
  EXPECT_DOUBLE_EQ(text_similarity("\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"), 1.0);  // full lowercase

  std::vector<CalGrainResult> grains = {
      result_grain("fact", {{"subject", "Alice"}, {"relation", "likes"}, {"object", "tea"}}),
      result_grain("fact", {{"subject", "alice"}, {"relation", "likes"}, {"object", "tea"}}),
      result_grain("observation", {{"content", "red green blue black"}}),
      result_grain("observation", {{"content", "red green blue white"}}),
      result_grain("observation", core::Json::object()),
      result_grain("observation", core::Json::object()),
  };
  apply_assemble_post_merge_options(grains, {with::Dedup{}});
  // Four of six remain. The first is the earlier spelling, "Alice", and the last has no fields, so
  // a grain without any text can survive dedup.
  ASSERT_EQ(grains.size(), 4u);
  EXPECT_EQ(grains[0].fields["subject"], "Alice");
  EXPECT_EQ(grains[3].fields, core::Json::object());
}

TEST(AssemblePostMerge, ConflictsScoresAndOrder) {
  auto f = [](std::string object, std::int64_t at) {
    return result_grain("fact", {{"subject", "s"}, {"relation", "r"}, {"object", std::move(object)}, {"created_at", at}});
  };
  // Same subject and relation with different objects is a conflict, and one grain is left. The
  // newest created_at wins: x at 5 loses, and the tie at 9 between y and x goes to x, the later
  // one in the list.
  std::vector<CalGrainResult> conflict = {f("x", 5), f("y", 9), f("x", 9)};
  apply_assemble_post_merge_options(conflict, {with::ConflictResolution{}});
  ASSERT_EQ(conflict.size(), 1u);
  EXPECT_EQ(conflict[0].fields["object"], "x");
  EXPECT_EQ(conflict[0].fields["created_at"], 9);

  // Equal objects are no conflict, so all three stay despite their different times.
  std::vector<CalGrainResult> agree = {f("x", 1), f("x", 2), f("x", 3)};
  apply_assemble_post_merge_options(agree, {with::ConflictResolution{}});
  EXPECT_EQ(agree.size(), 3u);

  // The 0.49 grain falls below the minimum of 0.5, while 0.1 is exempt because it is
  // deterministic. The result lists 0.7 ahead of 0.1, the reverse of the input order.
  std::vector<CalGrainResult> scored = {result_grain("fact", {}, 0.1, true), result_grain("fact", {}, 0.49),
                                        result_grain("fact", {}, 0.7)};
  apply_assemble_post_merge_options(scored, {with::MinScore{0.5}, with::Diversity{}});
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].score, 0.7);
  EXPECT_EQ(scored[1].score, 0.1);
}

}  // namespace
}  // namespace kelno::cal
