// Review, apply and rollback over the in-memory substrate: scopes, reasons,
// status moves, self-approval, cooldowns, the destructive and gating rules
// and what each move leaves in the loop state.
#include <gtest/gtest.h>

#include "core/json/json_reader.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"
#include "memory_substrate.hpp"

namespace kelno::loop {
namespace {

using testing::MemorySubstrate;

// Every call gets its time as an argument, so expected cooldowns and apply times can be computed
// exactly from this value.
constexpr std::int64_t kLifecycleNow = 1700000000000;
constexpr std::int64_t kDay = 86400000;
const std::vector<Scope> kAdmin = {Scope::Admin};

// The dedup key depends only on the action kind, so two recommendations of the same kind share
// cooldowns and strikes. A test that needs separate keys passes different kinds.
Recommendation make_rec(Proposal proposal, ActionKind kind = ActionKind::Consolidate) {
  Recommendation rec;
  rec.analyzer = "loop.duplicate_sweep/1";
  rec.target_ref = "entity:alice";
  rec.action_kind = kind;
  rec.dedup_key = "k-" + std::string(name(kind));
  rec.summary.template_id = "t";
  rec.severity = Severity::Medium;
  rec.rollbackable = true;
  rec.proposal = std::move(proposal);
  rec.created_at_ms = kLifecycleNow;
  return rec;
}

// Decodes the stored state afresh on each call, so a copy taken before an operation does not show
// what that operation changed.
LoopPersisted state_of(const MemorySubstrate& s) { return LoopPersisted::from_value(s.state).value(); }

// Stores a recommendation as a pass would: grain, storing audit, pending.
std::string seed(MemorySubstrate& s, const Recommendation& rec, std::string creator = "engine:loop.duplicate_sweep/1",
                 std::optional<std::string> co_creator = std::nullopt, RecStatus status = RecStatus::Pending) {
  // The grain is stored first because its hash keys the audit record and every index entry below.
  const std::string hash = s.put_grain(rec.to_grain_spec(kLoopNamespace).value()).value();
  AuditRecord audit;
  audit.rec_hash = hash;
  audit.actor = creator;
  audit.because = "analyzer proposed";
  audit.to_status = RecStatus::Pending;
  const std::string audit_hash = s.put_grain(audit.to_grain_spec(kLoopNamespace)).value();
  // State left by earlier seeds is kept, so one substrate can hold several recommendations and
  // their cooldowns add up.
  LoopPersisted state = s.state.is_null() ? LoopPersisted{} : state_of(s);
  // The status is written straight into the index, while the audit record says pending whatever
  // was asked for. Seeding as approved therefore skips the approval step, and the audit chain
  // holds only the storing record.
  state.status_index[hash] = status;
  state.creators[hash] = creator;
  if (co_creator) state.co_creators[hash] = *co_creator;
  state.audit_heads[hash] = audit_hash;
  s.state = state.to_value().value();
  return hash;
}

// Turns success into "ok" and failure into its full text, so one string comparison covers both
// outcomes and a wrong error can't pass for the expected one.
std::string err(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

// The default actor differs from the default creator of seed(), so an ordinary approval does not
// run into the self-approval rule.
LoopResult<void> approve(MemorySubstrate& s, const std::string& h, std::string_view actor = "user:ann",
                         std::vector<Scope> scopes = kAdmin, std::string_view because = "looks right") {
  return Engine::review(s, h, ReviewDecision::Approve, actor, scopes, because, kLifecycleNow);
}
LoopResult<void> reject(MemorySubstrate& s, const std::string& h, std::string_view actor = "user:ann",
                        std::int64_t now = kLifecycleNow) {
  return Engine::review(s, h, ReviewDecision::Reject, actor, kAdmin, "noise", now);
}
// Consent to destructive changes and gating evidence are off by default, so a test that depends on
// either has to pass it.
LoopResult<AppliedRecord> apply(MemorySubstrate& s, const std::string& h, std::vector<Scope> scopes = kAdmin,
                                bool allow_destructive = false, const GatingEvidence* gating = nullptr) {
  return Engine::apply_inner(s, h, "user:ann", scopes, "ship it", allow_destructive, gating, kLifecycleNow);
}
LoopResult<void> rollback_proposal(MemorySubstrate& s, const std::string& h, std::vector<Scope> scopes = kAdmin) {
  return Engine::rollback(s, h, "user:ann", scopes, "undo", kLifecycleNow);
}

// Each refusal is tried with an unknown hash and with a real one. The same scope error for both
// shows that the caller learns nothing about whether a recommendation exists.
TEST(ReviewTest, ScopesAreCheckedFirstAndEitherOfTwoSuffices) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}));
  struct Case {
    std::vector<Scope> scopes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{Scope::Read, Scope::Write}, "LOP-E022 scope denied: review"},
      {{Scope::Apply}, "LOP-E022 scope denied: review"},
      {{}, "LOP-E022 scope denied: review"},
  };
  for (const auto& c : cases) {
    // Whatever the hash: nothing is read before the scope check.
    EXPECT_EQ(err(approve(s, "no-such", "user:ann", c.scopes)), c.want);
    EXPECT_EQ(err(approve(s, h, "user:ann", c.scopes)), c.want);
  }
  // The refused calls must not have written state, not even unchanged state.
  EXPECT_EQ(s.state_writes, 0);
  // Review scope is enough without admin, and an unrelated scope beside it does no harm.
  EXPECT_EQ(err(approve(s, h, "user:ann", {Scope::Read, Scope::Review})), "ok");
}

