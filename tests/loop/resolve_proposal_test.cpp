// Resolution of model drafts into executable proposals, per kind.
#include <gtest/gtest.h>

#include "leg_substrate.hpp"
#include "loop/engine/discovery/resolve_proposal.hpp"

namespace kelno::loop {
namespace {

using core::Json;
using testing::addr;
using testing::grain;

// Keeps the inputs of resolve_proposal as members, so a test sets the ones it cares about and then
// calls resolve. The two fixtures further down derive from it and add their own grains.
class ResolveProposal : public ::testing::Test {
 protected:
  testing::LegSubstrate substrate;
  Policy policy;
  std::vector<std::string> cited;
  std::map<std::string, std::string> namespaces;

  // An empty result means the draft was refused. The target text must parse, since the parsed
  // value is dereferenced right after the check.
  std::optional<ResolvedProposal> resolve(std::string target_text, Json proposal) {
    llm::protocol::LlmDraft draft;
    draft.proposal = std::move(proposal);
    auto target = TargetRef::parse(target_text);
    EXPECT_TRUE(target) << target_text;
    return resolve_proposal(substrate, draft, *target, cited, namespaces, policy);
  }
  // A refusal and a proposal of another type give different words, so a failed comparison shows
  // which of them happened.
  std::string cal_of(const std::optional<ResolvedProposal>& r) {
    if (!r) return "none";
    const auto* cal = std::get_if<CalProposal>(&r->proposal);
    return cal ? cal->cal : "not cal";
  }
};

TEST_F(ResolveProposal, LessonsAndFactsNeedAnEntityTarget) {
  cited = {addr("c1")};
  // The new fact goes into the namespace of the cited grain, which is where "support" in the
  // expected statement comes from.
  namespaces = {{addr("c1"), "support"}};
  // The subject is the last part of the target path, alice and not people/alice, and the blanks
  // around the lesson are trimmed.
  const auto lesson = resolve("entity:people/alice", {{"kind", "lesson"}, {"lesson", "  Refund before cancelling\t"}});
  ASSERT_TRUE(lesson);
  EXPECT_EQ(cal_of(lesson),
            R"(ADD fact {"namespace":"support","object":"Refund before cancelling","relation":"lesson","subject":"alice"})");
  EXPECT_EQ(lesson->template_id, "llm.lesson");
  EXPECT_EQ(lesson->action_kind, ActionKind::ClusterFailure);
  EXPECT_EQ(lesson->change_text, "Proposed lesson to record: \"Refund before cancelling\"");
  ASSERT_TRUE(lesson->fields);

  const auto fact = resolve("entity:alice", {{"kind", "fact"}, {"relation", "prefers"}, {"object", "tea"}});
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->change_text, "Proposed fact to record: alice prefers \"tea\"");
  // The args carry the relation and object alone; the subject appears in the statement and the
  // change text.
  EXPECT_EQ(fact->args, (Json{{"object", "tea"}, {"relation", "prefers"}}));

  // Grain and tool targets give no subject to write about, so both kinds are refused for them.
  EXPECT_FALSE(resolve("grain:" + addr("1"), {{"kind", "lesson"}, {"lesson", "x"}}));
  EXPECT_FALSE(resolve("tool:fetch", {{"kind", "fact"}, {"relation", "r"}, {"object", "o"}}));
  EXPECT_FALSE(resolve("entity:alice", {{"kind", "fact"}, {"relation", "has alias"}, {"object", "o"}}));
  // Trimming leaves this lesson empty, which refuses it.
  EXPECT_FALSE(resolve("entity:alice", {{"kind", "lesson"}, {"lesson", " \n "}}));
  EXPECT_FALSE(resolve("entity:alice", {{"kind", "no such kind"}}));
}

TEST_F(ResolveProposal, QueryRevisionsDefineSafely) {
  // A query body is placed between braces as it stands, without quoting. That is why the refused
  // cases below include bodies with braces or a semicolon.
  const auto query = resolve("query:ctx", {{"kind", "query_revision"}, {"body", "RECALL facts LIMIT 5"}});
  EXPECT_EQ(cal_of(query), R"(DEFINE QUERY "ctx" AS { RECALL facts LIMIT 5 })");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->change_text, "Proposed rewrite of saved query \"ctx\" to: RECALL facts LIMIT 5");

