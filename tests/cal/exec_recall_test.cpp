/*
 * Runs RECALL statements through execute_recall and checks both ends: the RecallParams that
 * reached the facade, read through last(), and the grains and warnings that came back. query_of
 * parses a text, a test may then edit the parsed query, and run executes it with a fresh executor.
 * The recurring theme is the scan limit: work that the facade cannot do for itself makes the
 * executor ask for a whole window of grains, filter or sort them, and cut the rest to the
 * requested count. Blocks within a test share one facade, so last() must be read before the next
 * run and changed settings must be put back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cal/exec/executor.hpp"
#include "cal/exec/recall.hpp"
#include "cal/parser/parser.hpp"
#include "cal/exec_test_facade.hpp"

namespace kelno::cal {
namespace {

using testing::fact;
using testing::TestFacade;

// `n` facts with confidence alternating 0.2 / 0.9 and subjects s0, s1, ...
void fill_facts(TestFacade& facade, std::size_t n) {
  // Even indices get 0.2 and odd ones 0.9, so exactly half of an even-sized set passes a filter at
  // 0.5.
  for (std::size_t i = 0; i < n; ++i) {
    // One byte cannot number 1000 facts, so two are passed: i = 250 gives (250, 0), i = 251 gives
    // (0, 1) and i = 999 gives (246, 3). The pair differs for each i, which keeps the grains
    // distinct.
    facade.hits.push_back(fact("s" + std::to_string(i), "o", i % 2 ? 0.9 : 0.2, static_cast<std::uint8_t>(i % 251),
                               static_cast<std::uint8_t>(i / 251)));
  }
}

// Reports a parse failure through EXPECT, since gtest's ASSERT macros need a void function, and
// then returns a plain RECALL so that the caller never dereferences a missing query.
CalQuery query_of(const std::string& text) {
  auto q = parse_with_params(text);
  EXPECT_TRUE(q.has_value()) << text << ": " << (q ? "" : q.error().to_string());
  if (!q) return CalQuery{CalStatement{RecallStmt{}}, {}, {}, {}, {}, {}, {}, {}};
  return *std::move(q);
}

// The reference points into q, so edits change the query that is run later. Any other statement
// kind makes std::get throw.
RecallStmt& recall_of(CalQuery& q) { return std::get<RecallStmt>(q.statement.node); }

struct Outcome {
  CalResult<CalResultPayload> payload;
  std::vector<std::string> warnings;
  // Builds a new list on every call. A failed recall also gives an empty list, so a test expecting
  // no grains should check the payload as well if the difference matters.
  std::vector<CalGrainResult> grains() const {
    if (!payload) return {};
    return extract_grains(*payload);
  }
};

// Goes straight to execute_recall, past the plan cache and the result envelope, so the warnings
// seen here are those the recall itself adds.
Outcome run(const CalQuery& q, const TestFacade& facade, CalExecutorConfig config = {}) {
  CalExecutor exec(std::move(config));
  // The Count payload is a placeholder overwritten by the next line; the object must exist first
  // because the call appends to its warnings.
  Outcome r{CalResultPayload{payload::Count{}}, {}};
  r.payload = exec.execute_recall(std::get<RecallStmt>(q.statement.node), facade, q, r.warnings);
  return r;
}

PipelineStage order_by_stage(std::string field, bool desc) { return {stage::OrderBy{std::move(field), desc}, std::nullopt}; }
PipelineStage limit_stage(std::uint64_t n) { return {stage::Limit{n}, std::nullopt}; }

// Compares a prefix that includes the window of 1000, so it fits only runs whose scan limit is
// that size. What follows the prefix is free to change.
bool has_w015(const std::vector<std::string>& warnings, const std::string& what) {
  for (const auto& w : warnings)
    if (w.starts_with("CAL-W015: " + what + " ran over the first 1000 matching grains")) return true;
  return false;
}

// Three bounds meet here: the default limit of 50, the configured max_limit (1000 unless set) and
// a hard ceiling of 100000 that no configuration lifts.
TEST(RecallExecLimit, DefaultLimitLimitAndScanWindow) {
  TestFacade facade;
  // More facts than the default limit, so that a missing cut would return 60.
  fill_facts(facade, 60);
  {
    const Outcome r = run(query_of("RECALL facts"), facade);
    ASSERT_TRUE(r.payload.has_value());
    EXPECT_EQ(facade.last().limit, 50U);
    EXPECT_EQ(r.grains().size(), 50U);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(facade.last().grain_type, core::GrainType::Fact);
    // Without ABOUT there is no semantic search, and the results count as deterministic.
    for (const auto& g : r.grains()) EXPECT_TRUE(g.is_deterministic);
  }
  {
    CalQuery q = query_of("RECALL facts");
    // Set on the parsed statement, so the value reaches the executor without passing through the
    // parser.
    recall_of(q).limit = 5000;
    (void)run(q, facade);
    EXPECT_EQ(facade.last().limit, 1000U);
  }
  {
    CalQuery q = query_of("RECALL facts");
    recall_of(q).recent = RecentClause{std::nullopt, 200000};
    facade.read_only = true;
    (void)run(q, facade, CalExecutorConfig{.max_limit = 500000});
    EXPECT_EQ(facade.last().limit, 100000U);
    // The facade is shared with the block below, so the flag goes back.
    facade.read_only = false;
  }
  {
    // Without RECENT or LIMIT the default is capped by the window too.
    (void)run(query_of("RECALL facts"), facade, CalExecutorConfig{.max_limit = 20, .default_limit = 50});
    EXPECT_EQ(facade.last().limit, 20U);
  }
}

// Confidence is checked by the executor after retrieval. Passing LIMIT 10 on would return ten
// grains of which only half match, so the scan widens to 1000 and the cut to 10 follows the
// filter.
TEST(RecallExecWidening, ResidualFilterWidensAndCutsBack) {
  TestFacade facade;
  fill_facts(facade, 1000);
  const Outcome r = run(query_of("RECALL facts WHERE confidence < 0.5 LIMIT 10"), facade);
  ASSERT_TRUE(r.payload.has_value()) << r.payload.error().to_string();
  EXPECT_EQ(facade.last().limit, 1000U);
  const auto grains = r.grains();
  ASSERT_EQ(grains.size(), 10U);
  for (const auto& g : grains) EXPECT_EQ(g.fields["confidence"], 0.2);
  // The 1000 facts fill the window exactly. The executor cannot tell whether more would have
  // matched, and says so.
  EXPECT_TRUE(has_w015(r.warnings, "a post-retrieval WHERE filter"));

  // A scan that is not full warns about nothing.
  TestFacade few;
  // Of 30 facts 15 match, enough for the limit, and the scan stays well below the window, so the
  // result is known to be complete.
  fill_facts(few, 30);
  const Outcome small = run(query_of("RECALL facts WHERE confidence < 0.5 LIMIT 10"), few);
  EXPECT_EQ(small.grains().size(), 10U);
  EXPECT_TRUE(small.warnings.empty());
}

// COUNT, aggregates and a sort by confidence are wrong if they see just the first 50 grains, so
// each scans the whole window. GROUP BY alone does not widen.
TEST(RecallExecWidening, PipelineStagesThatNeedTheWholeWindow) {
  TestFacade facade;
  fill_facts(facade, 1000);
  {
    CalQuery q = query_of("RECALL facts");
    q.pipeline.push_back({stage::Count{}, std::nullopt});
    const Outcome r = run(q, facade);
    EXPECT_EQ(facade.last().limit, 1000U);
    EXPECT_EQ(r.grains().size(), 1000U);  // nothing cut before COUNT
    EXPECT_TRUE(has_w015(r.warnings, "COUNT"));
  }
  {
    CalQuery q = query_of("RECALL facts");
    q.pipeline.push_back(order_by_stage("confidence", true));
    const Outcome r = run(q, facade);
    EXPECT_EQ(facade.last().limit, 1000U);
    // The sort is done by the executor: the facade is not told about an order by confidence.
    EXPECT_FALSE(facade.last().order_by.has_value());
    const auto grains = r.grains();
    ASSERT_EQ(grains.size(), 50U);
    EXPECT_EQ(grains.front().fields["confidence"], 0.9);
    // Of the 1000 grains 500 have 0.9, so all 50 survivors must have it. Cutting to 50 before
    // sorting would have left 0.2 at the end.
    EXPECT_EQ(grains.back().fields["confidence"], 0.9);
    EXPECT_TRUE(has_w015(r.warnings, "ORDER BY confidence"));
  }
  {
    CalQuery q = query_of("RECALL facts");
    q.pipeline.push_back({stage::Aggregate{AggregateFn::Avg, "confidence"}, std::nullopt});
    const Outcome r = run(q, facade);
    EXPECT_TRUE(has_w015(r.warnings, "AVG confidence"));
  }
  {
    CalQuery q = query_of("RECALL facts");
    q.pipeline.push_back({stage::GroupBy{{"subject"}}, std::nullopt});
    (void)run(q, facade);
    EXPECT_EQ(facade.last().limit, 50U);
  }
}

// created_at is an order the facade can apply itself, so the pipeline's row count goes down with
// it and no window scan is needed.
TEST(RecallExecWidening, OrderByCreatedAtPushesTheLimit) {
  TestFacade facade;
  fill_facts(facade, 1000);
  {
    CalQuery q = query_of("RECALL facts");
    q.pipeline = {order_by_stage("created_at", true), limit_stage(20)};
    const Outcome r = run(q, facade);
    EXPECT_EQ(facade.last().order_by, "created_at");
    EXPECT_TRUE(facade.last().descending);
    EXPECT_EQ(facade.last().limit, 20U);
    EXPECT_TRUE(r.warnings.empty());
  }
  {
    CalQuery q = query_of("RECALL facts");
    // The skipped rows must be fetched too: 5 + 20 = 25.
    q.pipeline = {order_by_stage("created_at", true), {stage::Offset{5}, std::nullopt}, limit_stage(20)};
    (void)run(q, facade);
    EXPECT_EQ(facade.last().limit, 25U);
  }
  {
    CalQuery q = query_of("RECALL facts");
    // FIRST needs a single row, so it acts like a limit of 1.
    q.pipeline = {order_by_stage("created_at", false), {stage::First{}, std::nullopt}};
    (void)run(q, facade);
    EXPECT_EQ(facade.last().limit, 1U);
  }
  {
    CalQuery q = query_of("RECALL facts");
    q.pipeline = {order_by_stage("created_at", true), limit_stage(5000)};
    const Outcome r = run(q, facade);
    EXPECT_EQ(facade.last().limit, 1000U);
    // The request for 5000 is held at the window of 1000, and the filled window brings the
    // warning. The escaped bytes are the UTF-8 ellipsis character.
    EXPECT_TRUE(has_w015(r.warnings, "ORDER BY created_at \xE2\x80\xA6 LIMIT 5000"));
  }
  {
    // A LIMIT on the statement itself keeps its own count.
    CalQuery q = query_of("RECALL facts LIMIT 7");
    q.pipeline = {order_by_stage("created_at", true), limit_stage(20)};
    (void)run(q, facade);
    EXPECT_EQ(facade.last().limit, 7U);
  }
}

// Consent subjects may be stored with or without the did: prefix, so a bare name is searched in
// both forms through the subjects list, leaving the single subject unset.
TEST(RecallExecParams, ConsentSubjectsNamespaceAndUser) {
  TestFacade facade;
  facade.namespace_name = "default-ns";
  {
    (void)run(query_of("RECALL consents WHERE subject = \"alice\""), facade);
    EXPECT_FALSE(facade.last().subject.has_value());
    EXPECT_EQ(facade.last().subjects, (std::vector<std::string>{"alice", "did:alice"}));
    EXPECT_EQ(facade.last().namespace_name, "default-ns");
  }
  {
    (void)run(query_of("RECALL consents WHERE subject = \"did:bob\""), facade);
    // A name that already has the prefix is taken as it stands; no bare form is added.
    EXPECT_EQ(facade.last().subjects, (std::vector<std::string>{"did:bob"}));
  }
  {
    (void)run(query_of("RECALL consents WHERE subject IN (\"a\", \"did:a\", \"b\")"), facade);
    // Order of first appearance is kept and repeats are dropped: "a" brings "did:a" with it, so
    // the listed "did:a" adds nothing.
    EXPECT_EQ(facade.last().subjects, (std::vector<std::string>{"a", "did:a", "b", "did:b"}));
  }
  {
    // Namespace and user from the configuration beat those in the query. Otherwise a statement
    // could reach beyond the run it belongs to by naming another user.
    CalExecutorConfig config;
    config.namespace_name = "run-ns";
    config.user_id = "u1";
    (void)run(query_of("RECALL facts WHERE namespace IN (\"x\", \"y\") AND user_id = \"u2\""), facade, config);
    EXPECT_EQ(facade.last().namespace_name, "run-ns");
    EXPECT_FALSE(facade.last().namespaces.has_value());
    EXPECT_EQ(facade.last().user_id, "u1");
  }
  {
    (void)run(query_of("RECALL facts WHERE namespace IN (\"x\")"), facade);
    EXPECT_FALSE(facade.last().namespace_name.has_value());  // the list is enough
  }
}

// The window text keeps the user's wording, while the bounds are milliseconds. Numbers pass
// through unchanged, but UNTIL with a date stops one millisecond before that day begins in UTC:
// 1704067200000 - 1 = 1704067199999.
TEST(RecallExecParams, TimeWindowTextAndBounds) {
  TestFacade facade;
  struct Case {
    const char* text;
    const char* window;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
  };
  const std::vector<Case> cases{
      {"RECALL facts SINCE \"2024-01-01\"", "2024-01-01", 1704067200000, std::nullopt},
      {"RECALL facts UNTIL \"2024-01-01\"", "before 2024-01-01", std::nullopt, 1704067199999},
      {"RECALL facts SINCE \"1000\" UNTIL \"2000\"", "between 1000 and 2000", 1000, 2000},
      {"RECALL facts BETWEEN \"1000\" AND \"2000\"", "between 1000 and 2000", 1000, 2000},
  };
  for (const auto& c : cases) {
    const Outcome r = run(query_of(c.text), facade);
    ASSERT_TRUE(r.payload.has_value()) << c.text << ": " << r.payload.error().to_string();
    EXPECT_EQ(facade.last().time_window, c.window) << c.text;
    EXPECT_EQ(facade.last().since_ms, c.since) << c.text;
    EXPECT_EQ(facade.last().until_ms, c.until) << c.text;
  }
  // The count taken beforehand proves that an unreadable time fails before the facade is asked.
  const std::size_t before = facade.recalls.size();
  const Outcome bad = run(query_of("RECALL facts SINCE \"whenever\""), facade);
  ASSERT_FALSE(bad.payload.has_value());
  EXPECT_EQ(bad.payload.error().code(), "CAL-E002");
  EXPECT_EQ(facade.recalls.size(), before);
}

// The facade announces through its pushdown flags which constraints it applies. By default this
// one returns every hit regardless, so the executor has to check the pushed conditions again on
// each grain.
TEST(RecallExecResidual, PushedLeavesTheFacadeIgnoresAreStillApplied) {
  TestFacade facade;
  // Only the third grain is given user_id, importance and a created_at of 500 here, so the filters
  // on those fields must leave "cy" alone.
  facade.hits = {fact("bob", "green tea", 0.9, 1), fact("ann", "coffee", 0.9, 2),
                 testing::make_hit(core::GrainType::Fact,
                                   core::Json{{"subject", "cy"}, {"object", "tea"}, {"created_at", 500},
                                              {"user_id", "u1"}, {"importance", 0.9}},
                                   3)};
  // Every returned grain must have a string subject, or get would throw.
  auto subjects = [](const Outcome& r) {
    std::vector<std::string> out;
    for (const auto& g : r.grains()) out.push_back(g.fields["subject"].get<std::string>());
    return out;
  };
  EXPECT_EQ(subjects(run(query_of("RECALL facts WHERE object CONTAINS \"tea\""), facade)),
            (std::vector<std::string>{"bob", "cy"}));
  // The condition is still passed down, so a facade may use it to narrow its search.
  EXPECT_EQ(facade.last().object_contains, "tea");
  EXPECT_EQ(facade.last().limit, 1000U);  // checked per grain, so widened
  EXPECT_EQ(subjects(run(query_of("RECALL facts WHERE subject CONTAINS \"o\""), facade)),
            (std::vector<std::string>{"bob"}));
  EXPECT_EQ(subjects(run(query_of("RECALL facts WHERE user_id = \"u1\""), facade)), (std::vector<std::string>{"cy"}));
  EXPECT_EQ(subjects(run(query_of("RECALL facts WHERE importance >= 0.5"), facade)),
            (std::vector<std::string>{"cy"}));
  // The bounds are checked against created_at: 500 lies between 100 and 900.
  EXPECT_EQ(subjects(run(query_of("RECALL facts SINCE \"100\" UNTIL \"900\""), facade)),
            (std::vector<std::string>{"cy"}));
  CalExecutorConfig confined;
  // The configured user confines the recall even though the query names none.
  confined.user_id = "u1";
  EXPECT_EQ(subjects(run(query_of("RECALL facts"), facade, confined)), (std::vector<std::string>{"cy"}));

  // A facade that applies the constraint itself gets no second check.
  facade.pushdown.object_contains = true;
  const Outcome trusted = run(query_of("RECALL facts WHERE object CONTAINS \"tea\""), facade);
  // "coffee" comes back as well, because the flag is taken at its word. With no check left to do,
  // the limit returns to the default 50.
  EXPECT_EQ(trusted.grains().size(), 3U);
  EXPECT_EQ(facade.last().limit, 50U);
}

// A recall has one free-text query. ABOUT occupies it here, so the content condition becomes a
// check on each grain, or it would be lost.
TEST(RecallExecResidual, ContentContainsAfterAboutIsCheckedPerGrain) {
  TestFacade facade;
  facade.hits = {testing::make_hit(core::GrainType::Fact, core::Json{{"content", "green tea"}}, 1),
                 testing::make_hit(core::GrainType::Fact, core::Json{{"content", "coffee"}}, 2)};
  const Outcome about = run(query_of("RECALL facts ABOUT \"drinks\" WHERE content CONTAINS \"tea\""), facade);
  EXPECT_EQ(facade.last().query, "drinks");
  ASSERT_EQ(about.grains().size(), 1U);
  EXPECT_EQ(about.grains()[0].fields["content"], "green tea");
  // Alone, the leaf becomes the free-text query and the facade serves it.
  const Outcome alone = run(query_of("RECALL facts WHERE content CONTAINS \"tea\""), facade);
  EXPECT_EQ(facade.last().query, "tea");
  // Both grains return, coffee included: the leaf counts as served by the facade, and this one
  // does not match text.
  EXPECT_EQ(alone.grains().size(), 2U);
}

// A missing namespace and one that is not a string both read as "shared". emplace suits the first
// insertion but would not replace the 5, hence the plain assignment after it.
TEST(RecallExecParams, HistoryNamespaceOfAGrain) {
  core::DeserializedGrain grain{core::MgHeader{}, core::GrainType::Fact, {}, testing::test_hash(1)};
  EXPECT_EQ(grain_read_namespace(grain), "shared");
  grain.fields.emplace("namespace", 5);
  EXPECT_EQ(grain_read_namespace(grain), "shared");
  grain.fields["namespace"] = "team";
  EXPECT_EQ(grain_read_namespace(grain), "team");
}

TEST(RecallExecWith, OptionsAndTheirErrors) {
  TestFacade facade;
  fill_facts(facade, 4);
  {
    // Options that cannot be honoured are refused before any recall; the unchanged count shows it.
    const std::size_t before = facade.recalls.size();
    const Outcome r = run(query_of("RECALL facts WITH llm_rerank"), facade);
    ASSERT_FALSE(r.payload.has_value());
    EXPECT_TRUE(r.payload.error().to_string().starts_with("CAL-E116: WITH llm_rerank needs an external LLM"));
    EXPECT_EQ(facade.recalls.size(), before);
  }
  {
    const Outcome r = run(query_of("RECALL facts WITH exhaustive"), facade);
    ASSERT_FALSE(r.payload.has_value());
    EXPECT_EQ(r.payload.error().to_string(),
              "CAL-E002: Unexpected token: expected ABOUT clause (WITH exhaustive requires a semantic search "
              "query), found no ABOUT clause");
    EXPECT_TRUE(r.payload.error().hint().has_value());
  }
  {
    const Outcome r = run(query_of("RECALL facts ABOUT \"x\" WITH exhaustive(9)"), facade);
    ASSERT_TRUE(r.payload.has_value()) << r.payload.error().to_string();
    ASSERT_TRUE(facade.last().exhaustive.has_value());
    // The requested 9 rounds are lowered to the maximum of 5 without an error.
    EXPECT_EQ(facade.last().exhaustive->rounds, 5);
    EXPECT_EQ(facade.last().query, "x");
    for (const auto& g : r.grains()) EXPECT_FALSE(g.is_deterministic);
  }
  {
    CalQuery q = query_of("RECALL facts");
    // Each number lies outside its range and is pulled to the nearest bound: 2.0 to 1, 0 to 1, 500
    // to 100. Options given without values get their defaults instead, such as 0.35, 2 and 10 for
    // the census.
    q.with_options = {with::Diversity{2.0}, with::MultiHop{0}, with::SessionCoverage{0}, with::MaxNamespaces{500},
                      with::SessionCensus{std::nullopt, std::nullopt}, with::Rerank{"m"}, with::Superseded{}};
    ASSERT_TRUE(run(q, facade).payload.has_value());
    const RecallParams& p = facade.last();
    EXPECT_EQ(p.diversity, 1.0F);
    EXPECT_EQ(p.multi_hop_depth, 1);
    EXPECT_EQ(p.session_coverage, 1U);
    EXPECT_EQ(p.max_namespaces, 100U);
    EXPECT_EQ(p.session_census, (SessionCensusSettings{0.35, 2, 10}));
    EXPECT_EQ(p.rerank, (RerankRequest{0, "m", 0, 30}));
    // Asking for superseded grains works by switching off the restriction to current ones.
    EXPECT_EQ(p.current_only, false);
  }
}

TEST(RecallExecWith, MinScoreScoreBreakdownAndDedup) {
  TestFacade facade;
  // Two grains share the subject "a" and the last two have no subject at all; the dedup block
  // relies on both.
  facade.hits = {fact("a", "1", 0.9, 1), fact("a", "2", 0.9, 2), fact("b", "3", 0.9, 3),
                 testing::make_hit(core::GrainType::Fact, core::Json{{"object", "4"}}, 4),
                 testing::make_hit(core::GrainType::Fact, core::Json{{"object", "5"}}, 5)};
  facade.hits[1].score = 0.5;
  {
    const Outcome r = run(query_of("RECALL facts WITH min_score(0.7)"), facade);
    // Without ABOUT the threshold is ignored, so even the grain scored 0.5 stays and a warning
    // tells why.
    EXPECT_EQ(r.grains().size(), 5U);
    ASSERT_EQ(r.warnings.size(), 1U);
    EXPECT_TRUE(r.warnings[0].starts_with("CAL-W014: WITH min_score has no effect on RECALL"));
  }
  {
    const Outcome r = run(query_of("RECALL facts ABOUT \"x\" WITH min_score(0.7)"), facade);
    EXPECT_EQ(r.grains().size(), 4U);
    EXPECT_TRUE(r.warnings.empty());
  }
  {
    // These hits carry no breakdown, and the option ends in a warning, not an error.
    const Outcome r = run(query_of("RECALL facts ABOUT \"x\" WITH score_breakdown"), facade);
    ASSERT_EQ(r.warnings.size(), 1U);
    EXPECT_TRUE(r.warnings[0].starts_with("CAL-W014: WITH score_breakdown has no effect on RECALL"));
  }
  {
    const Outcome r = run(query_of("RECALL facts WITH dedup(subject)"), facade);
    std::vector<std::string> objects;
    for (const auto& g : r.grains()) objects.push_back(g.fields["object"].get<std::string>());
    // The first grain of each subject wins, so "2" goes. Grains without the field are not
    // duplicates of one another, so "4" and "5" both stay.
    EXPECT_EQ(objects, (std::vector<std::string>{"1", "3", "4", "5"}));
  }
}

// The option only marks contested grains and keeps the rest; the clause narrows the result to
// them. The difference shows most when there are no forks or when reading them fails.
TEST(RecallExecForks, ContradictionDetectionAndClause) {
  TestFacade facade;
  fill_facts(facade, 4);
  const std::string h0 = facade.hits[0].grain.hash.to_hex();
  const std::string h1 = facade.hits[1].grain.hash.to_hex();
  const std::string h2 = facade.hits[2].grain.hash.to_hex();
  {
    // No forks at all: marking leaves the results alone, narrowing empties them.
    const Outcome marked = run(query_of("RECALL facts WITH contradiction_detection"), facade);
    ASSERT_EQ(marked.grains().size(), 4U);
    for (const auto& g : marked.grains()) EXPECT_FALSE(g.contested_by.has_value());
    EXPECT_TRUE(run(query_of("RECALL facts CONTRADICTIONS"), facade).grains().empty());
  }
  // The third head matches no hit, standing for a rival grain that the recall did not return.
  facade.forks = {ForkGroupInfo{"", "s0", "likes", {h0, h2, std::string(64, 'f')}}};
  {
    const Outcome r = run(query_of("RECALL facts WITH contradiction_detection"), facade);
    const auto grains = r.grains();
    ASSERT_EQ(grains.size(), 4U);
    // Each grain lists the other heads of its group, never itself, including the one absent from
    // the results.
    EXPECT_EQ(grains[0].contested_by, (std::vector<std::string>{h2, std::string(64, 'f')}));
    EXPECT_EQ(grains[2].contested_by, (std::vector<std::string>{h0, std::string(64, 'f')}));
    EXPECT_FALSE(grains[1].contested_by.has_value());
  }
  {
    const Outcome r = run(query_of("RECALL facts CONTRADICTIONS"), facade);
    const auto grains = r.grains();
    // Narrowing is done per grain after retrieval, so it widens the scan like any other residual
    // filter.
    EXPECT_EQ(facade.last().limit, 1000U);
    ASSERT_EQ(grains.size(), 2U);
    EXPECT_EQ(grains[0].hash, h0);
    EXPECT_EQ(grains[1].hash, h2);
  }
  {
    // Marking is an extra, so its failure costs just a warning and all 4 grains remain. The clause
    // must not pass unverified grains off as contested, so it returns none.
    facade.forks_error = core::KelnoError::storage("disk");
    const Outcome marked = run(query_of("RECALL facts WITH contradiction_detection"), facade);
    EXPECT_EQ(marked.grains().size(), 4U);
    ASSERT_EQ(marked.warnings.size(), 1U);
    EXPECT_TRUE(marked.warnings[0].starts_with("contradiction detection unavailable ("));
    const Outcome narrowed = run(query_of("RECALL facts CONTRADICTIONS"), facade);
    EXPECT_TRUE(narrowed.grains().empty());
    facade.forks_error.reset();
  }
  (void)h1;
}

// The sub-query's grains supply keys of namespace, subject and relation, and only fork groups with
// such a key count.
TEST(RecallExecForks, ScopeKeysFromTheSubQuery) {
  TestFacade facade;
  fill_facts(facade, 3);
  const std::string h0 = facade.hits[0].grain.hash.to_hex();
  const std::string h1 = facade.hits[1].grain.hash.to_hex();
  facade.forks = {ForkGroupInfo{"", "s0", "likes", {h0, h1}}};
  const Outcome scoped = run(query_of("RECALL facts CONTRADICTIONS OF (RECALL facts WHERE subject = \"s0\")"), facade);
  ASSERT_TRUE(scoped.payload.has_value()) << scoped.payload.error().to_string();
  // Both heads return although the second has subject s1: membership goes by hash, and the
  // sub-query only selects the group.
  EXPECT_EQ(scoped.grains().size(), 2U);

  // Same subject, relation and heads, but a foreign namespace, so the key no longer matches.
  facade.forks = {ForkGroupInfo{"elsewhere", "s0", "likes", {h0, h1}}};
  const Outcome unmatched = run(query_of("RECALL facts CONTRADICTIONS OF (RECALL facts WHERE subject = \"s0\")"), facade);
  EXPECT_TRUE(unmatched.grains().empty());
}

TEST(RecallExecForks, SubQueryWithoutGrainsScopesToNothing) {
  TestFacade facade;
  fill_facts(facade, 2);
  facade.forks = {ForkGroupInfo{"", "s0", "likes", {facade.hits[0].grain.hash.to_hex(), facade.hits[1].grain.hash.to_hex()}}};
  CalQuery q = query_of("RECALL facts");
  // An EXISTS sub-query yields no grains. Its empty key set must select nothing; reading it as "no
  // scope" would return every contested grain.
  recall_of(q).contradictions = ContradictionsClause{std::nullopt, Box<CalStatement>(CalStatement{ExistsStmt{}})};
  const Outcome r = run(q, facade);
  ASSERT_TRUE(r.payload.has_value()) << r.payload.error().to_string();
  EXPECT_TRUE(r.grains().empty());
  // Searches the whole list, so other warnings may come before or after this one.
  EXPECT_NE(std::find(r.warnings.begin(), r.warnings.end(),
                      "CONTRADICTIONS OF (...) sub-query returned no grains; no keys to scope by"),
            r.warnings.end());
}

// The namespace comes from the grain, else from the default, else it is empty. The third grain has
// no relation and therefore gives no key.
TEST(RecallExecForks, ScopeKeysAndShowForks) {
  std::vector<CalGrainResult> grains(3);
  grains[0].fields = core::Json{{"subject", "a"}, {"relation", "r"}, {"namespace", "n1"}};
  grains[1].fields = core::Json{{"subject", "a"}, {"relation", "r"}};
  grains[2].fields = core::Json{{"subject", "a"}};
  EXPECT_EQ(contradiction_scope_keys(grains, "dflt"), (ForkKeys{{"n1", "a", "r"}, {"dflt", "a", "r"}}));
  EXPECT_EQ(contradiction_scope_keys(grains, std::nullopt), (ForkKeys{{"n1", "a", "r"}, {"", "a", "r"}}));

  TestFacade facade;
  EXPECT_EQ(payload_json(show_forks(facade)), R"({"type":"forks","forks":[]})");
  facade.forks = {ForkGroupInfo{"n", "s", "r", {"h1", "h2"}}};
  // Within a fork the keys are in alphabetical order, while the payload itself starts with type.
  EXPECT_EQ(payload_json(show_forks(facade)),
            R"({"type":"forks","forks":[{"heads":["h1","h2"],"namespace":"n","relation":"r","subject":"s"}]})");
  facade.forks_error = core::KelnoError::storage("disk");
  const auto failed = show_forks(facade);
  // show_forks returns a payload rather than a result, so a store failure has to travel as an
  // Unsupported message.
  ASSERT_TRUE(std::holds_alternative<payload::Unsupported>(failed));
  EXPECT_TRUE(std::get<payload::Unsupported>(failed).message.starts_with("SHOW FORKS failed: STO-E001"));
}

// A recall failure passes through the store-error mapping: the crypto error becomes CAL-E090 and
// keeps its own code beside it.
TEST(RecallExecErrors, StoreErrorsAreMapped) {
  TestFacade facade;
  facade.recall_error = core::KelnoError::crypto("bad key");
  const Outcome r = run(query_of("RECALL facts"), facade);
  ASSERT_FALSE(r.payload.has_value());
  EXPECT_EQ(r.payload.error().code(), "CAL-E090");
  EXPECT_EQ(r.payload.error().store_code(), "CRY-E001");
}

}  // namespace
}  // namespace kelno::cal