TEST(ReviewTest, ReasonIsTrimmedAndCountedInCharacters) {
  std::string e500;
  // Each of these is one character in two bytes, so the reason has 500 characters but 1000 bytes.
  // A limit counted in bytes would refuse it.
  for (int i = 0; i < 500; ++i) e500 += "\xC3\xA9";
  struct Case {
    std::string because;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" \t  ", "LOP-E011 invalid proposal: a BECAUSE reason is required"},
      {"", "LOP-E011 invalid proposal: a BECAUSE reason is required"},
      {std::string(501, 'a'), "LOP-E011 invalid proposal: BECAUSE exceeds 500 chars"},
      {e500, "ok"},
      {"  " + std::string(500, 'a') + "  ", "ok"},
  };
  // A new substrate for each case, since one accepted approval would make the next case fail on
  // its status instead of its reason.
  for (const auto& c : cases) {
    MemorySubstrate s;
    const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}));
    EXPECT_EQ(err(approve(s, h, "user:ann", kAdmin, c.because)), c.want) << c.because.size();
  }
}

// The first 12 characters of a hash are not resolved to the full one at this level. After that,
// only a pending recommendation can be approved or rejected, and repeating an approval is an error
// rather than a no-op.
TEST(ReviewTest, TransitionsAndLookups) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}));
  EXPECT_EQ(err(approve(s, h.substr(0, 12))), "LOP-E040 recommendation not found: " + h.substr(0, 12));
  EXPECT_EQ(err(approve(s, h)), "ok");
  EXPECT_EQ(err(approve(s, h)), "LOP-E020 illegal lifecycle transition: approved -> approved");
  EXPECT_EQ(err(reject(s, h)), "LOP-E020 illegal lifecycle transition: approved -> rejected");
  const std::string applied = seed(s, make_rec(CalProposal{"ADD fact {}"}), "c", std::nullopt, RecStatus::Applied);
  EXPECT_EQ(err(reject(s, applied)), "LOP-E020 illegal lifecycle transition: applied -> rejected");
}

// The creator and whoever triggered the authoring run are both barred from approving, each with
// its own message. Rejecting one's own proposal stays open, because it applies nothing.
TEST(ReviewTest, CreatorsAndCoCreatorsMayRejectButNotApprove) {
  MemorySubstrate s;
  const std::string mine = seed(s, make_rec(CalProposal{"ADD fact {}"}), "user:ann");
  const std::string ran = seed(s, make_rec(CalProposal{"ADD fact {}"}, ActionKind::Flag), "engine:x", "user:ann");
  EXPECT_EQ(err(approve(s, mine)), "LOP-E021 self-approval blocked: user:ann created this recommendation");
  EXPECT_EQ(err(approve(s, ran)),
            "LOP-E021 self-approval blocked: user:ann triggered the run that authored this recommendation");
  // Letter case makes another actor.
  EXPECT_EQ(err(approve(s, mine, "User:Ann")), "ok");
  EXPECT_EQ(err(reject(s, ran)), "ok");
  EXPECT_EQ(state_of(s).status_index.at(ran), RecStatus::Rejected);
}

// The state does hold a recommendation created by this actor, but under another hash; the lookup
// must answer for the hash that was asked about.
TEST(ReviewTest, UnknownHashIsRefusedBeforeTheSelfApprovalCheck) {
  MemorySubstrate s;
  seed(s, make_rec(CalProposal{"ADD fact {}"}), "user:ann");
  EXPECT_EQ(err(approve(s, std::string(64, 'f'))), "LOP-E040 recommendation not found: " + std::string(64, 'f'));
}

