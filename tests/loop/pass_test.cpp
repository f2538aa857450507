// One pass over the in-memory substrate with scripted analyzers: which
// analyzers run, what the filter keeps, what is stored with its audit and
// bookkeeping, auto-apply, guidance from the model leg, and what a skipped
// or failed pass leaves behind.
#include <gtest/gtest.h>

#include "loop/analyzer/analyzer.hpp"
#include "loop/engine/analysis.hpp"
#include "loop/engine/auto_apply_check.hpp"
#include "loop/engine/engine.hpp"
#include "loop/records/dedup_key.hpp"
#include "loop/records/loop_cal.hpp"
#include "memory_substrate.hpp"

namespace kelno::loop {
namespace {

using testing::MemorySubstrate;

// The clock handed to the passes, so a cooldown can be set to end exactly now or one millisecond
// later.
constexpr std::int64_t kPassNow = 1700000000000;

// Gives the same drafts on each call, or the failure if one was set, so a second pass proposes the
// same findings again and exercises the filter. analyze() is const, which is why the call count
// and the last substrate seen are mutable.
class ScriptedAnalyzer final : public Analyzer {
 public:
  ScriptedAnalyzer(AnalyzerManifest manifest, std::vector<RecDraft> drafts, std::optional<LoopError> failure = {})
      : manifest_(std::move(manifest)), drafts_(std::move(drafts)), failure_(std::move(failure)) {}
  const AnalyzerManifest& manifest() const override { return manifest_; }
  LoopResult<std::vector<RecDraft>> analyze(const AnalyzeCtx& ctx) const override {
    ++calls;
    seen_substrate = &ctx.substrate;
    if (failure_) return std::unexpected(*failure_);
    return drafts_;
  }
  mutable int calls = 0;
  mutable const SubstrateRead* seen_substrate = nullptr;

