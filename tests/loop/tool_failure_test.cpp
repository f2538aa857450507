/*
 * Checks how failed tool calls are grouped into drafts: error texts are reduced to signatures,
 * failures are counted per tool and signature, and clusters that pass the floors become drafts
 * with evidence, a metric and a proposed fact. The fixture writes tool grains into the rig's
 * substrate, and the tests then run the analyzer over them at a fixed clock. The later tests
 * attach a scripted decider, which has to be set on the rig before the run, to follow how a cause
 * is chosen for a cluster and when the draft is stamped as judged by a model.
 */
#include "loop/analyzers/tool_failure.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/json/json_writer.hpp"
#include "loop/analyzer_rig.hpp"
#include "loop/fake_decider.hpp"

namespace kelno::loop {
namespace {

using ::testing::ElementsAre;
using testing::address;
using testing::AnalyzerRig;
using testing::cal_text;
using testing::targets;

// Day 100 in milliseconds, far enough from zero that a 31-day window still starts at a positive
// time. The LL suffix makes the product 64-bit; 8,640,000,000 does not fit in 32 bits.
constexpr std::int64_t kToolFailureNow = 100 * 86'400'000LL;

// Answers a cause classification: each question about a failure text listed
// in `causes` gets that distribution over the causes, other questions none.
testing::ScriptedDecisions::Answer causes_by_text(std::map<std::string, core::Json> causes) {
  // The map is moved into the lambda, because the returned answer function is called long after
  // this function's argument is gone.
  return [causes = std::move(causes)](const core::Json& request) -> std::expected<std::string, LoopError> {
    core::Json answers = core::Json::object();
    // The request lists the failure texts under the same ids as its questions, so an id leads to
    // its text and the text to the scripted distribution.
    const auto& listed = request["state"]["failures"];
    for (const auto& [id, question] : request["questions"].items()) {
      const auto text = listed.find(id);
      if (text == listed.end()) continue;
      const auto d = causes.find(text->get<std::string>());
      // A text without a script gets no entry at all, so the reply may answer fewer questions than
      // were asked.
      if (d != causes.end()) answers[id] = {{"type", "choice"}, {"probabilities", d->second}};
    }
    return core::write_sorted(core::Json{{"answers", answers}, {"provider", "p"}, {"model", "m"}, {"latency_ms", 7}});
  };
}

// A signature is the trimmed, lowercased text in which a run of digits becomes one "#" and a word
// with a slash becomes "<path>". "30s" turns into "#s", and "2.0.1-rc3" into "#.#.#-rc#" because
// each run is replaced on its own.
TEST(NormalizeSignature, Examples) {
  struct Case {
    std::string_view text;
    std::string_view signature;
  };
  const Case cases[] = {
      {"  Timeout after 30s calling /api/items  ", "timeout after #s calling <path>"},
      {"ERROR 404: user 12345 not found", "error #: user # not found"},
      {"Version 2.0.1-rc3", "version #.#.#-rc#"},
      {"", ""},
      {" \t\n ", ""},
      // Unicode trim and lowercase; words split at any White_Space run.
      {"\u00a0\u00c9CHEC\u3000du  CHARGEMENT\u00a0", "\u00e9chec du chargement"},
      // A backslash anywhere makes the word a path; other scripts' digits stay.
      {"open C:\\tmp\\x failed", "open <path> failed"},
      {"code \u0663\u0664 and 34", "code \u0663\u0664 and #"},
      {"İstanbul", "i\u0307stanbul"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_signature(c.text), c.signature) << c.text;
}

TEST(NormalizeSignature, CutsAtEightyCharactersBeforeReplacing) {
  // 79 letters and then digits: only the first digit survives the cut, and
  // it still becomes one "#".
  const std::string head(79, 'a');
  EXPECT_EQ(normalize_signature(head + "12345"), head + "#");
  // The cut counts characters, not bytes.
  const std::string wide = std::string(80, 'x') + "\u00e9";
  // The accented letter takes two bytes in UTF-8, so these 80 characters are 81 bytes; a cut by
  // bytes would lose the last "x".
  EXPECT_EQ(normalize_signature("\u00e9" + std::string(79, 'x') + "tail"), "\u00e9" + std::string(79, 'x'));
  // Here the accented letter is character 81 and is dropped whole, leaving no stray half of its
  // encoding.
  EXPECT_EQ(normalize_signature(wide), std::string(80, 'x'));
}

// Holds one rig and one analyzer per test. Grains pile up in the rig, so a test that runs several
// scenarios has to clear them in between.
struct ToolFailureFixture : ::testing::Test {
  AnalyzerRig rig;
  ToolFailureClustering analyzer;
  // Source of the hash prefixes. It is not reset when grains are cleared, so hashes stay distinct
  // within a test.
  int next = 0;

  ToolFailureFixture() { rig.now_ms = kToolFailureNow; }

  // Adds one tool grain dated a second before the rig's clock, inside the window, and returns its
  // hash. An error makes the call a failure and becomes its content; nullopt records a success
  // without content.
  std::string call(std::string_view tool, std::optional<std::string> error, std::string ns = "shared",
                   core::Json extra = core::Json::object()) {
    char prefix[16];
    // Zero-padded hex of a fixed width makes text order equal to creation order, which the
    // evidence checks rely on: the 64th call gets 00003f. Eight hex digits and the terminator also
    // fit the buffer.
    std::snprintf(prefix, sizeof prefix, "%06x", next++);
    const std::string hash = address(prefix);
    core::Json fields = {{"tool_name", tool}, {"is_error", error.has_value()}};
    if (error) fields["content"] = *error;
    // Applied last, so extra fields replace the defaults. Tests use this to set is_error to
    // something other than what the error argument implies.
    fields.update(extra);
    rig.substrate.add(testing::record("tool", hash, std::move(ns), std::move(fields), kToolFailureNow - 1000));
    return hash;
  }
  // The number added to each text differs, yet the normalized texts are equal, so "timeout after
  // 0" and "timeout after 1" land in one cluster.
  void calls(std::string_view tool, int failures, std::string_view error, int successes = 0) {
    for (int i = 0; i < failures; ++i) call(tool, std::string(error) + " " + std::to_string(i));
    for (int i = 0; i < successes; ++i) call(tool, std::nullopt);
  }
};

TEST_F(ToolFailureFixture, SelectionByCountRateAndAbsoluteFloor) {
  struct Case {
    int failures;
    int successes;
    bool selected;
    Severity severity;
    std::int64_t rate;
  };
  // A cluster needs 3 failures and a sufficient rate, or 50 failures whatever the rate. 60 of 260
  // calls is 23% and passes by count, while 49 of 249 is 19.7% and passes neither way. High
  // severity also asks for 5 failures, so 3 of 3 stays medium.
  const Case cases[] = {
      {3, 0, true, Severity::Medium, 100},  // count below 5 keeps it out of high
      {2, 0, false, {}, 0},                 // below min_count
      {5, 0, true, Severity::High, 100},
      {60, 200, true, Severity::Low, 23},  // rate 0.23, let through by min_abs 50
      {49, 200, false, {}, 0},             // neither
      {4, 4, true, Severity::Medium, 50},
  };
  for (const auto& c : cases) {
    rig.substrate.grains.clear();
    calls("search", c.failures, "timeout after", c.successes);
    auto drafts = rig.drafts(analyzer);
    ASSERT_EQ(drafts.size(), c.selected ? 1u : 0u) << c.failures << "/" << c.successes;
    if (!c.selected) continue;
    EXPECT_EQ(drafts[0].severity, c.severity) << c.failures;
    EXPECT_EQ(drafts[0].summary.args["rate"], c.rate) << c.failures;
    // The sample size is the base of the rate, failures of this signature plus successes.
    EXPECT_EQ(drafts[0].metric->n, static_cast<std::uint64_t>(c.failures + c.successes));
  }
}

// Failures with another signature are left out of a cluster's base. Each cluster here has 10
// failures out of 10 calls, a rate of 100%; counting all 20 calls would halve the rate and the
// confidence.
TEST_F(ToolFailureFixture, OtherSignaturesAreNotOpportunities) {
  calls("fetch", 10, "connection refused");
  calls("fetch", 10, "bad gateway");
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 2u);
  for (const auto& d : drafts) {
    EXPECT_EQ(d.confidence, 1.0);
    EXPECT_EQ(d.severity, Severity::High);
    EXPECT_EQ(d.metric->n, 10u);
  }
  // One tool, one target: ascending signature within it.
  EXPECT_EQ(drafts[0].summary.args["signature"], "bad gateway #");
  EXPECT_EQ(drafts[1].summary.args["signature"], "connection refused #");
}

// The three texts differ in case, number and trailing blank but share one signature. With one
// success the rate is 3 of 4, which gives both the 75 in the summary and the confidence of 0.75.
TEST_F(ToolFailureFixture, OneDraftInFull) {
  call("search", "Timeout after 30s", "team");
  call("search", "TIMEOUT after 5s ", "team");
  const auto last = call("search", "timeout after 999s", "other");
  call("search", std::nullopt);
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  const auto& d = drafts[0];
  EXPECT_EQ(d.target, "entity:lessons/search");
  EXPECT_EQ(d.summary.template_id, "tool_failure.cluster");
  EXPECT_EQ(core::write_sorted(d.summary.args),
            R"({"count":3,"rate":75,"signature":"timeout after #s","tool":"search"})");
  EXPECT_EQ(d.summary.render(), "Tool \"search\" failed 3 times (75% of the calls that could fail this way): "
                                "timeout after #s");
  EXPECT_EQ(d.evidence.size(), 3u);
  // Evidence is sorted by hash, and the failure added last has the largest one.
  EXPECT_EQ(d.evidence.back(), last);
  // Two of the three failures are in "team", so the proposed fact goes to that namespace although
  // the cluster spans both.
  EXPECT_EQ(cal_text(d), R"(ADD fact {"confidence":0.75,"namespace":"team","object":"timeout after #s",)"
                       R"("relation":"fails_with","subject":"search"})");
  EXPECT_EQ(d.confidence, 0.75);
  EXPECT_EQ(d.importance, 0.5);
  EXPECT_EQ(d.action_kind, ActionKind::ClusterFailure);
  EXPECT_FALSE(d.judged_by);
  EXPECT_FALSE(d.evidence_query);
  EXPECT_FALSE(d.evalset_hash);
  ASSERT_TRUE(d.metric);
  // The horizons are 1, 7 and 30 days in milliseconds, and the review falls due at the first of
  // them. The window text follows the default of 30 days.
  EXPECT_EQ(core::write_sorted(d.metric->to_json()),
            R"({"baseline":0.0,"horizons_ms":[86400000,604800000,2592000000],"metric":"tool_error_recurrence",)"
            R"("n":4,"query":"RECALL tools WHERE tool_name = \"search\" AND is_error AND signature = )"
            R"(\"timeout after #s\" SINCE <applied_at> | COUNT","relation":"timeout after #s",)"
            R"("review_after_ms":86400000,"subject":"search","unit":"count","window":"30d"})");
  EXPECT_THAT(testing::grain_reads(rig.substrate), ElementsAre("tool -"));
}

TEST_F(ToolFailureFixture, OnlyTheWindowIsRead) {
  constexpr std::int64_t kDay = 86'400'000;
  for (int i = 0; i < 3; ++i) {
    // Exactly 30 days old: the start of the window is inclusive, so these still count.
    rig.substrate.add(testing::record("tool", address("a" + std::to_string(i)), "shared",
                                      {{"tool_name", "edge"}, {"is_error", true}, {"content", "x"}}, kToolFailureNow - 30 * kDay));
    rig.substrate.add(testing::record("tool", address("b" + std::to_string(i)), "shared",
                                      {{"tool_name", "old"}, {"is_error", true}, {"content", "x"}},
                                      kToolFailureNow - 30 * kDay - 1));
  }
  EXPECT_THAT(targets(rig.drafts(analyzer)), ElementsAre("entity:lessons/edge"));
  // One more day brings in the grains that were a millisecond too old, and the metric's window has
  // to follow the setting.
  auto wide = rig.drafts(analyzer, {{"window_days", 31}});
  EXPECT_THAT(targets(wide), ElementsAre("entity:lessons/edge", "entity:lessons/old"));
  EXPECT_EQ(wide[0].metric->window, "31d");
}

TEST_F(ToolFailureFixture, MetricQueryQuotesMemoryTextAsLiterals) {
  for (int i = 0; i < 3; ++i) call("say\"hi", "bad \"quote\" here");
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  // Quotes inside the tool name and the signature must arrive escaped. Unescaped, the first one
  // would end the literal and the rest would be read as query syntax.
  EXPECT_EQ(drafts[0].metric->query,
            R"(RECALL tools WHERE tool_name = "say\"hi" AND is_error AND signature = "bad \"quote\" here")"
            R"( SINCE <applied_at> | COUNT)");
}

TEST_F(ToolFailureFixture, WhatCountsAsAFailure) {
  // Only the boolean true fails a call; other values count as successes.
  for (int i = 0; i < 3; ++i) call("a", "boom", "shared", {{"is_error", "true"}});
  for (int i = 0; i < 3; ++i) call("a", "boom", "shared", {{"is_error", 1}});
  // Failures without any text, or with blanks only, form no cluster.
  for (int i = 0; i < 3; ++i) call("b", std::nullopt, "shared", {{"is_error", true}});
  for (int i = 0; i < 3; ++i) call("b", "   ");
  // A grain without a tool name is ignored entirely.
  for (int i = 0; i < 3; ++i)
    rig.substrate.add(testing::record("tool", address("ff" + std::to_string(i)), "shared",
                                     {{"is_error", true}, {"content", "boom"}}, kToolFailureNow));
  EXPECT_TRUE(rig.drafts(analyzer).empty());
  // The first string among the content fields is the failure text.
  for (int i = 0; i < 3; ++i)
    call("c", std::nullopt, "shared", {{"is_error", true}, {"content", 5}, {"result", "from result"}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].summary.args["signature"], "from result");
}

TEST_F(ToolFailureFixture, EvidenceKeepsTheSmallestHashesAndOrderIsByTarget) {
  // The 100 failures get the hashes 000000 to 000063 in hex. Evidence stops at 64 entries, so the
  // last one kept is 00003f, while the count still reports all 100.
  calls("b", 100, "oops");
  calls("a", 3, "fail");
  std::mt19937 shuffle(7);
  // Shuffling shows that evidence and draft order come from sorting and not from the order in
  // which grains are read.
  std::shuffle(rig.substrate.grains.begin(), rig.substrate.grains.end(), shuffle);
  auto drafts = rig.drafts(analyzer);
  EXPECT_THAT(targets(drafts), ElementsAre("entity:lessons/a", "entity:lessons/b"));
  ASSERT_EQ(drafts[1].evidence.size(), 64u);
  EXPECT_TRUE(std::is_sorted(drafts[1].evidence.begin(), drafts[1].evidence.end()));
  EXPECT_EQ(drafts[1].evidence.front(), address("000000"));
  EXPECT_EQ(drafts[1].evidence.back(), address("00003f"));
  EXPECT_EQ(drafts[1].summary.args["count"], 100);

  std::shuffle(rig.substrate.grains.begin(), rig.substrate.grains.end(), shuffle);
  EXPECT_EQ(rig.drafts(analyzer), drafts);
}

TEST_F(ToolFailureFixture, ReadErrorIsPassedOn) {
  rig.fail("tool");
  auto r = rig.run(analyzer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "LOP-E001 substrate call failed: read tool failed");
}

// The empty namespace occurs most often but does not take part. "zeta" and "alpha" then tie at one
// each, and the smaller name wins.
TEST_F(ToolFailureFixture, DominantNamespaceSkipsEmptyAndBreaksTiesBySmallest) {
  call("t", "x", "zeta");
  call("t", "x", "alpha");
  call("t", "x", "");
  call("t", "x", "");
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_THAT(cal_text(drafts[0]), ::testing::HasSubstr(R"("namespace":"alpha")"));

  rig.substrate.grains.clear();
  for (int i = 0; i < 3; ++i) call("t", "x", "");
  drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  // With nothing but empty namespaces the statement carries no namespace key at all, rather than
  // an empty one.
  EXPECT_THAT(cal_text(drafts[0]), ::testing::Not(::testing::HasSubstr("namespace")));
}

// Causes: recorded ones count directly, free text goes to the model once.
struct CauseFixture : ToolFailureFixture {
  // The error text is fixed, so all failures of one tool form one cluster and tests vary just the
  // cause fields.
  void failure(std::string_view tool, core::Json cause_fields) { call(tool, "boom", "shared", std::move(cause_fields)); }
};

TEST_F(CauseFixture, RecordedCausesNeedNoModelCall) {
  testing::DeciderRig model(causes_by_text({}));
  rig.decider = model.decider.get();
  // The recorded cause is trimmed before it is compared with the known names, so the blanks do not
  // turn it into free text.
  for (int i = 0; i < 3; ++i) failure("t", {{"failure_cause", " timeout "}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(model.sent.empty());
  EXPECT_EQ(drafts[0].summary.template_id, "tool_failure.cluster_cause");
  EXPECT_EQ(drafts[0].summary.args["cause"], "timeout");
  EXPECT_EQ(drafts[0].summary.render(),
            "Tool \"t\" failed 3 times (100% of the calls that could fail this way): boom (cause: timeout)");
  // The cause came from the grains, not the model: no stamp.
  EXPECT_FALSE(drafts[0].judged_by);
}

TEST_F(CauseFixture, FreeTextIsClassifiedOnceAndStampsTheDraft) {
  testing::DeciderRig model(causes_by_text({{"Timeout", {{"timeout", 0.9}}},
                                                     {"disk gone", {{"executor_error", 0.8}}},
                                                     {"unsure", {{"timeout", 0.5}, {"unknown", 0.5}}}}));
  rig.decider = model.decider.get();
  // "Timeout" differs from the name in case, so it is free text.
  failure("t", {{"failure_cause", "Timeout"}});
  failure("t", {{"failure_cause", "Timeout"}});
  failure("t", {{"failure_detail", "disk gone"}});
  failure("t", {{"failure_detail", "disk gone"}});
  failure("t", {{"failure_cause", "executor_error"}});
  failure("t", {{"failure_detail", "unsure"}});
  failure("t", {{"failure_cause", 5}});
  failure("u", {{"failure_detail", "Timeout"}});
  failure("u", {{"failure_detail", "Timeout"}});
  failure("u", {{"failure_detail", "Timeout"}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 2u);
  // One request for both clusters, every distinct text once, sorted.
  ASSERT_EQ(model.sent.size(), 1u);
  // Ids follow the sorted order of the texts, and the uppercase "T" sorts before lowercase
  // letters. "Timeout" is asked once although five failures in two clusters carry it.
  EXPECT_EQ(core::write_sorted(model.sent[0]["state"]["failures"]), R"({"c0":"Timeout","c1":"disk gone","c2":"unsure"})");

  // t: executor_error 3 (two by the model, one recorded), timeout 2,
  // unknown 1 (below the acceptance bar); the integer cause is absent.
  EXPECT_EQ(drafts[0].summary.args["cause"], "executor_error");
  ASSERT_TRUE(drafts[0].judged_by);
  EXPECT_EQ(drafts[0].judged_by->stage, "tool_cause");
  EXPECT_EQ(drafts[0].judged_by->backend, "scripted");
  // The stamp lists the model's answer for the winning cause alone; the 0.9 given for "timeout"
  // does not appear, since that cause lost in this cluster.
  EXPECT_EQ(drafts[0].judged_by->answers, (std::map<std::string, double>{{"executor_error", 0.8}}));
  EXPECT_EQ(drafts[1].summary.args["cause"], "timeout");
  // This cluster is stamped as well, though it shares its answer with the first one.
  ASSERT_TRUE(drafts[1].judged_by);
}

TEST_F(CauseFixture, TiesGoToTheSmallerCauseName) {
  testing::DeciderRig model(causes_by_text({}));
  rig.decider = model.decider.get();
  failure("t", {{"failure_cause", "timeout"}});
  failure("t", {{"failure_cause", "timeout"}});
  failure("t", {{"failure_cause", "executor_error"}});
  failure("t", {{"failure_cause", "executor_error"}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  // Two votes each: "executor_error" sorts before "timeout", so the result does not depend on
  // which was recorded first.
  EXPECT_EQ(drafts[0].summary.args["cause"], "executor_error");
}

TEST_F(CauseFixture, FailedClassificationCountsAsUnknown) {
  testing::DeciderRig model([](const core::Json&) -> std::expected<std::string, LoopError> {
    return std::unexpected(LoopError(LoopErrorKind::DecisionFailed, "down"));
  });
  rig.decider = model.decider.get();
  for (int i = 0; i < 3; ++i) failure("t", {{"failure_detail", "weird"}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  // A failed model call costs the draft its cause but not its existence. The texts count as
  // "unknown", and with no answer to cite there is no stamp.
  EXPECT_EQ(drafts[0].summary.args["cause"], "unknown");
  EXPECT_FALSE(drafts[0].judged_by);
}

TEST_F(CauseFixture, WithoutAModelNoCauseIsReported) {
  for (int i = 0; i < 3; ++i) failure("t", {{"failure_cause", "timeout"}});
  auto drafts = rig.drafts(analyzer);
  ASSERT_EQ(drafts.size(), 1u);
  // Even a cause recorded on the grains is left out when no decider is attached, and the summary
  // falls back to the template without a cause.
  EXPECT_EQ(drafts[0].summary.template_id, "tool_failure.cluster");
  EXPECT_FALSE(drafts[0].summary.args.contains("cause"));
  EXPECT_FALSE(drafts[0].judged_by);
}

}  // namespace
}  // namespace kelno::loop