TEST(ReviewTest, ApprovalChainsItsAuditRecordToTheStoringOne) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}));
  const std::string storing = state_of(s).audit_heads.at(h);
  ASSERT_EQ(err(approve(s, h)), "ok");
  const LoopPersisted st = state_of(s);
  const std::string head = st.audit_heads.at(h);
  // A new head shows that the approval stored its own record instead of reusing the storing one.
  ASSERT_NE(head, storing);
  const GrainRecord* audit = s.find(head);
  ASSERT_NE(audit, nullptr);
  // The first entry is always the recommendation and the second the previous audit head, so the
  // history can be walked backwards from the head.
  EXPECT_EQ(audit->fields.at("derived_from"), (core::Json{h, storing}));
  EXPECT_EQ(audit->fields.at("from_status"), "pending");
  EXPECT_EQ(audit->fields.at("to_status"), "approved");
  EXPECT_EQ(audit->fields.at("observer_type"), "human");
  EXPECT_EQ(audit->fields.at("because"), "looks right");
}

// The span doubles from 7 days and stops at 90: after 56 the next would be 112, so the fifth and
// sixth rejections both give 90. Each round seeds the same key again, and the strikes survive
// because seed() keeps the existing state.
TEST(ReviewTest, RejectionStrikesTheKeyWithDoublingSpans) {
  MemorySubstrate s;
  const Recommendation rec = make_rec(CalProposal{"ADD fact {}"});
  const std::int64_t spans[] = {7, 14, 28, 56, 90, 90};
  for (std::int64_t days : spans) {
    const std::string h = seed(s, rec);
    ASSERT_EQ(err(reject(s, h)), "ok");
    EXPECT_EQ(state_of(s).cooldowns.at(rec.dedup_key), kLifecycleNow + days * kDay) << days;
  }
  // Strikes go on counting after the span has reached its cap.
  EXPECT_EQ(state_of(s).cooldown_strikes.at(rec.dedup_key), 6u);
}

TEST(ReviewTest, RejectionOfAnUnreadableRecommendationStandsWithoutAStrike) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}));
  // With the fields replaced, the recommendation can't be decoded and its dedup key is unknown.
  // The rejection needs only the hash, so it still goes through, but there is no key to cool.
  s.find(h)->fields = core::Json{{"garbage", true}};
  EXPECT_EQ(err(reject(s, h)), "ok");
  EXPECT_EQ(state_of(s).status_index.at(h), RecStatus::Rejected);
  EXPECT_TRUE(state_of(s).cooldowns.empty());
}

// The failure has to reach the caller, and the stored status must still be pending so that the
// approval can be tried again.
TEST(ReviewTest, FailedStateWriteKeepsTheStoredStatus) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}));
  s.fail_store_state = true;
  EXPECT_NE(err(approve(s, h)), "ok");
  EXPECT_EQ(state_of(s).status_index.at(h), RecStatus::Pending);
}

// A pass that failed after storing a recommendation left it out of the
// index; it can still be reviewed, as pending, with the creator the pass
// would have recorded.
TEST(ReviewTest, OrphanedRecommendationsAreReviewable) {
  // The state is never seeded, so no index, creator or audit entry exists and everything has to be
  // worked out from the grain alone.
  MemorySubstrate s;
  const Recommendation rec = make_rec(CalProposal{"ADD fact {}"});
  const std::string orphan(64, 'c');
  // The stored grain gets a known full-length address, which the upper-case check below can then
  // alter.
  s.find(s.put_grain(rec.to_grain_spec(kLoopNamespace).value()).value())->hash = orphan;
  // The creator is derived as "engine:" plus the analyzer's name, so the self-approval rule holds
  // even though no creator was recorded.
  EXPECT_EQ(err(approve(s, orphan, "engine:loop.duplicate_sweep/1")),
            "LOP-E021 self-approval blocked: engine:loop.duplicate_sweep/1 created this recommendation");
  ASSERT_EQ(err(reject(s, orphan)), "ok");
  EXPECT_EQ(state_of(s).status_index.at(orphan), RecStatus::Rejected);
  // Rejecting also fills in the missing index entries, so from here on the recommendation is an
  // ordinary indexed one.
  EXPECT_EQ(state_of(s).creators.at(orphan), "engine:loop.duplicate_sweep/1");
  // Any other grain, or a text that is no full lowercase address, stays unknown.
  const std::string fact = s.add("fact", "shared", core::Json{{"subject", "a"}});
  EXPECT_EQ(err(approve(s, fact)), "LOP-E040 recommendation not found: " + fact);
  std::string upper = orphan;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(err(approve(s, upper)), "LOP-E040 recommendation not found: " + upper);
}

TEST(ApplyTest, OnlyApprovedRecommendationsApply) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}));
  // The scope is checked before the status: review scope gets the scope error although the
  // recommendation is not approved either.
  EXPECT_EQ(err(apply(s, h, {Scope::Review})), "LOP-E022 scope denied: apply");
  EXPECT_EQ(err(apply(s, h)), "LOP-E020 illegal lifecycle transition: pending -> applied (approve first)");
  // A refused apply must stop before any statement reaches the substrate.
  EXPECT_TRUE(s.executed.empty());
}