 private:
  AnalyzerManifest manifest_;
  std::vector<RecDraft> drafts_;
  std::optional<LoopError> failure_;
};

// Trust class and auto-apply eligibility keep their defaults; tests that need others set them on
// the returned value.
AnalyzerManifest manifest(std::string id, bool default_on = true, std::vector<Capability> caps = {}) {
  AnalyzerManifest m;
  m.id = std::move(id);
  m.default_on = default_on;
  m.requires_caps = std::move(caps);
  return m;
}

// The action kind is left at its default, which is why the tests below build matching dedup keys
// with ActionKind::Flag. Two findings of one analyzer on the same target therefore share a key.
RecDraft finding(std::string target, Severity severity = Severity::Medium, Proposal proposal = CalProposal{"ADD fact {}"}) {
  RecDraft d;
  d.target = std::move(target);
  d.summary.template_id = "t";
  d.severity = severity;
  d.proposal = std::move(proposal);
  return d;
}

// Owns the analyzers until list is moved into an Engine. The pointer from add() survives that
// move, since the unique_ptr changes hands and the analyzer itself stays where it is. It must not
// be used once the engine has destroyed the analyzer.
struct Roster {
  std::vector<std::unique_ptr<Analyzer>> list;
  template <class... A>
  ScriptedAnalyzer* add(A&&... args) {
    auto a = std::make_unique<ScriptedAnalyzer>(std::forward<A>(args)...);
    ScriptedAnalyzer* raw = a.get();
    list.push_back(std::move(a));
    return raw;
  }
};

// State is null until something has been stored, and that reads as a default LoopPersisted. Stored
// state that does not parse makes value() throw and so fails the test.
LoopPersisted state_of(const MemorySubstrate& s) {
  return s.state.is_null() ? LoopPersisted{} : LoopPersisted::from_value(s.state).value();
}

// An error fails the expectation and gives back an empty result, so callers can read its fields
// without checking. A test that wants the error calls Engine::run itself.
RunResult run(const Engine& e, MemorySubstrate& s, RunOptions options = {}) {
  auto r = e.run(s, options, kPassNow);
  EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
  return r ? *r : RunResult{};
}

TEST(AnalysisPassTest, WhichAnalyzersRunAndWhy) {
  MemorySubstrate s;
  LoopPersisted state;
  // Stored configuration beats default_on in both directions: loop.optin/1 is off by default and
  // runs, loop.off/1 is on by default and does not.
  state.config["loop.optin/1"].enabled = true;
  state.config["loop.off/1"].enabled = false;
  s.state = state.to_value().value();
  Roster roster;
  roster.add(manifest("loop.quiet/1", false), std::vector<RecDraft>{});
  auto* optin = roster.add(manifest("loop.optin/1", false), std::vector<RecDraft>{});
  roster.add(manifest("loop.off/1"), std::vector<RecDraft>{});
  roster.add(manifest("loop.denied/2"), std::vector<RecDraft>{});
  roster.add(manifest("loop.tel/1", true, {Capability::Telemetry}), std::vector<RecDraft>{});
  // Two capabilities are required and the skip reason names only embeddings, the one the substrate
  // lacks.
  roster.add(manifest("loop.emb/1", true, {Capability::Forks, Capability::Embeddings}), std::vector<RecDraft>{});
  roster.add(manifest("loop.broken/1"), std::vector<RecDraft>{}, LoopError::analyzer_failed("loop.broken/1", "exit 3"));
  // A bad target costs only its own draft. The analyzer is listed both as run and as skipped, and
  // its other finding, entity:a, is the one recommendation stored.
  roster.add(manifest("loop.badtarget/1"), std::vector<RecDraft>{finding("nowhere"), finding("entity:a")});
  Engine engine(std::move(roster.list));
  // The entry names version 9 and still stops loop.denied/2, so the part after the slash plays no
  // role in a denial.
  engine.policy.deny = {"loop.denied/9"};
  const RunResult r = run(engine, s);
  EXPECT_EQ(optin->calls, 1);
  EXPECT_EQ(r.analyzers_run, (std::vector<std::string>{"loop.optin/1", "loop.badtarget/1"}));
  const std::vector<AnalyzerSkip> want = {
      {"loop.quiet/1", "disabled"},
      {"loop.off/1", "disabled"},
      {"loop.denied/2", "denied by host policy"},
      {"loop.tel/1", "missing capability: telemetry"},
      {"loop.emb/1", "missing capability: embeddings"},
      {"loop.broken/1", "LOP-E030 analyzer loop.broken/1 failed: exit 3"},
      {"loop.badtarget/1", "LOP-E010 invalid target_ref: missing scheme in \"nowhere\""},
  };
  ASSERT_EQ(r.analyzers_skipped.size(), want.size());
  // Skips are expected in roster order, whether the analyzer was never started, failed, or ran and
  // had a draft refused.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.analyzers_skipped[i].id, want[i].id);
    // Thirty characters reach past the error code and just cover the longer capability message, so
    // the tail of an error text may change without failing here.
    EXPECT_EQ(r.analyzers_skipped[i].reason.substr(0, 30), want[i].reason.substr(0, 30)) << want[i].reason;
  }
  EXPECT_EQ(r.stored, 1u);
}

TEST(AnalysisPassTest, TheFilterDropsFloorsRepeatsOpenKeysAndCoolingKeys) {
  MemorySubstrate s;
  const auto key = [](std::string target) { return dedup_key("loop.a", target, ActionKind::Flag); };
  // Stored recommendations with the keys of some targets, in several states.
  LoopPersisted state;
  // A rejected recommendation frees its key, while pending, approved and applied ones hold theirs.
  // The orphan has a stored grain but no status entry, and it holds its key too: an unknown status
  // counts as open.
  for (auto [target, status] : std::vector<std::pair<std::string, std::optional<RecStatus>>>{
           {"entity:rejected", RecStatus::Rejected}, {"entity:pending", RecStatus::Pending},
           {"entity:approved", RecStatus::Approved}, {"entity:applied", RecStatus::Applied},
           {"entity:orphan", std::nullopt}}) {
    GrainSpec spec("recommendation", kLoopNamespace);
    spec.set("dedup_key", key(target));
    const std::string h = s.put_grain(spec).value();
    if (status) state.status_index[h] = *status;
  }
  // A cooldown holds only while its end lies after the pass. An end of kPassNow + 1 blocks
  // entity:cool, and an end equal to kPassNow lets entity:warm through.
  state.cooldowns[key("entity:cool")] = kPassNow + 1;
  state.cooldowns[key("entity:warm")] = kPassNow;
  state.config["loop.a/1"].severity_floor = Severity::Medium;
  s.state = state.to_value().value();

  Roster roster;
  roster.add(manifest("loop.a/1"),
             std::vector<RecDraft>{finding("entity:rejected"), finding("entity:pending"), finding("entity:approved"),
                                   finding("entity:applied"), finding("entity:orphan"), finding("entity:cool"),
                                   finding("entity:warm"), finding("entity:twice"), finding("entity:twice", Severity::High),
                                   finding("entity:low", Severity::Low)});
  Engine engine(std::move(roster.list));
  RunResult r = run(engine, s);
  EXPECT_EQ(r.proposed, 10u);
  EXPECT_EQ(r.stored, 3u);  // rejected, warm, the first twice
  // The deduped count takes in every dropped draft, not only repeats. Of ten, seven go: pending,
  // approved, applied, orphan, cool, one of the two entity:twice drafts, and entity:low, which is
  // under the Medium floor.
  EXPECT_EQ(r.proposed - r.deduped, r.stored);
  std::vector<std::string> targets;
  for (const auto& g : s.grains) {
    // The recommendations put in by hand above carry a dedup_key but no target_ref, so this test
    // leaves just those the pass stored.
    if (g.grain_type == "recommendation" && g.fields.contains("target_ref")) {
      targets.push_back(g.fields.at("target_ref"));
    }
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"entity:rejected", "entity:warm", "entity:twice"}));

  // A policy floor above the configured one wins; alone the configured one keeps medium.
  MemorySubstrate t;
  LoopPersisted floors;
  floors.config["loop.a/1"].severity_floor = Severity::Medium;
  t.state = floors.to_value().value();
  Roster again;
  again.add(manifest("loop.a/1"), std::vector<RecDraft>{finding("entity:m")});
  Engine strict(std::move(again.list));
  // Policy floors are keyed here by the analyzer name without its version, configured floors by
  // the full id. The strict run stores nothing and so opens no key, which lets the next run on the
  // same substrate store the same finding.
  strict.policy.severity_floors["loop.a"] = Severity::High;
  EXPECT_EQ(run(strict, t).stored, 0u);
  strict.policy.severity_floors.clear();
  EXPECT_EQ(run(strict, t).stored, 1u);
}