  // A template body becomes a quoted string instead, so its quotes and backslash are escaped and
  // the text can hold them.
  const auto tmpl = resolve("template:brief-1", {{"kind", "query_revision"}, {"body", "say \"hi\" \\ there"}});
  EXPECT_EQ(cal_of(tmpl), R"(DEFINE TEMPLATE "brief-1" AS "say \"hi\" \\ there")");

  struct Refused {
    std::string target;
    std::string body;
  };
  // Each row must be refused by itself. The first three have a valid name and a bad body; the next
  // two have a good body and a name with a quote or a backslash, which would disturb the quoted
  // name in the definition.
  const std::vector<Refused> refused = {
      {"query:ctx", "RECALL facts WHERE x = {y}"},
      {"query:ctx", "RECALL facts; FORGET x"},
      {"query:ctx", "drop it"},
      {"query:c\"tx", "RECALL facts"},
      {"query:c\\tx", "RECALL facts"},
      {"query:ctx", "REFUSE me"},  // the substrate's CAL check refuses it
      // A template name is narrow: no blanks, braces or quotes around which
      // the definition line could be reshaped.
      {"template:a b", "x"},
      {"template:n AS {", "x"},
      {"template:" + std::string(65, 'n'), "x"},
  };
  for (const auto& r : refused)
    EXPECT_FALSE(resolve(r.target, {{"kind", "query_revision"}, {"body", r.body}})) << r.target << " " << r.body;
}