// Admin scope and explicit consent are both required: admin without consent is refused, and so is
// apply scope with consent. The refusal is the same text in both cases.
TEST(ApplyTest, DestructiveNeedsAdminAndConsent) {
  Recommendation rec = make_rec(CalProposal{"FORGET " + std::string(64, 'a')});
  rec.destructive = true;
  rec.rollbackable = false;
  struct Case {
    std::vector<Scope> scopes;
    bool allow;
    std::string want;
  };
  const std::string gated = "LOP-E023 destructive apply gated: destructive apply requires admin scope + allow_destructive";
  const std::vector<Case> cases = {
      {kAdmin, false, gated},
      {{Scope::Apply}, true, gated},
      {{Scope::Apply, Scope::Admin}, true, "ok"},
  };
  for (const auto& c : cases) {
    MemorySubstrate s;
    const std::string h = seed(s, rec, "c", std::nullopt, RecStatus::Approved);
    EXPECT_EQ(err(apply(s, h, c.scopes, c.allow)), c.want);
    // The one permitted case runs exactly one proposal text, and the refused ones run none.
    EXPECT_EQ(s.executed.size(), c.want == "ok" ? 1u : 0u);
  }
}

TEST(ApplyTest, CalApplyRecordsCreatedGrainsAndChainsItsAudit) {
  MemorySubstrate s;
  // A carriage return, an empty line and outer blanks surround two statements; two created grains
  // show that none of these counts as a statement.
  Recommendation rec = make_rec(CalProposal{"ADD fact {\"a\":1}\r\n\n  ADD fact {\"b\":2}  "});
  // The metric snapshot is set so the test can see it copied into the applied record.
  rec.metric = MetricSnapshot{};
  rec.metric->metric = "m";
  const std::string h = seed(s, rec);
  ASSERT_EQ(err(approve(s, h)), "ok");
  // Kept before the apply replaces the head, so that the apply's audit record can be checked to
  // follow the approval and not the storing record.
  const std::string approval = state_of(s).audit_heads.at(h);
  auto applied = apply(s, h);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(applied->created_hashes.size(), 2u);
  EXPECT_FALSE(applied->inverse_cal);
  EXPECT_TRUE(applied->rollbackable);
  EXPECT_EQ(applied->metric, rec.metric);
  const LoopPersisted st = state_of(s);
  EXPECT_EQ(st.status_index.at(h), RecStatus::Applied);
  // The record returned to the caller and the one in the state have to be the same, since a later
  // rollback works from the stored one.
  EXPECT_EQ(st.applied.at(h), *applied);
  const GrainRecord* audit = s.find(st.audit_heads.at(h));
  EXPECT_EQ(audit->fields.at("derived_from"), (core::Json{h, approval}));
  EXPECT_EQ(audit->fields.at("from_status"), "approved");
  EXPECT_EQ(audit->fields.at("to_status"), "applied");
  // Only an object with a string under "hash" yields a created address. A number there, a bare
  // string and an object with another key are passed over without an error.
  EXPECT_EQ(created_hashes_of({core::Json{{"hash", 1}}, core::Json("x"), core::Json{{"id", "y"}}}).size(), 0u);
}

// The record of an apply is stored running before its proposal runs; an
// apply whose proposal then fails stores it as no longer running, so the
// recommendation is plainly approved again and the next apply starts
// afresh, at its own time.
TEST(ApplyTest, AFailedProposalLeavesTheRecommendationApprovedAndTheNextApplyStartsAfresh) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}), "c", std::nullopt, RecStatus::Approved);
  s.fail_execute = true;
  EXPECT_EQ(err(apply(s, h)), "LOP-E002 CAL not supported by substrate: refused");
  LoopPersisted st = state_of(s);
  EXPECT_EQ(st.status_index.at(h), RecStatus::Approved);
  // The record remains after the failure but is no longer running, which is what keeps the next
  // apply from resuming it.
  EXPECT_FALSE(st.applied.at(h).running);
  s.fail_execute = false;
  // The later time shows which start is used: a new run records its own time, here 10 ms after the
  // failed one, and is not marked as resumed.
  auto applied = Engine::apply_inner(s, h, "user:ann", kAdmin, "ship it", false, nullptr, kLifecycleNow + 10);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(applied->applied_at_ms, kLifecycleNow + 10);
  EXPECT_FALSE(s.proposal_runs.back().resumed);
  EXPECT_EQ(state_of(s).status_index.at(h), RecStatus::Applied);
}