// Findings on targets that differ only in case are two findings; a key
// stored before targets kept their case still holds back its own finding.
TEST(AnalysisPassTest, TargetsKeepTheirCaseAndOlderKeysStillHoldTheirFindings) {
  MemorySubstrate s;
  const auto key = [](std::string target) { return dedup_key("loop.a", target, ActionKind::Flag); };
  // Builds the older key form by hand: analyzer, lowered target and action kind, joined by the
  // character 0x1f. The literal is split before flag because a hex escape swallows all hex digits
  // that follow, and f is one.
  const auto former = [](std::string lowered_target) { return "loop.a\x1f" + lowered_target + "\x1f" "flag"; };
  LoopPersisted state;
  // One key in the older form and one in the current form, both pending. The cooldowns below
  // repeat the same pair of forms.
  for (const std::string& stored : {former("entity:old/x"), key("entity:team/z")}) {
    GrainSpec spec("recommendation", kLoopNamespace);
    spec.set("dedup_key", stored);
    state.status_index[s.put_grain(spec).value()] = RecStatus::Pending;
  }
  state.cooldowns[former("entity:cool/y")] = kPassNow + 1;
  state.cooldowns[key("entity:shy/w")] = kPassNow + 1;
  s.state = state.to_value().value();

  Roster roster;
  // entity:Old/X and entity:Cool/Y are held by older keys that match once the target is lowered.
  // entity:team/z and entity:shy/w are held by their exact current keys, which leave entity:Team/z
  // and entity:Shy/w free. This needs the two key forms to differ even for a lower-case target;
  // otherwise entity:Team/z, once lowered, would hit the key of entity:team/z.
  roster.add(manifest("loop.a/1"),
             std::vector<RecDraft>{finding("entity:Old/X"), finding("entity:Cool/Y"), finding("entity:team/z"),
                                   finding("entity:Team/z"), finding("entity:shy/w"), finding("entity:Shy/w"),
                                   finding("entity:Pair/q"), finding("entity:pair/q")});
  Engine engine(std::move(roster.list));
  RunResult r = run(engine, s);
  std::vector<std::string> targets;
  for (const auto& g : s.grains) {
    if (g.grain_type == "recommendation" && g.fields.contains("target_ref")) targets.push_back(g.fields.at("target_ref"));
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"entity:Team/z", "entity:Shy/w", "entity:Pair/q", "entity:pair/q"}));
  EXPECT_EQ(r.stored, 4u);
}

