// Replay arms over a fake memory and a fake roster: steps, repeat rules,
// matching and the report.
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "leg_substrate.hpp"
#include "loop/analyzer/analyzer.hpp"
#include "loop/records/dedup_key.hpp"
#include "loop/replay/replay.hpp"

namespace kelno::loop {
namespace {

using core::Json;
using testing::addr;
using testing::grain;

// The clock for these tests, and the until bound of each replay. Stored passes sit at 100 to 400,
// far before it, while stride tests count back from it in whole seconds.
constexpr std::int64_t kReplayNow = 1'000'000;

// One finding per visible fact, targeting its subject.
class PerFact final : public Analyzer {
 public:
  // The defaults give an analyzer that replay runs. Passing the telemetry capability or the
  // command trust class gives one that it skips with a reason.
  explicit PerFact(std::string id, std::vector<Capability> caps = {}, TrustClass trust = TrustClass::Builtin) {
    manifest_.id = std::move(id);
    manifest_.requires_caps = std::move(caps);
    manifest_.trust_class = trust;
  }
  const AnalyzerManifest& manifest() const override { return manifest_; }
  // Facts are read through the context's substrate, so the findings at a step follow what is
  // visible at that step. A failed read is passed on as an error instead of looking like an empty
  // result.
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override {
    auto facts = ctx.substrate.grains_of_type("fact", std::nullopt, GrainQuery{});
    if (!facts) return std::unexpected(facts.error());
    std::vector<RecDraft> out;
    for (const auto& f : *facts) {
      RecDraft d;
      // The target feeds the dedup key, so it must keep the "entity:" form that key_of builds. No
      // action kind is set on the draft, and key_of uses Flag; if the two drift apart, findings
      // stop matching the stored recommendations.
      d.target = "entity:" + f.fields.value("subject", std::string("x"));
      d.summary.template_id = "test.finding";
      d.evidence = {f.hash};
      d.severity = Severity::Medium;
      d.proposal = CalProposal{"ADD fact {}"};
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  AnalyzerManifest manifest_;
};

// Holds a fake memory, the persisted loop state and a roster of three analyzers. A test fills the
// memory and the state first and then calls run, which copies the state into the memory before
// replaying.
class Replay : public ::testing::Test {
 protected:
  testing::LegSubstrate substrate;
  LoopPersisted state;
  Engine engine;

  void SetUp() override {
    engine.analyzers.push_back(std::make_unique<PerFact>("loop.first/1"));
    engine.analyzers.push_back(std::make_unique<PerFact>("loop.telemetry/1", std::vector{Capability::Telemetry}));
    // This one is pushed last on purpose of order: RecordedCommandFindingsAreNamedOnce takes it
    // off again with pop_back.
    engine.analyzers.push_back(std::make_unique<PerFact>("loop.cmd/1", std::vector<Capability>{}, TrustClass::Command));
  }
  // A stored recommendation with this key, status and origin, and its
  // creation audit at `at`.
  std::string stored(const std::string& key, RecStatus status, std::int64_t at, Origin origin = Origin::builtin()) {
    Recommendation r;
    r.analyzer = "loop.first/1";
    r.target_ref = "entity:x";
    r.dedup_key = key;
    r.origin = std::move(origin);
    r.proposal = CalProposal{"ADD fact {}"};
    // Key and time both go into the address, so one key can be stored twice, as
    // MatchingLabelsAndTheCandidateArm does at 100 and 101.
    const std::string hash = addr("7ec" + key + std::to_string(at));
    substrate.add(grain(hash, "recommendation", "kelno-loop", at, r.to_json()));
    // The current status lives in the state's index, apart from the grain.
    state.status_index[hash] = status;
    // The audit says pending whatever status was passed, because it records the creation. It also
    // gives per-pass replay a step at this time. A test that needs a dated rejection adds a second
    // audit itself.
    audit(hash, "pending", std::nullopt, at);
    return hash;
  }
  void audit(const std::string& rec, std::string to, std::optional<std::string> from, std::int64_t at) {
    Json fields = {{"observation_kind", "loop_audit"}, {"rec_hash", rec}, {"to_status", to}, {"at_ms", at}};
    // A creation has no earlier status, so the field is left out rather than written as null.
    if (from) fields["from_status"] = *from;
    substrate.add(grain(addr("a0" + rec.substr(0, 8) + to + std::to_string(at)), "observation", "kelno-loop", at,
                        fields));
  }
  LoopResult<ReplayReport> run(std::string request, ReplayCandidate candidate = {}) {
    // The state is copied here, so changes a test makes to it after this call are not seen until
    // the next run.
    substrate.state = *state.to_value();
    auto parsed = ReplayRequest::from_json(request);
    // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(parsed);
    auto resolved = std::move(*parsed).resolve(kReplayNow);
    EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().to_string());
    // A candidate passed by the test wins. The one in the request is used when the argument
    // changes neither config nor policy.
    if (candidate.config.empty() && !candidate.policy) candidate = std::move(resolved->first);
    return replay(engine, substrate, std::move(candidate), resolved->second);
  }
  // The key names the analyzer without its version: "loop.first", not "loop.first/1".
  static std::string key_of(const std::string& subject) {
    return dedup_key("loop.first", "entity:" + subject, ActionKind::Flag);
  }
};

TEST_F(Replay, NoPassOrNoStepIsRefused) {
  const std::string p = "LOP-E011 invalid proposal: ";
  // Per pass is the default step, and with no audits and no last run there are no passes to step
  // through.
  auto none = run("{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            p + "no recorded passes to replay through — give since_ms (or a window) and a step in the request");
  stored("k", RecStatus::Pending, 100);
  // The one recorded pass is at 100, before the window opens at 200. Passes do exist, so the
  // refusal text differs from the one above.
  auto late = run(R"({"since_ms": 200})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), p + "the window holds no step — widen it, or use a stride");
  // The start lies one millisecond past the clock, so even a stride finds no first step.
  auto after = run(R"({"since_ms": 1000001, "step": "1s"})");
  ASSERT_FALSE(after);
}

TEST_F(Replay, StrideStepsRunToNowAndStopBeforeOverflow) {
  auto report = run(R"({"window": "3s", "step": "1s"})");
  ASSERT_TRUE(report) << report.error().to_string();
  // Both ends are included: 997'000, 998'000, 999'000 and 1'000'000, four steps for a window of
  // three strides.
  EXPECT_EQ(report->steps, (std::vector<std::int64_t>{kReplayNow - 3000, kReplayNow - 2000, kReplayNow - 1000, kReplayNow}));
  EXPECT_EQ(report->step, "stride:1000ms");
  EXPECT_EQ(report->incumbent.queue_per_step, (std::vector<std::uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(report->incumbent.skipped.at("loop.telemetry/1"), "not replayed: telemetry rollups are not time-indexed");
  EXPECT_EQ(report->incumbent.skipped.at("loop.cmd/1"), "not replayed: replay");
  ASSERT_EQ(report->not_replayed.size(), 1u);
  EXPECT_EQ(report->not_replayed[0].what, "origin=command (loop.cmd/1)");

  // A window equal to the stride: start and now.
  report = run(R"({"window": "1s", "step": "1s"})");
  EXPECT_EQ(report->steps, (std::vector<std::int64_t>{kReplayNow - 1000, kReplayNow}));
  // A stride too long to add to the start is the last step.
  report = run(R"({"since_ms": 1000000, "step": "9223372036854775807"})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->steps, (std::vector<std::int64_t>{kReplayNow}));
}

// Recorded command findings are counted only when no command analyzer is
// attached to be named instead.
TEST_F(Replay, RecordedCommandFindingsAreNamedOnce) {
  stored("c", RecStatus::Pending, 100, Origin::command("loop.cmd/1"));
  auto named = run(R"({"since_ms": 100})");
  ASSERT_TRUE(named) << named.error().to_string();
  // The recorded finding and the attached analyzer share one entry; the finding is not counted a
  // second time.
  ASSERT_EQ(named->not_replayed.size(), 1u);
  EXPECT_EQ(named->not_replayed[0].what, "origin=command (loop.cmd/1)");
  engine.analyzers.pop_back();
  auto counted = run(R"({"since_ms": 100})");
  ASSERT_TRUE(counted) << counted.error().to_string();
  ASSERT_EQ(counted->not_replayed.size(), 1u);
  EXPECT_EQ(counted->not_replayed[0].what, "origin=command (1 recorded finding(s))");
}

TEST_F(Replay, KeysStayOpenAndARejectionCoolsThem) {
  // Alice's fact exists before the first pass at 100. Bob's, created at 250, must stay unseen
  // until the pass at 300.
  substrate.add(grain(addr("f1"), "fact", "ns", 50, {{"subject", "alice"}}));
  substrate.add(grain(addr("f2"), "fact", "ns", 250, {{"subject", "bob"}}));
  const std::string alice = stored(key_of("alice"), RecStatus::Rejected, 100);
  // The rejection falls between the passes at 100 and 300, so it can affect the second step but
  // not the first.
  audit(alice, "rejected", "pending", 150);
  const std::string applied = stored(key_of("bob"), RecStatus::Applied, 300);
  OutcomeResult outcome;
  outcome.rec_hash = applied;
  outcome.verdict = "held_costlier";
  state.outcomes[applied].push_back(outcome);
  // The last run adds a pass at 400 that has no audit behind it.
  state.state.last_run_ms = 400;

  auto report = run("{}");
  ASSERT_TRUE(report) << report.error().to_string();
  // The steps are the two creation times and the last run. The rejection audit at 150 makes no
  // step, and neither does the clock.
  EXPECT_EQ(report->steps, (std::vector<std::int64_t>{100, 300, 400}));
  // Step 100: alice (visible, fresh). Step 300: alice was rejected at 150 and
  // cools; bob is new. Step 400: bob's key is still open.
  EXPECT_EQ(report->incumbent.queue_per_step, (std::vector<std::uint64_t>{1, 1, 0}));
  ASSERT_EQ(report->incumbent.findings.size(), 2u);
  const auto& first = report->incumbent.findings[0];
  EXPECT_EQ(first.step_ms, 100);
  EXPECT_EQ(first.recorded, "rejected");
  EXPECT_FALSE(first.outcome);
  EXPECT_TRUE(first.address);
  const auto& second = report->incumbent.findings[1];
  // An Applied recommendation is reported as approved; its verdict is kept apart, in outcome.
  EXPECT_EQ(second.recorded, "approved");
  EXPECT_EQ(second.outcome, "held_costlier");
  // The verdict held_costlier counts as held in the totals.
  EXPECT_EQ(report->incumbent.total.held, 1u);
  EXPECT_EQ(report->incumbent.total.rejected, 1u);
  EXPECT_EQ(report->incumbent.per_analyzer.at("loop.first/1").findings, 2u);
}

// Recommendations stored before targets kept their case hold their keys in
// the former form; their findings still match them, stay open and cool.
TEST_F(Replay, RecordedKeysOfTheFormerFormStillMatchTheirFindings) {
  substrate.add(grain(addr("f1"), "fact", "ns", 50, {{"subject", "Alice"}}));
  substrate.add(grain(addr("f2"), "fact", "ns", 250, {{"subject", "Bob"}}));
  // The subject keeps its capital letter, and the stored key is put through former_dedup_key, so a
  // match has to bridge the two forms.
  const std::string alice = stored(former_dedup_key(key_of("Alice")), RecStatus::Rejected, 100);
  audit(alice, "rejected", "pending", 150);
  stored(former_dedup_key(key_of("Bob")), RecStatus::Applied, 300);
  state.state.last_run_ms = 400;

  auto report = run("{}");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->incumbent.queue_per_step, (std::vector<std::uint64_t>{1, 1, 0}));
  ASSERT_EQ(report->incumbent.findings.size(), 2u);
  // Without that match the finding would be labelled never_proposed, as entity:c is in the next
  // test.
  EXPECT_EQ(report->incumbent.findings[0].recorded, "rejected");
  EXPECT_EQ(report->incumbent.findings[1].recorded, "approved");
}

TEST_F(Replay, MatchingLabelsAndTheCandidateArm) {
  substrate.add(grain(addr("f1"), "fact", "ns", 50, {{"subject", "a"}}));
  substrate.add(grain(addr("f2"), "fact", "ns", 50, {{"subject", "b"}}));
  substrate.add(grain(addr("f3"), "fact", "ns", 50, {{"subject", "c"}}));
  // A withdrawn recommendation had no review decision, so its finding is labelled never_reviewed.
  stored(key_of("a"), RecStatus::Withdrawn, 100);
  stored(key_of("b"), RecStatus::Rejected, 100);
  // Two records now share b's key. The finding is still reported once, as approved and not as
  // rejected.
  stored(key_of("b"), RecStatus::RolledBack, 101);
  // No finding carries this key. The record is there to be counted by its origin, among the things
  // not replayed.
  stored("other", RecStatus::Pending, 102, Origin::llm("m"));

  ReplayCandidate candidate;
  candidate.config["loop.first/1"].enabled = false;
  // The second step would fall at 1'000'500, past the clock, so 999'500 is the one step and each
  // target is found once.
  auto report = run(R"({"since_ms": 999500, "step": "1s"})", std::move(candidate));
  ASSERT_TRUE(report) << report.error().to_string();
  std::map<std::string, std::string> labels;
  for (const auto& f : report->incumbent.findings) labels[f.target_ref] = f.recorded;
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"entity:a", "never_reviewed"}, {"entity:b", "approved"}, {"entity:c", "never_proposed"}}));
  // The candidate turns off the one analyzer that replay can run, so its arm is empty while the
  // incumbent arm keeps its three findings.
  EXPECT_TRUE(report->candidate.findings.empty());
  EXPECT_EQ(report->candidate.skipped.at("loop.first/1"), "disabled");
  EXPECT_EQ(report->candidate.queue_per_step, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(report->not_replayed[0].what, "origin=llm (1 recorded finding(s))");

  const std::string text = write_replay_report(*report);
  // The start and end are compared as exact text, so a change in field order or number format
  // fails here.
  EXPECT_TRUE(text.starts_with(R"({"since_ms":999500,"until_ms":1000000,"step":"stride:1000ms","steps":[999500],)"));
  EXPECT_TRUE(text.ends_with(
      R"("matching":"recorded review decisions and Verify-gate outcomes are matched to would-be findings by dedup key"})"));
  // The four labels add up to the findings: 1 approved + 0 rejected + 1 never_reviewed + 1
  // never_proposed = 3.
  EXPECT_NE(text.find(R"("total":{"findings":3,"approved":1,"rejected":0,"never_reviewed":1,"never_proposed":1,)"
                      R"("regressed":0,"drifted":0,"held":0})"),
            std::string::npos);
  // The text checks cover pieces of the report; parsing shows that the whole is valid JSON.
  EXPECT_TRUE(core::parse_json(text));
}

}  // namespace
}  // namespace kelno::loop