// An apply cut short after its record (its proposal run or not) is finished
// by the next call: the proposal runs again as a resumed run from the first
// call's start, which the record keeps, and the one-step apply does not
// approve it a second time. An approval with no apply running is applied
// only by the second step.
TEST(ApplyTest, AnApplyCutShortIsFinishedFromItsFirstStart) {
  MemorySubstrate s;
  // Created by "c", so that "user:ann" may both approve and apply it in the single step below.
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}), "c");
  ASSERT_EQ(err(Engine::approve_and_apply_held(s, h, "user:ann", kAdmin, "ship it", false, nullptr, kLifecycleNow)),
            "ok");
  // Taken back to what a crash just after the proposal ran leaves: the
  // approval, and the apply's record still running.
  LoopPersisted st = state_of(s);
  // The head is the apply's audit record, and the second entry of its derived_from is the audit
  // record before it, which is the approval.
  const std::string approval = s.find(st.audit_heads.at(h))->fields.at("derived_from").at(1);
  AppliedRecord record = st.applied.at(h);
  record.running = true;
  // The created hashes are cleared as well, since they are known only once the proposal's results
  // have been recorded.
  record.created_hashes.clear();
  st.applied[h] = record;
  st.status_index[h] = RecStatus::Approved;
  // The audit head moves back with the status; left on the apply's record, the chain checked at
  // the end would come out longer.
  st.audit_heads[h] = approval;
  s.state = st.to_value().value();

  // Called a minute later on purpose, so that taking the current time instead of the recorded
  // start would show in the checks below.
  auto again = Engine::approve_and_apply_held(s, h, "user:ann", kAdmin, "ship it", false, nullptr, kLifecycleNow + 60000);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(s.proposal_runs.back().created_at_ms, kLifecycleNow);
  EXPECT_TRUE(s.proposal_runs.back().resumed);
  EXPECT_EQ(again->applied_at_ms, kLifecycleNow);
  // Finishing clears the running mark, so a further call would not resume this apply again.
  EXPECT_FALSE(again->running);
  st = state_of(s);
  EXPECT_EQ(st.status_index.at(h), RecStatus::Applied);
  // The apply's audit record follows the first call's approval.
  EXPECT_EQ(s.find(st.audit_heads.at(h))->fields.at("derived_from"), (core::Json{h, approval}));

  // Approved by someone, with no apply running: the one-step call refuses.
  const std::string other = seed(s, make_rec(CalProposal{"ADD fact {\"b\":1}"}), "c", std::nullopt, RecStatus::Approved);
  EXPECT_EQ(err(Engine::approve_and_apply_held(s, other, "user:ann", kAdmin, "ship it", false, nullptr, kLifecycleNow)),
            "LOP-E020 illegal lifecycle transition: approved -> approved");
}

// The inverse of each definition is asked for before the first statement runs, so a text with one
// that can't be undone changes nothing at all.
TEST(ApplyTest, DefinitionRewritesNeedAnInverseBeforeAnythingRuns) {
  MemorySubstrate s;
  // The definition is indented and in lower case, which must not hide it from the check, and it
  // follows a harmless statement that must not run either.
  const std::string cal = "ADD fact {}\n  define template \"t\" AS \"x\"";
  const std::string h = seed(s, make_rec(CalProposal{cal}), "c", std::nullopt, RecStatus::Approved);
  EXPECT_EQ(err(apply(s, h)),
            "LOP-E011 invalid proposal: this substrate cannot record a rollback inverse for "
            "\"define template \\\"t\\\" AS \\\"x\\\"\"; a definition rewrite that ROLLBACK could not undo is refused "
            "rather than applied");
  EXPECT_TRUE(s.executed.empty());
  EXPECT_EQ(state_of(s).status_index.at(h), RecStatus::Approved);

  // Several definitions: all inverses, last line first, as one text.
  MemorySubstrate t;
  // The substrate knows an inverse only for these exact lines, so the proposal below has to repeat
  // them word for word.
  t.inverses["DEFINE QUERY \"a\" AS { RECALL x }"] = "DROP QUERY \"a\"";
  t.inverses["DEFINE TEMPLATE \"b\" AS \"y\""] = "DROP TEMPLATE \"b\"";
  const std::string two = seed(t, make_rec(CalProposal{"DEFINE QUERY \"a\" AS { RECALL x }\nDEFINE TEMPLATE \"b\" AS \"y\""}),
                               "c", std::nullopt, RecStatus::Approved);
  auto applied = apply(t, two);
  ASSERT_TRUE(applied) << applied.error().to_string();
  // The inverses are in reverse order, so the last definition made is the first one undone, and
  // the rollback runs them as one text.
  EXPECT_EQ(applied->inverse_cal, "DROP TEMPLATE \"b\"\nDROP QUERY \"a\"");
  ASSERT_EQ(err(rollback_proposal(t, two)), "ok");
  EXPECT_EQ(t.executed.back(), "DROP TEMPLATE \"b\"\nDROP QUERY \"a\"");
}