TEST(PassTest, StoresEachRecommendationWithItsAuditAndBookkeeping) {
  MemorySubstrate s;
  s.add("fact", "shared", core::Json::object(), 10);
  Roster roster;
  roster.add(manifest("loop.builtin/1"), std::vector<RecDraft>{finding("entity:a")});
  AnalyzerManifest cmd = manifest("loop.cmd/1");
  // The trust class is what sets the two analyzers apart: only the recommendation from the Command
  // one gets a co-creator entry.
  cmd.trust_class = TrustClass::Command;
  roster.add(cmd, std::vector<RecDraft>{finding("entity:b")});
  Engine engine(std::move(roster.list));
  RunOptions options;
  options.actor = "user:ann";
  const RunResult r = run(engine, s, options);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.counts.grains, 1u);
  EXPECT_EQ(r.stored, 2u);
  const LoopPersisted st = state_of(s);
  EXPECT_EQ(st.state.last_run_ms, kPassNow);
  EXPECT_EQ(st.state.watermark_ms, kPassNow);
  ASSERT_EQ(st.status_index.size(), 2u);
  // Each recommendation must have an entry under its own hash in the status index, the creators
  // and the audit heads. A pass that stored the grain without one of them would make at() throw
  // here.
  for (const auto& [hash, status] : st.status_index) {
    EXPECT_EQ(status, RecStatus::Pending);
    const GrainRecord* rec = s.find(hash);
    const std::string analyzer = rec->fields.at("analyzer");
    EXPECT_EQ(st.creators.at(hash), "engine:" + analyzer);
    EXPECT_EQ(st.co_creators.contains(hash), analyzer == "loop.cmd/1");
    const GrainRecord* audit = s.find(st.audit_heads.at(hash));
    EXPECT_EQ(audit->fields.at("because"), "analyzer proposed");
    EXPECT_EQ(audit->fields.at("observer_type"), "system");
    // The first audit of a recommendation has no earlier status, so the field is left out rather
    // than written empty.
    EXPECT_FALSE(audit->fields.contains("from_status"));
  }
  // The next pass counts from the watermark and proposes nothing again.
  const RunResult again = run(engine, s, options);
  // The recommendations and audits written by the first pass do not count as new grains, or the
  // loop would keep feeding on its own output. Both findings are proposed again and dropped, as
  // their keys are pending.
  EXPECT_EQ(again.counts.grains, 0u);
  EXPECT_EQ(again.stored, 0u);
  EXPECT_EQ(again.deduped, 2u);
}