TEST_F(ResolveProposal, CodeRevisionsNeedAPinnedToolAndABoundedSource) {
  // The bound counts characters, not bytes. 19'999 letters plus one two-byte letter make exactly
  // 20'000 characters, which is still accepted.
  std::string source(19999, 'x');
  source += "é";  // 20000 characters, 20001 bytes
  const auto ok = resolve("tool:pinned", {{"kind", "code_revision"}, {"source", source}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->evalset_hash, addr("e5a1"));
  // The reported size is in bytes, 19'999 + 2 = 20'001, unlike the bound.
  EXPECT_EQ(ok->args["bytes"], 20001);
  EXPECT_EQ(ok->action_kind, ActionKind::CodeRevision);
  // A code revision is carried as data, not as a CAL statement.
  EXPECT_TRUE(std::holds_alternative<DataProposal>(ok->proposal));

  // One more letter makes 20'001 characters, the first length past the bound.
  EXPECT_FALSE(resolve("tool:pinned", {{"kind", "code_revision"}, {"source", source + "x"}}));
  // The source is short and not blank here, so the tool without a pin is what refuses it.
  EXPECT_FALSE(resolve("tool:unpinned", {{"kind", "code_revision"}, {"source", "print(1)"}}));
  EXPECT_FALSE(resolve("tool:pinned", {{"kind", "code_revision"}, {"source", "  \n"}}));
}

// Adds one stored workflow for the edit tests. Its two edges form a loop between fetch and tag:
// edges.0 has no cond, edges.1 allows 2 cycles, and there is no retries entry. The from values in
// the tests depend on this body.
class PlanRevision : public ResolveProposal {
 protected:
  void SetUp() override {
    Json body = {{"name", "triage"},
                 {"nodes", {"fetch", "tag"}},
                 {"edges", {{{"src", "fetch"}, {"dst", "tag"}}, {{"src", "tag"}, {"dst", "fetch"}, {"max_cycles", 2}}}}};
    substrate.add(grain(addr("f1"), "workflow", "ns", 1, body));
  }
  // Targets the workflow stored by SetUp, so a test has just the edits to give.
  std::optional<ResolvedProposal> edit(Json edits) {
    return resolve("grain:" + addr("f1"), {{"kind", "plan_revision"}, {"edits", std::move(edits)}});
  }
};

TEST_F(PlanRevision, AppliesEditsCumulatively) {
  // Each from is checked against the result of the edits before it: the second edit expects the
  // cond that the first one wrote. A null from matches a field that is not there yet, and the
  // third edit creates retries along the way.
  const auto r = edit({{{"path", "edges.0.cond"}, {"from", nullptr}, {"to", "ok == true"}},
                       {{"path", "edges.0.cond"}, {"from", "ok == true"}, {"to", "ok == false"}},
                       {{"path", "retries.fetch"}, {"from", nullptr}, {"to", 3}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->template_id, "llm.plan_revision");
  EXPECT_EQ(r->args["edits"],
            "edges.0.cond: null -> \"ok == true\"; edges.0.cond: \"ok == true\" -> \"ok == false\"; "
            "retries.fetch: null -> 3");
  EXPECT_NE(cal_of(r).find(R"("retries":{"fetch":3})"), std::string::npos);
  // The statement replaces the stored workflow by its address and states the new one after WITH.
  EXPECT_TRUE(cal_of(r).starts_with("SUPERSEDE " + addr("f1") + " WITH workflow "));
  EXPECT_FALSE(r->replay);  // no journaled runs to rehearse against
}

TEST_F(PlanRevision, OneBadEditVoidsTheRevision) {
  // Valid alone, as the next line checks. In the pair with a bad edit, the refusal therefore comes
  // from the other one.
  const Json good = {{"path", "edges.1.max_cycles"}, {"from", 2}, {"to", 3}};
  EXPECT_TRUE(edit({good}));
  EXPECT_FALSE(edit(Json::array()));
  EXPECT_FALSE(edit(Json(std::vector<Json>(9, good))));
  // The good edit comes first and is dropped along with the bad one; a revision is not applied in
  // part. The stored edge has no cond, so a from of "x" cannot match.
  EXPECT_FALSE(edit({good, {{"path", "edges.0.cond"}, {"from", "x"}, {"to", "y"}}}));     // from mismatch
  EXPECT_FALSE(edit({{{"path", "edges.1.max_cycles"}, {"from", 2}, {"to", 2}}}));         // no-op
  EXPECT_FALSE(edit({{{"path", "retries.ghost"}, {"from", nullptr}, {"to", 1}}}));        // unknown node
  EXPECT_FALSE(edit({{{"path", "edges.0.src"}, {"from", "fetch"}, {"to", "tag"}}}));      // not editable
  EXPECT_FALSE(edit({{{"path", "edges.1.max_cycles"}, {"from", 2}, {"to", 1001}}}));      // out of range
  // The edit is fine, but no workflow is stored at this address.
  EXPECT_FALSE(resolve("grain:" + addr("zz"), {{"kind", "plan_revision"}, {"edits", {good}}}));
}

TEST_F(PlanRevision, RehearsalReportIsKeptAndMayRefuse) {
  // The rehearsal ends badly on purpose: no_worse is false and the one listed run came out worse.
  substrate.replay_report = Json{{"totals", {{"runs", 4}, {"out_of_support", 0}, {"out_of_support_fraction", 0.0}}},
                                 {"no_worse", false},
                                 {"runs", {{{"run_id", "r1"}, {"verdict", "worse"}}}}};
  const Json e = {{{"path", "edges.1.max_cycles"}, {"from", 2}, {"to", 3}}};
  const auto kept = edit(e);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->template_id, "llm.plan_revision");  // no plan_replay section: nothing is refused
  // Without a policy section the report is still attached, for information.
  EXPECT_EQ(kept->replay, substrate.replay_report);

  // A section with default values is enough for the same report to refuse the same edit.
  policy.plan_replay = PlanReplayPolicy{};
  const auto refused = edit(e);
  // Unlike the refusals above, this one gives a result: a flag that carries the edits, the reason
  // and the report, in place of a statement that would change the workflow.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->template_id, "llm.plan_revision_refused");
  EXPECT_EQ(refused->action_kind, ActionKind::Flag);
  EXPECT_FALSE(refused->rollbackable);
  ASSERT_TRUE(std::holds_alternative<DataProposal>(refused->proposal));
  EXPECT_EQ(std::get<DataProposal>(refused->proposal).data["edits"], (Json{"edges.1.max_cycles: 2 -> 3"}));
  EXPECT_TRUE(refused->args.contains("reason"));
  EXPECT_EQ(refused->replay, substrate.replay_report);
}

TEST_F(ResolveProposal, SkillsNumberStepsAndReviseByName) {
  // The blank second step is dropped before numbering, so the instructions run 1, 2 without a gap
  // and the change text counts 2 steps.
  const Json skill = {{"kind", "skill"},
                      {"description", "Triage tickets"},
                      {"when_to_use", "a ticket arrives"},
                      {"steps", {"list open", " ", "tag each"}}};
  const auto added = resolve("entity:ops/triage", skill);
  EXPECT_EQ(cal_of(added),
            R"(ADD skill {"description":"Triage tickets","instructions":"1. list open\n2. tag each","name":"triage",)"
            R"("when_to_use":"a ticket arrives"})");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->action_kind, ActionKind::Record);
  EXPECT_EQ(added->change_text, "Proposed skill to record: \"triage\" — 2 steps; when: a ticket arrives");

  // A stored skill with the same name, in the namespace that opens the target path, turns the next
  // resolution from an addition into a replacement of that grain.
  substrate.add(grain(addr("5c"), "skill", "ops", 1, {{"name", "triage"}}));
  const auto revised = resolve("entity:ops/triage", skill);
  ASSERT_TRUE(revised);
  EXPECT_EQ(revised->action_kind, ActionKind::Revise);
  EXPECT_TRUE(cal_of(revised).starts_with("SUPERSEDE " + addr("5c") + " WITH skill "));

  // The minimum applies to the steps that are kept. Three were given, two remain, so a minimum of
  // 3 refuses the skill.
  policy.skills.min_steps = 3;
  EXPECT_FALSE(resolve("entity:ops/triage", skill));
  // Two steps pass again at this minimum, so the next refusal comes from the enabled switch alone.
  policy.skills.min_steps = 2;
  policy.skills.enabled = false;
  EXPECT_FALSE(resolve("entity:ops/triage", skill));
}

TEST_F(ResolveProposal, ConsolidationsReplaceLessonsOfOneSubject) {
  const Json lesson_a = {{"subject", "Alice"}, {"relation", "lesson"}, {"object", "a"}};
  // Subjects are compared without case or outer blanks: "Alice" and " alice " both belong to the
  // target entity:alice.
  const Json lesson_b = {{"subject", " alice "}, {"relation", "lesson"}, {"object", "b"}};
  substrate.add(grain(addr("1a"), "fact", "ns", 1, lesson_a));
  substrate.add(grain(addr("1b"), "fact", "ns", 1, lesson_b));
  // The subject fits but the namespace differs, which sets up the refusal of a mixed pair below.
  substrate.add(grain(addr("1c"), "fact", "other", 1, lesson_b));
  substrate.add(grain(addr("1d"), "fact", "ns", 1, {{"subject", "bob"}, {"relation", "lesson"}, {"object", "x"}}));
  auto consolidate = [&](Json supersedes) {
    return resolve("entity:alice",
                   {{"kind", "consolidation"}, {"lesson", "One rule"}, {"supersedes", std::move(supersedes)}});
  };
  // The list is out of order and names 1b twice. Repeats are removed and the result is sorted, so
  // the count is 2 and consolidates holds 1a and then 1b.
  const auto r = consolidate({addr("1b"), addr("1a"), addr("1b")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, (Json{{"count", 2}, {"lesson", "One rule"}}));
  EXPECT_EQ((*r->fields)["consolidates"], (Json{addr("1a"), addr("1b")}));
  // Nothing is cited in this test; the namespace comes from the replaced lessons, which is why
  // they must share one.
  EXPECT_EQ((*r->fields)["namespace"], "ns");
  // There is one SUPERSEDE for each replaced lesson, and it points the old grain at the new text
  // under a relation of its own.
  ASSERT_EQ(r->extra_cal.size(), 2u);
  EXPECT_EQ(r->extra_cal[0], "SUPERSEDE " + addr("1a") +
                                 R"( WITH fact {"namespace":"ns","object":"One rule","relation":"mg:lesson_consolidated","subject":"alice"})");

  EXPECT_FALSE(consolidate({addr("1a")}));
  // Naming one lesson twice does not make two; the minimum counts distinct addresses.
  EXPECT_FALSE(consolidate({addr("1a"), addr("1a")}));
  EXPECT_FALSE(consolidate({addr("1a"), addr("1c")}));  // two namespaces
  EXPECT_FALSE(consolidate({addr("1a"), addr("1d")}));  // another subject
  EXPECT_FALSE(consolidate({addr("1a"), addr("99")}));  // missing
}

// Stores a tool named "Fetch" and cites it. A plan node counts as bound when its tool matches a
// cited one, so both the grain and the citation are needed.
class PlanDraft : public ResolveProposal {
 protected:
  void SetUp() override {
    substrate.add(grain(addr("70"), "tool", "ops", 1, {{"tool_name", "Fetch"}}));
    cited = {addr("70")};
  }
  Json draft(Json nodes, Json edges) {
    return {{"kind", "plan"}, {"description", "d"}, {"when_to_use", "w"}, {"nodes", std::move(nodes)},
            {"edges", std::move(edges)}};
  }
  // Ids run n0, n1 and so on. The first node asks for " fetch", which still matches "Fetch"
  // despite the blank and the case; the others ask for "x", which matches nothing, so one bound
  // node is enough.
  static Json nodes(int n) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back({{"id", "n" + std::to_string(i)}, {"tool", i == 0 ? " fetch" : "x"}, {"step", "s"}});
    return out;
  }
};

TEST_F(PlanDraft, KeepsAWorkflowOnlyWhenEveryEdgeIsSound) {
  const auto full = resolve("entity:ops/triage", draft(nodes(2), {{{"src", "n0"}, {"dst", "n1"}, {"cond", "ok == true"}}}));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->template_id, "llm.plan");
  const std::string cal = cal_of(full);
  // The bound node shows its tool in brackets and the unbound one shows none. The edges are also
  // written out in words under Flow.
  EXPECT_NE(cal.find(R"("instructions":"1. n0 [fetch]: s\n2. n1: s\n\nFlow:\n- n0 → n1 if ok == true")"),
            std::string::npos)
      << cal;
  // The workflow is a second statement, on a new line after the skill.
  EXPECT_NE(cal.find("\nADD workflow "), std::string::npos);
  EXPECT_EQ(full->args["edges"], 1);

  // max_cycles 0 drops the workflow (the edge stays, without it).
  const auto zero = resolve("entity:ops/triage", draft(nodes(2), {{{"src", "n0"}, {"dst", "n1"}, {"max_cycles", 0}}}));
  ASSERT_TRUE(zero);
  // The draft is not refused: the skill with its 2 steps stays, and the workflow alone is left
  // out.
  EXPECT_EQ(zero->template_id, "llm.skill");
  EXPECT_EQ(zero->args["steps"], 2);
  EXPECT_EQ(cal_of(zero).find("workflow"), std::string::npos);

  // Any other edge that does not come through whole leaves a skill alone.
  struct Case {
    Json edge;
    std::string kept_as;
  };
  // The cycle count is accepted up to 100 and costs the workflow at 101. The last three rows use
  // an end that names no node in the draft.
  for (const Case& c : {Case{{{"src", "n0"}, {"dst", "n1"}, {"max_cycles", 100}}, "llm.plan"},
                        Case{{{"src", "n0"}, {"dst", "n1"}, {"max_cycles", 101}}, "llm.skill"},
                        Case{{{"src", "n0"}, {"dst", "n9"}}, "llm.skill"},
                        Case{{{"src", "n0"}, {"dst", "n 1"}}, "llm.skill"},
                        Case{{{"src", "n/0"}, {"dst", "n1"}}, "llm.skill"}}) {
    // Json::array keeps the single edge inside a list, where plain braces could be read as the
    // edge itself.
    const auto r = resolve("entity:ops/triage", draft(nodes(2), Json::array({c.edge})));
    ASSERT_TRUE(r) << c.edge.dump();
    EXPECT_EQ(r->template_id, c.kept_as) << c.edge.dump();
  }

  Json many = Json::array();
  // Thirteen edges are one too many, and erasing one brings the plan back at 12. The edges are
  // identical, so the bound is on their number and repeats are allowed.
  for (int i = 0; i < 13; ++i) many.push_back({{"src", "n0"}, {"dst", "n1"}});
  EXPECT_EQ(resolve("entity:ops/triage", draft(nodes(3), many))->template_id, "llm.skill");
  many.erase(many.begin());
  EXPECT_EQ(resolve("entity:ops/triage", draft(nodes(3), many))->template_id, "llm.plan");
}

TEST_F(PlanDraft, NeedsANodeBoundToACitedTool) {
  Json unbound = nodes(2);
  // Node 1 already asks for an unknown tool, so this leaves no node bound. The whole draft is then
  // refused, not reduced to a skill as with a bad edge.
  unbound[0]["tool"] = "search";
  EXPECT_FALSE(resolve("entity:ops/triage", draft(unbound, Json::array())));
  Json dup = nodes(2);
  // Two nodes with one id would make the end of an edge ambiguous, so the draft is refused.
  dup[1]["id"] = "n0";
  EXPECT_FALSE(resolve("entity:ops/triage", draft(dup, Json::array())));
  // The first node is bound and the ids are distinct, so the number of nodes, 21, is what refuses
  // this draft.
  EXPECT_FALSE(resolve("entity:ops/triage", draft(nodes(21), Json::array())));
  policy.plans.enabled = false;
  EXPECT_FALSE(resolve("entity:ops/triage", draft(nodes(2), Json::array())));
}

}  // namespace
}  // namespace kelno::loop