// Leading blanks and letter case don't matter, but exactly one space has to separate the two
// words. It is a prefix test, so "DEFINE TEMPLATES" counts as well.
TEST(ApplyTest, IsDefinitionStatement) {
  struct Case {
    std::string_view line;
    bool want;
  };
  const Case cases[] = {{"DEFINE QUERY x", true},       {"  define template y", true}, {"Define Query", true},
                        {"DEFINE  QUERY x", false},     {"DEFINEQUERY", false},        {"", false},
                        {"ADD DEFINE QUERY", false},    {"DEFINE TEMPLATES", true}};
  for (const auto& c : cases) EXPECT_EQ(is_definition_statement(c.line), c.want) << c.line;
}

TEST(ApplyTest, AdvisoryProposalsAreRefused) {
  const std::string edit_text =
      "LOP-E011 invalid proposal: This recommendation is advisory: the engine cannot execute this edit. Make the "
      "change in the host. Dismiss it with REJECT \xE2\x80\xA6 BECAUSE while it is still pending, or approve it to "
      "acknowledge it and let it expire.";
  const std::string finding_text =
      "LOP-E011 invalid proposal: This finding is advisory: the engine cannot execute it. Act on its guidance. "
      "Dismiss it with REJECT \xE2\x80\xA6 BECAUSE while it is still pending, or approve it to acknowledge it and "
      "let it expire.";
  EXPECT_EQ(err(ensure_executable(ActionKind::Flag, EditProposal{"f", "d", "x"})), edit_text);
  EXPECT_EQ(err(ensure_executable(ActionKind::Flag, DataProposal{core::Json{{"note", 1}}})), finding_text);
  // A revert has to name its target as a string; with the number 5 the data is an ordinary
  // finding, and with "h" it can be executed.
  EXPECT_EQ(err(ensure_executable(ActionKind::Flag, DataProposal{core::Json{{"revert_of", 5}}})), finding_text);
  EXPECT_EQ(err(ensure_executable(ActionKind::Flag, DataProposal{core::Json{{"revert_of", "h"}}})), "ok");
  EXPECT_EQ(err(ensure_executable(ActionKind::CodeRevision, DataProposal{})), "ok");
  // Only the form of the proposal is judged here, so an empty statement text passes.
  EXPECT_EQ(err(ensure_executable(ActionKind::Record, CalProposal{""})), "ok");
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(EditProposal{"f", "d", "x"}, ActionKind::Flag), "c", std::nullopt,
                             RecStatus::Approved);
  // The same refusal has to come out of a whole apply, even for an approved recommendation and a
  // caller with admin scope.
  EXPECT_EQ(err(apply(s, h)), edit_text);
}

// The pin is optional so that a test can build a revision without one. It can still be stored, and
// is refused when it is read back.
Recommendation code_revision(Json data, std::optional<std::string> pin) {
  Recommendation rec = make_rec(DataProposal{std::move(data)}, ActionKind::CodeRevision);
  rec.target_ref = "tool:fetch";
  rec.evalset_hash = std::move(pin);
  return rec;
}

// The checks run in order: evidence given, evidence for the pinned evalset, evalset present, no
// failed cases. The third case shows it, since its pin is both different and absent, and the
// mismatch is what gets reported. The failure text 1/12 is 1 failed out of 11 passed plus 1
// failed.
TEST(ApplyTest, CodeRevisionsAreGatedByTheirPinnedEvalset) {
  MemorySubstrate s;
  const std::string evalset = s.add("fact", "agent:harness", core::Json{{"subject", "evalset"}});
  const std::string pin_missing = std::string(64, 'e');
  struct Case {
    std::optional<std::string> pin;
    std::optional<GatingEvidence> gating;
    std::string want;
  };
  const std::vector<Case> cases = {
      {evalset, std::nullopt,
       "LOP-E011 invalid proposal: code and adapter revisions apply only with a recorded gating run (evalset hash + "
       "run id + stats) \xE2\x80\x94 use apply_gated"},
      // A revision without a pin is refused as soon as it is read back.
      {std::nullopt, GatingEvidence{evalset, "r1", 12, 0},
       "LOP-E012 invalid recommendation: Rule E1: a code_revision must pin the evalset hash it was gated against "
       "(evalset_hash)"},
      {pin_missing, GatingEvidence{evalset, "r1", 12, 0},
       "LOP-E011 invalid proposal: gating ran evalset " + evalset + " but the recommendation is pinned to " +
           pin_missing + " (Rule E1)"},
      {pin_missing, GatingEvidence{pin_missing, "r1", 12, 0},
       "LOP-E011 invalid proposal: pinned evalset " + pin_missing + " not found in the substrate"},
      {evalset, GatingEvidence{evalset, "r1", 11, 1},
       "LOP-E011 invalid proposal: the gating run failed 1/12 cases \xE2\x80\x94 a failing gate admits nothing"},
      {evalset, GatingEvidence{evalset, "r1", 12, 0}, "ok"},
  };
  for (const auto& c : cases) {
    const std::string h = seed(s, code_revision(core::Json{{"v", 1}}, c.pin), "c", std::nullopt, RecStatus::Approved);
    // The evidence is passed as a pointer into the case, and null stands for an apply without a
    // gating run.
    EXPECT_EQ(err(apply(s, h, kAdmin, false, c.gating ? &*c.gating : nullptr)), c.want);
  }
  // A superseded evalset no longer gates anything.
  s.find(evalset)->superseded_by = std::string(64, '9');
  const std::string h = seed(s, code_revision(core::Json{{"v", 1}}, evalset), "c", std::nullopt, RecStatus::Approved);
  const GatingEvidence ok{evalset, "r1", 12, 0};
  EXPECT_EQ(err(apply(s, h, kAdmin, false, &ok)),
            "LOP-E011 invalid proposal: the pinned evalset was superseded after gating \xE2\x80\x94 the recommendation "
            "must re-gate (Rule E1)");
}