TEST(PassTest, SkippedAndFailedPassesStoreNoState) {
  MemorySubstrate s;
  Roster roster;
  roster.add(manifest("loop.a/1"), std::vector<RecDraft>{finding("entity:a")});
  Engine engine(std::move(roster.list));
  RunOptions need;
  // The substrate is empty, so a minimum of one new grain is not met. The pass then ends without
  // an error, with ran false, and does not even store a last run time.
  need.min_new = 1;
  const RunResult skipped = run(engine, s, need);
  EXPECT_FALSE(skipped.ran);
  EXPECT_EQ(s.state_writes, 0);

  s.fail_store_state = true;
  // Called directly because the run() helper would report the expected error as a test failure.
  EXPECT_FALSE(engine.run(s, RunOptions{}, kPassNow));
  // The grain and its audit stay; the next pass still holds the key open.
  s.fail_store_state = false;
  // No state was saved, so the stored recommendation has no status entry. This is the
  // entity:orphan case from the filter test: the grain alone holds the key.
  EXPECT_EQ(run(engine, s).stored, 0u);
}

TEST(PassTest, AutoApplyOfACaseOnlyRestatement) {
  MemorySubstrate s;
  const std::string fact = s.add("fact", "shared", core::Json{{"subject", "Alice"}, {"relation", "likes"}, {"object", "Tea"}});
  // Tea to "tea " and Alice to alice change only case and outer spaces, and the relation is not
  // mentioned, so the line says nothing new about the fact.
  const std::string line = cal_supersede(fact, "fact", core::Json{{"object", "tea "}, {"subject", "alice"}});
  Roster roster;
  AnalyzerManifest m = manifest("loop.duplicate_sweep/1");
  m.auto_apply_eligible = true;
  roster.add(m, std::vector<RecDraft>{finding("grain:" + fact, Severity::Low, CalProposal{line})});
  Engine engine(std::move(roster.list));
  engine.policy.auto_apply_enabled = true;
  // Auto-apply needs the manifest's eligibility, the policy switch and a grant together. This
  // grant names the analyzer without a version, covers the grain target through memory, and its
  // Medium ceiling admits the Low finding.
  engine.policy.auto_apply = {AutoApplyGrant{"loop.duplicate_sweep", {"memory"}, Severity::Medium}};
  const RunResult r = run(engine, s);
  EXPECT_EQ(r.auto_applied, 1u);
  const LoopPersisted st = state_of(s);
  ASSERT_EQ(st.applied.size(), 1u);
  const auto& [hash, applied] = *st.applied.begin();
  EXPECT_EQ(st.status_index.at(hash), RecStatus::Applied);
  EXPECT_EQ(applied.created_hashes.size(), 1u);
  // The audit head has moved on from the proposal to the apply step, so its actor is the policy
  // and not the engine.
  const GrainRecord* audit = s.find(st.audit_heads.at(hash));
  EXPECT_EQ(audit->fields.at("actor"), "policy:auto");
  EXPECT_EQ(audit->fields.at("observer_type"), "policy");
  EXPECT_EQ(audit->fields.at("derived_from").size(), 2u);
}

