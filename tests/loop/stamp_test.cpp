// Stamping analyzer findings and model drafts into recommendations.
#include <gtest/gtest.h>

#include "loop/engine/stamp.hpp"
#include "loop/records/dedup_key.hpp"

namespace kelno::loop {
namespace {

// The flag marks a command source. It is false here; the test that passes true expects
// Origin::command.
const StampSource kBuiltin{"loop.staleness/1", false};

// Fills only what stamping needs and leaves the rest at its defaults. No evalset hash is set, so a
// test that drafts a code revision must add one itself.
RecDraft draft(std::string target, Proposal proposal, ActionKind kind = ActionKind::Flag) {
  RecDraft d;
  d.target = std::move(target);
  d.summary.template_id = "t";
  d.proposal = std::move(proposal);
  d.action_kind = kind;
  d.severity = Severity::High;
  return d;
}

// Gives "ok" on success, so an unexpected acceptance shows up as a plain text mismatch.
std::string err(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(StampTest, DestructiveAndRollbackableFromTheProposal) {
  struct Case {
    Proposal proposal;
    ActionKind kind;
    bool destructive;
    bool rollbackable;
  };
  // FORGET and PURGE count when they are the first word of a line, in any letter case and after
  // indentation. The third row holds both near misses, the longer word "forgetful" and a FORGET
  // inside a quoted value, and stays rollbackable. Data and edit proposals flagged here are
  // neither destructive nor rollbackable.
  const std::vector<Case> cases = {
      {CalProposal{"ADD fact {}\n  forget " + std::string(64, 'a')}, ActionKind::Expire, true, false},
      {CalProposal{"Purge x"}, ActionKind::Expire, true, false},
      {CalProposal{"forgetful x\nADD fact {\"o\":\"FORGET\"}"}, ActionKind::Expire, false, true},
      {DataProposal{core::Json{{"a", 1}}}, ActionKind::Flag, false, false},
      {EditProposal{"f", "d", "x"}, ActionKind::Flag, false, false},
  };
  for (const auto& c : cases) {
    auto rec = stamp(kBuiltin, core::Json::object(), draft("entity:x", c.proposal, c.kind), 5, {});
    ASSERT_TRUE(rec) << rec.error().to_string();
    EXPECT_EQ(rec->destructive, c.destructive);
    EXPECT_EQ(rec->rollbackable, c.rollbackable);
  }
  RecDraft code = draft("tool:fetch", DataProposal{core::Json{{"source", "x"}}}, ActionKind::CodeRevision);
  // A tool target is accepted only for a code revision that pins an evalset hash. With the pin, a
  // data proposal becomes rollbackable, although the same kind of proposal under Flag was not.
  code.evalset_hash = "e";
  EXPECT_TRUE(stamp(kBuiltin, core::Json::object(), code, 5, {})->rollbackable);
}

TEST(StampTest, FieldsKeysAndRefusals) {
  RecDraft d = draft("entity:X", CalProposal{"ADD fact {}"});
  // One item more than the 64 that stamping keeps, so the cut is visible.
  for (int i = 0; i < 65; ++i) d.evidence.push_back(std::to_string(i));
  // The scope is cleaned on the way in: " b" is trimmed, the empty entry is dropped, the second
  // "b" is merged and the rest is sorted, leaving a and b.
  auto rec = stamp(StampSource{"loop.cmd/2", true}, core::Json{{"p", 1}}, d, 42, {" b", "a", "", "b"}).value();
  EXPECT_EQ(rec.evidence.size(), 64u);
  EXPECT_EQ(rec.analyzer, "loop.cmd/2");
  EXPECT_EQ(rec.origin, Origin::command("loop.cmd/2"));
  EXPECT_EQ(rec.params_snapshot, (core::Json{{"p", 1}}));
  EXPECT_EQ(rec.created_at_ms, 42);
  EXPECT_EQ(rec.scope, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rec.target_ref, "entity:X");
  // The key is built from the analyzer id without its "/2", which is why version 9 below arrives
  // at the same key.
  EXPECT_EQ(rec.dedup_key, dedup_key("loop.cmd", "entity:X", ActionKind::Flag));
  // Another version of the analyzer makes the same finding; a target that
  // differs in case is another one.
  auto again = stamp(StampSource{"loop.cmd/9", true}, core::Json::object(), draft("entity:X", CalProposal{"ADD fact {}"}), 1, {});
  EXPECT_EQ(again->dedup_key, rec.dedup_key);
  auto lower = stamp(StampSource{"loop.cmd/9", true}, core::Json::object(), draft("entity:x", CalProposal{"ADD fact {}"}), 1, {});
  EXPECT_NE(lower->dedup_key, rec.dedup_key);

  // A revert is keyed by the revert_of value in its data as well, so reverts of different
  // recommendations on one target stay apart.
  RecDraft revert = draft("entity:x", DataProposal{core::Json{{"revert_of", "ABC "}}}, ActionKind::Revert);
  EXPECT_EQ(stamp(kBuiltin, core::Json::object(), revert, 1, {})->dedup_key,
            revert_dedup_key("loop.staleness", "entity:x", "ABC "));

  // The draft itself is well formed; it is the pairing of a tool target with Record that Rule E1
  // refuses, and stamp hands that error on.
  EXPECT_EQ(err(stamp(kBuiltin, core::Json::object(), draft("tool:fetch", CalProposal{""}, ActionKind::Record), 1, {})),
            "LOP-E012 invalid recommendation: Rule E1: a tool: target requires action_kind code_revision");
  // The leading space is not trimmed away: it becomes part of the scheme, which is then unknown,
  // so the target is refused.
  EXPECT_EQ(stamp(kBuiltin, core::Json::object(), draft(" entity:x", CalProposal{""}), 1, {}).error().kind(),
            LoopErrorKind::InvalidTargetRef);
}

// Runs a resolved model draft through stamp_llm. The resolution supplies the template, arguments,
// action kind and rollback flag, while the draft supplies the summary text and the guidance.
TEST(StampLlmTest, ResolvedFactsBecomeOneAddLine) {
  llm::protocol::LlmDraft d;
  // Longer than the 200 characters that are kept, so the expected text argument is the cut
  // summary. It also replaces the "old" text in the resolved arguments, while "k" survives.
  d.summary = std::string(250, 's');
  // Guidance made only of spaces counts as none.
  d.guidance = "   ";
  ResolvedProposal r;
  r.fields = core::Json{{"relation", "likes"}, {"object", "tea"}, {"subject", "ann"}};
  r.extra_cal = {"SUPERSEDE x WITH fact {}"};
  r.template_id = "llm.lesson";
  r.args = core::Json{{"text", "old"}, {"k", 1}};
  r.importance = 0.7;
  r.rollbackable = true;
  r.action_kind = ActionKind::Consolidate;
  auto rec = stamp_llm("m1", d, "entity:ann", {"h1"}, 1.5, r, 9, {});
  // The fields become one ADD line with sorted keys, and the extra statements follow on lines of
  // their own. The confidence passed in is 1.5; it is limited to 1.0 both here and in the record.
  EXPECT_EQ(std::get<CalProposal>(rec.proposal).cal,
            "ADD fact {\"confidence\":1.0,\"object\":\"tea\",\"relation\":\"likes\",\"subject\":\"ann\"}\n"
            "SUPERSEDE x WITH fact {}");
  EXPECT_EQ(rec.summary.args.at("text"), std::string(200, 's'));
  EXPECT_EQ(rec.summary.args.at("k"), 1);
  EXPECT_FALSE(rec.guidance);
  EXPECT_EQ(rec.confidence, 1.0);
  EXPECT_EQ(rec.origin, Origin::llm("m1"));
  EXPECT_EQ(rec.analyzer, "loop.llm/1");
  EXPECT_EQ(rec.severity, Severity::Low);
  // The key includes the relation and object, "likes tea", so two different lessons about one
  // target do not collapse into one.
  EXPECT_EQ(rec.dedup_key, authored_dedup_key("llm", "entity:ann", ActionKind::Consolidate, "likes tea"));
}

// Without a resolution the draft is only advice: a fixed data proposal, the llm.discover template,
// Flag, and an importance of 0.3 whatever the confidence. Guidance is cut to 600 characters.
TEST(StampLlmTest, AdvisoryDraftsWithoutResolution) {
  llm::protocol::LlmDraft d;
  d.summary = "look here";
  d.guidance = std::string(700, 'g');
  auto rec = stamp_llm("m1", d, "entity:ann", {}, 0.4, std::nullopt, 9, {});
  EXPECT_EQ(std::get<DataProposal>(rec.proposal).data, (core::Json{{"source", "llm"}}));
  EXPECT_EQ(rec.summary.template_id, "llm.discover");
  EXPECT_EQ(rec.action_kind, ActionKind::Flag);
  EXPECT_FALSE(rec.rollbackable);
  EXPECT_EQ(rec.importance, 0.3);
  EXPECT_EQ(rec.guidance->size(), 600u);
  // This key holds none of the draft's text, so advisory drafts for the same target share it even
  // when their wording differs.
  EXPECT_EQ(rec.dedup_key, dedup_key("llm", "entity:ann", ActionKind::Flag));
}

}  // namespace
}  // namespace kelno::loop