// A string source is stored as a blob, and the promotion fact carries its code_address instead. A
// source of another type is dropped without a blob, and a code_address that was already given is
// kept.
TEST(ApplyTest, PromotionStoresTheSourceAsABlob) {
  MemorySubstrate s;
  const std::string evalset = s.add("fact", "agent:harness", core::Json::object());
  const GatingEvidence gate{evalset, "run-7", 3, 0};
  struct Case {
    Json data;
    std::size_t blobs;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {core::Json{{"source", "def f(): pass"}, {"lang", "py"}}, 1, {"code_address", "lang"}},
      {core::Json{{"source", 7}, {"lang", "py"}}, 0, {"lang"}},
      {core::Json{{"source", 7}, {"code_address", "kept"}}, 0, {"code_address"}},
  };
  for (const auto& c : cases) {
    // The blobs of earlier cases are still in the substrate, so only the increase belongs to this
    // one.
    const std::size_t before = s.blobs.size();
    const std::string h = seed(s, code_revision(c.data, evalset), "c", std::nullopt, RecStatus::Approved);
    auto applied = apply(s, h, kAdmin, false, &gate);
    ASSERT_TRUE(applied) << applied.error().to_string();
    EXPECT_EQ(s.blobs.size() - before, c.blobs);
    ASSERT_EQ(applied->created_hashes.size(), 1u);
    const GrainRecord* fact = s.find(applied->created_hashes[0]);
    EXPECT_EQ(fact->fields.at("relation"), "mg:code_promotion");
    EXPECT_EQ(fact->fields.at("subject"), "tool:fetch");
    EXPECT_EQ(fact->fields.at("rec_hash"), h);
    EXPECT_EQ(fact->fields.at("gating_run_id"), "run-7");
    // The fact keeps its object as JSON text within a string, so it has to be parsed a second
    // time.
    const Json object = core::parse_json(fact->fields.at("object").get<std::string>()).value();
    std::vector<std::string> keys;
    for (const auto& [k, _] : object.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    // The gate's evidence is kept with the apply's audit record.
    EXPECT_EQ(s.find(state_of(s).audit_heads.at(h))->fields.at("gating_run_id"), "run-7");
  }
}

// The evidence names an unknown evalset and has 5 failed cases, either of which would stop a code
// revision. This kind isn't gated, so the apply succeeds and the numbers go into its audit record.
TEST(ApplyTest, EvidenceForAnOrdinaryKindIsOnlyRecorded) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}"}), "c", std::nullopt, RecStatus::Approved);
  const GatingEvidence gate{"whatever", "r", 0, 5};
  ASSERT_EQ(err(apply(s, h, kAdmin, false, &gate)), "ok");
  EXPECT_EQ(s.find(state_of(s).audit_heads.at(h))->fields.at("gating_failed"), 5);
}