TEST(AutoApplyTest, LineTestTable) {
  MemorySubstrate s;
  // The namespace has a capital too, so the row with " shared " tests that it is compared without
  // regard to case and outer spaces, like the other text fields. The number n has to be equal: 1
  // passes and 2 does not.
  const std::string fact = s.add("fact", "Shared", core::Json{{"subject", "Alice"}, {"object", "Tea"}, {"n", 1}});
  const std::string retired = s.add("fact", "shared", core::Json{{"subject", "x"}});
  // This grain and the next are closed by hand, one by an end of validity and one by a successor.
  // Their rows change only x to X, so nothing but the closed state can refuse them.
  s.find(retired)->valid_to_ms = 5;
  const std::string replaced = s.add("fact", "shared", core::Json{{"subject", "x"}});
  s.find(replaced)->superseded_by = std::string(64, 'f');
  // An observation keeps its text in content, yet its row proposes object and passes: "hot" is
  // compared with "Hot".
  const std::string obs = s.add("observation", "shared", core::Json{{"content", "Hot"}});
  const auto sup = [](const std::string& h, core::Json f) { return cal_supersede(h, "fact", f); };
  struct Case {
    std::string cal;
    bool want;
  };
  // Each statement in the text must restate its grain. Blank lines and carriage returns are
  // skipped, but a comment line fails the whole text. A field the grain lacks, such as colour,
  // counts as new. Empty text and an empty field set restate nothing and are refused.
  const std::vector<Case> cases = {
      {sup(fact, {{"object", " tea"}, {"subject", "ALICE"}}), true},
      {sup(fact, {{"subject", "alice"}, {"namespace", " shared "}}), true},
      {sup(fact, {{"object", "coffee"}}), false},
      {sup(fact, {{"colour", "red"}}), false},
      {sup(fact, {{"n", 2}}), false},
      {sup(fact, {{"n", 1}}), true},
      {sup(fact, core::Json::object()), false},
      {sup(retired, {{"subject", "X"}}), false},
      {sup(replaced, {{"subject", "X"}}), false},
      {sup(std::string(64, 'e'), {{"subject", "X"}}), false},
      {sup(obs, {{"object", "hot"}}), true},
      {sup(fact, {{"subject", "alice"}}) + "\n-- note", false},
      {sup(fact, {{"subject", "alice"}}) + "\r\n\n" + sup(fact, {{"object", "TEA"}}), true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cal_restates_only(s, c.cal), c.want) << c.cal;
}

TEST(AutoApplyTest, GrantsAndOriginsDecide) {
  MemorySubstrate s;
  const std::string fact = s.add("fact", "shared", core::Json{{"subject", "Alice"}});
  // A recommendation that passes with the first grant. The copies below each change one thing, so
  // each refusal has a single cause.
  Recommendation rec;
  rec.analyzer = "loop.duplicate_sweep/1";
  rec.target_ref = "grain:" + fact;
  rec.severity = Severity::Low;
  rec.proposal = CalProposal{cal_supersede(fact, "fact", core::Json{{"subject", "alice"}})};
  Roster roster;
  AnalyzerManifest m = manifest("loop.duplicate_sweep/1");
  m.auto_apply_eligible = true;
  roster.add(m, std::vector<RecDraft>{});
  Engine engine(std::move(roster.list));
  engine.policy.auto_apply_enabled = true;
  // The grant says version 7 and still covers version 1. Its ceiling is inclusive: Low passes
  // under Low, Medium does not.
  engine.policy.auto_apply = {AutoApplyGrant{"loop.duplicate_sweep/7", {"memory"}, Severity::Low}};
  EXPECT_TRUE(engine.can_auto_apply(s, rec));
  Recommendation medium = rec;
  medium.severity = Severity::Medium;
  EXPECT_FALSE(engine.can_auto_apply(s, medium));
  Recommendation command = rec;
  command.origin = Origin::command("x");
  EXPECT_FALSE(engine.can_auto_apply(s, command));
  Recommendation judged = rec;
  // An empty JudgedBy is enough to refuse; it is the presence of a judgement that counts, not its
  // content.
  judged.judged_by = JudgedBy{};
  EXPECT_FALSE(engine.can_auto_apply(s, judged));
  // The ceiling is raised to High so that only the target scope, code instead of memory, can be
  // the reason for refusal.
  engine.policy.auto_apply = {AutoApplyGrant{"loop.duplicate_sweep", {"code"}, Severity::High}};
  EXPECT_FALSE(engine.can_auto_apply(s, rec));
  // Restores a matching grant first, which leaves the policy switch as the only cause of the last
  // refusal.
  engine.policy.auto_apply = {AutoApplyGrant{"loop.duplicate_sweep", {"memory"}, Severity::High}};
  engine.policy.auto_apply_enabled = false;
  EXPECT_FALSE(engine.can_auto_apply(s, rec));

  LoopPersisted state;
  Recommendation define = rec;
  define.hash = std::string(64, 'a');
  define.proposal = CalProposal{"ADD fact {}\nDEFINE QUERY \"q\" AS { RECALL x }"};
  // auto_apply is called without can_auto_apply, so it has to refuse definitions itself. The ADD
  // line before the DEFINE must not run either: the whole proposal is checked before anything
  // executes, as the empty executed list shows.
  EXPECT_EQ(Engine::auto_apply(s, state, define, kPassNow).error().to_string(),
            "LOP-E011 invalid proposal: a definition rewrite (DEFINE QUERY / DEFINE TEMPLATE) is never auto-applied: "
            "it changes what every future context contains, so it requires a human APPROVE + APPLY with BECAUSE");
  EXPECT_TRUE(s.executed.empty());
}

// Gives one fixed reply to each request. Requests are copied into strings, because the string_view
// is only good for the length of the call while the test reads them later.
class ScriptedLlm final : public llm::LlmBackend {
 public:
  explicit ScriptedLlm(std::string reply) : reply_(std::move(reply)) {}
  std::string model() const override { return "scripted"; }
  std::expected<std::string, llm::LoopError> complete(std::string_view request) const override {
    requests.emplace_back(request);
    return reply_;
  }
  mutable std::vector<std::string> requests;

 private:
  std::string reply_;
};

TEST(EnrichTest, NotesGoToTheFirstUnguidedRecommendationOfTheirTarget) {
  std::vector<Recommendation> recs(3);
  recs[0].target_ref = "entity:a";
  recs[1].target_ref = "entity:a";
  recs[2].target_ref = "entity:b";
  const std::string long_note(700, 'n');
  // Traced in order: " first " is trimmed and goes to recs[0]. The next entity:a note finds that
  // one guided, goes to recs[1] and is cut from 700 to 600 characters. The blank note leaves
  // recs[2] without guidance, and the note for entity:z matches no recommendation and is ignored.
  auto model = std::make_unique<ScriptedLlm>(R"({"notes":[{"target":"entity:a","guidance":" first "},)"
                                             R"({"target":"entity:a","guidance":")" + long_note + R"("},)"
                                             R"({"target":"entity:b","guidance":"   "},{"target":"entity:z","guidance":"x"}]})");
  // Taken before the move, after which the engine owns the backend; the object keeps its address.
  const ScriptedLlm* seen = model.get();
  Engine engine;
  engine.llm = std::move(model);
  engine.enrich(recs);
  EXPECT_EQ(recs[0].guidance, "first");
  EXPECT_EQ(recs[1].guidance, std::string(600, 'n'));
  EXPECT_FALSE(recs[2].guidance);
  // All three recommendations travel in a single request.
  ASSERT_EQ(seen->requests.size(), 1u);
  EXPECT_TRUE(seen->requests[0].starts_with(R"({"loop":1,"op":"enrich","instructions":"For each finding)"));
}

TEST(PassTest, AModelLegReportsAFunnelEvenWhenNothingIsFound) {
  MemorySubstrate s;
  Engine engine;
  EXPECT_FALSE(run(engine, s).llm_funnel);
  // The model is the one thing added between the two runs, so the funnel is reported because a
  // backend is set, not because there were findings.
  engine.llm = std::make_unique<ScriptedLlm>("[]");
  EXPECT_TRUE(run(engine, s).llm_funnel);
}

TEST(AnalysisPassTest, LatestVerdicts) {
  LoopPersisted state;
  state.applied["r1"].created_hashes = {"g1", "g2"};
  state.applied["r2"].created_hashes = {"g2"};
  OutcomeResult a;
  a.verdict = "held";
  a.measured_at_ms = 5;
  OutcomeResult b = a;
  b.verdict = "regressed";
  // Both results were measured at 5, and the later entry wins the tie, so r1 counts as regressed.
  // g2 was created by r1 and r2; its verdict comes from r2, which has no outcome and therefore
  // gives unmeasured.
  state.outcomes["r1"] = {a, b};
  const auto v = latest_verdicts(state);
  EXPECT_EQ(v.at("g1"), "regressed");
  EXPECT_EQ(v.at("g2"), "unmeasured");
  // The third flag is the only false one and stands for embeddings, so the search passes over
  // Forks and names the second requirement.
  EXPECT_EQ(missing_capability({Capability::Forks, Capability::Embeddings}, CapabilitySet{true, true, false, true, true}),
            "embeddings");
}

}  // namespace
}  // namespace kelno::loop