TEST(ApplyTest, ARevertRollsBackTheRevertedRecommendationAndCoolsItsKey) {
  MemorySubstrate s;
  const Recommendation first = make_rec(CalProposal{"ADD fact {}"});
  const std::string target = seed(s, first, "c", std::nullopt, RecStatus::Approved);
  ASSERT_EQ(err(apply(s, target)), "ok");
  // Taken while the target is still applied, to compare with what the revert retracts.
  const std::string created = state_of(s).applied.at(target).created_hashes.at(0);

  const std::string revert =
      seed(s, make_rec(DataProposal{core::Json{{"revert_of", target}}}, ActionKind::Flag), "c", std::nullopt,
           RecStatus::Approved);
  auto applied = apply(s, revert);
  ASSERT_TRUE(applied) << applied.error().to_string();
  // The revert adds no grain of its own; its whole effect is the rollback of its target.
  EXPECT_TRUE(applied->created_hashes.empty());
  const LoopPersisted st = state_of(s);
  EXPECT_EQ(st.status_index.at(target), RecStatus::RolledBack);
  EXPECT_EQ(st.status_index.at(revert), RecStatus::Applied);
  EXPECT_EQ(s.retracted, std::vector<std::string>{created});
  // The target's key cools for the first span of 7 days, as after a first rejection, so the same
  // proposal does not come straight back.
  EXPECT_EQ(st.cooldowns.at(first.dedup_key), kLifecycleNow + 7 * kDay);

  // Reverting what was never applied fails in the rollback and leaves the
  // revert approved.
  const std::string pending = seed(s, make_rec(CalProposal{"ADD fact {}"}, ActionKind::Record));
  const std::string bad = seed(s, make_rec(DataProposal{core::Json{{"revert_of", pending}}}, ActionKind::Flag), "c",
                               std::nullopt, RecStatus::Approved);
  EXPECT_EQ(err(apply(s, bad)), "LOP-E020 illegal lifecycle transition: pending -> rolled_back");
  EXPECT_EQ(state_of(s).status_index.at(bad), RecStatus::Approved);
}

TEST(RollbackTest, TransitionsAndGuards) {
  MemorySubstrate s;
  const std::string pending = seed(s, make_rec(CalProposal{"ADD fact {}"}));
  const std::string approved = seed(s, make_rec(CalProposal{"ADD fact {}"}), "c", std::nullopt, RecStatus::Approved);
  EXPECT_EQ(err(rollback_proposal(s, pending, {Scope::Review})), "LOP-E022 scope denied: apply");
  const std::vector<Scope> review_only = {Scope::Review};
  // The reason is empty too, yet the scope error is the one reported, because scopes are checked
  // before the reason.
  EXPECT_EQ(err(Engine::rollback(s, pending, "a", review_only, "", kLifecycleNow)), "LOP-E022 scope denied: apply");
  EXPECT_EQ(err(rollback_proposal(s, pending)), "LOP-E020 illegal lifecycle transition: pending -> rolled_back");
  EXPECT_EQ(err(rollback_proposal(s, approved)), "LOP-E020 illegal lifecycle transition: approved -> rolled_back");

  // Seeded as applied without ever running, so the status allows a rollback but there is no record
  // of what to undo.
  const std::string no_record = seed(s, make_rec(CalProposal{"x"}), "c", std::nullopt, RecStatus::Applied);
  EXPECT_EQ(err(rollback_proposal(s, no_record)), "LOP-E040 recommendation not found: no applied record for " + no_record);

  Recommendation forget = make_rec(CalProposal{"FORGET " + std::string(64, 'a')});
  // Destructive and not rollbackable go together here: forgetting can't be undone, and the apply
  // needs the explicit consent passed below.
  forget.destructive = true;
  forget.rollbackable = false;
  const std::string f = seed(s, forget, "c", std::nullopt, RecStatus::Approved);
  ASSERT_EQ(err(apply(s, f, kAdmin, true)), "ok");
  EXPECT_EQ(err(rollback_proposal(s, f)),
            "LOP-E020 illegal lifecycle transition: recommendation is non-rollbackable (FORGET has no inverse)");
  // The refused rollback leaves the status as it was.
  EXPECT_EQ(state_of(s).status_index.at(f), RecStatus::Applied);
}

// A rollback works from the apply's record: the grains listed there are retracted in the same
// order, and the record stays afterwards as history.
TEST(RollbackTest, RetractsWhatTheApplyCreatedAndKeepsTheRecord) {
  MemorySubstrate s;
  const std::string h = seed(s, make_rec(CalProposal{"ADD fact {}\nADD fact {}"}), "c", std::nullopt,
                             RecStatus::Approved);
  auto applied = apply(s, h);
  ASSERT_TRUE(applied);
  ASSERT_EQ(err(rollback_proposal(s, h)), "ok");
  EXPECT_EQ(s.retracted, applied->created_hashes);
  const LoopPersisted st = state_of(s);
  EXPECT_EQ(st.status_index.at(h), RecStatus::RolledBack);
  EXPECT_EQ(st.applied.at(h), *applied);
  // Unlike a revert or a rejection, a direct rollback does not cool the key.
  EXPECT_TRUE(st.cooldowns.empty());
  // The rolled-back status is what stops a second call from retracting the same grains again,
  // since the record alone would still allow it.
  EXPECT_EQ(err(rollback_proposal(s, h)), "LOP-E020 illegal lifecycle transition: rolled_back -> rolled_back");
}

}  // namespace
}  // namespace kelno::loop
