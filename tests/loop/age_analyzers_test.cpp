// The analyzers that judge grains by age: staleness (validity end),
// retention (creation time) and goal stagnation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loop/analyzers/goal_stagnation.hpp"
#include "loop/analyzers/retention_sweep.hpp"
#include "loop/analyzers/staleness.hpp"
#include "loop/fake_substrate.hpp"

namespace kelno::loop {
namespace {

using testing::CtxParts;
using testing::grain;
using testing::hash_of;

// A fixed clock keeps ages exact and independent of the day the tests run. It is large enough that
// going back 91 days still leaves a positive time.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

// Pads to 64 characters, 48 zeros plus 16 hex digits, so that text order equals numeric order for
// the non-negative numbers used here. The buffer has one more byte for the terminator.
std::string age_hex(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", i);
  return std::string(48, '0') + buf;
}

// Throws, and so fails the test, if the draft holds another kind of proposal.
const std::string& age_cal(const RecDraft& d) { return std::get<CalProposal>(d.proposal).cal; }

// The creation time is fixed at 1, so that only the validity end can make a difference.
GrainRecord expiring(char tag, std::string type, std::int64_t valid_to, core::Json fields = core::Json::object()) {
  GrainRecord g = grain(hash_of(tag), std::move(type), "n", 1, std::move(fields));
  g.valid_to_ms = valid_to;
  return g;
}

TEST(Staleness, ProposesGrainsPastTheirValidityEnd) {
  struct Case {
    std::int64_t grace_days;
    std::int64_t expired_ago_ms;
    std::optional<std::pair<std::uint64_t, Severity>> draft;  // age_days, severity
  };
  // A grain that ends exactly now is not yet past, one millisecond later it is, with an age of 0
  // days. Grace only delays the draft: with 7 days of grace and 8 days past the end, the age is 8,
  // not 1. Days are rounded down, so one millisecond short of 91 days gives 90 and stays Low,
  // while the full 91 is Medium.
  const Case cases[] = {
      {0, 0, std::nullopt},
      {0, 1, {{0, Severity::Low}}},
      {7, 6 * kDay, std::nullopt},
      {7, 8 * kDay, {{8, Severity::Low}}},
      {0, 91 * kDay, {{91, Severity::Medium}}},
      {0, 91 * kDay - 1, {{90, Severity::Low}}},
      {0, -5 * kDay, std::nullopt},
  };
  for (const Case& c : cases) {
    CtxParts parts;
    parts.now_ms = kNow;
    parts.params = {{"grace_days", c.grace_days}};
    parts.substrate.add(expiring('a', "fact", kNow - c.expired_ago_ms, {{"subject", "user"}}));
    parts.substrate.add(grain(hash_of('b'), "fact", "n", 1, core::Json::object()));  // no validity end
    auto drafts = Staleness().analyze(parts.ctx());
    ASSERT_TRUE(drafts);
    const std::string label = std::to_string(c.grace_days) + "/" + std::to_string(c.expired_ago_ms);
    ASSERT_EQ(drafts->size(), c.draft ? 1u : 0u) << label;
    if (!c.draft) continue;
    const RecDraft& d = (*drafts)[0];
    EXPECT_EQ(d.summary.args["age_days"], c.draft->first) << label;
    EXPECT_EQ(d.severity, c.draft->second) << label;
    EXPECT_EQ(d.summary.render(),
              "Expire \"user\": past its declared valid_to (" + std::to_string(c.draft->first) + "d ago)");
    EXPECT_EQ(age_cal(d), "FORGET " + hash_of('a'));
    EXPECT_EQ(d.target, "grain:" + hash_of('a'));
    EXPECT_EQ(d.action_kind, ActionKind::Expire);
  }
}

TEST(Staleness, FactsAndObservationsOrderedByHash) {
  CtxParts parts;
  parts.now_ms = kNow;
  parts.params = {{"grace_days", 0}};
  // Added before the observation, yet expected after it, so the order must come from the hash.
  parts.substrate.add(expiring('f', "fact", kNow - kDay, {{"subject", "user"}}));
  parts.substrate.add(expiring('c', "observation", kNow - kDay));
  auto drafts = Staleness().analyze(parts.ctx());
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 2u);
  // A grain without a subject is labelled with the first 12 characters of its hash.
  EXPECT_EQ((*drafts)[0].summary.args["subject"], hash_of('c').substr(0, 12));
  EXPECT_EQ((*drafts)[1].summary.args["subject"], "user");
  // Failing one of the two reads fails the whole analysis, although the facts could still be read.
  // The star shows that the read is not limited to one namespace.
  parts.substrate.failing.insert({"observation", "*"});
  EXPECT_FALSE(Staleness().analyze(parts.ctx()));
}

// An empty grain_type means both facts and observations, and max_grains caps the grains named per
// namespace.
CtxParts retention(std::int64_t max_age_days, std::string grain_type = "", std::int64_t max_grains = 500) {
  CtxParts parts;
  parts.now_ms = kNow;
  parts.params = {{"max_age_days", max_age_days}, {"grain_type", std::move(grain_type)}, {"max_grains", max_grains}};
  return parts;
}

TEST(RetentionSweep, OffUntilAnAgeIsDeclared) {
  CtxParts parts = retention(0);
  parts.substrate.add(grain(hash_of('a'), "fact", "n", 1, core::Json::object()));
  EXPECT_TRUE(RetentionSweep().analyze(parts.ctx())->empty());
  // With an age of 0 the analyzer stops before it reads anything, so an undeclared policy costs no
  // reads.
  EXPECT_TRUE(parts.substrate.calls.empty());
}

TEST(RetentionSweep, OneDraftPerNamespaceOfTheOldest) {
  CtxParts parts = retention(30);
  // Only grains created before this moment are swept: the one exactly on it stays, those a
  // millisecond older go.
  const std::int64_t cutoff = kNow - 30 * kDay;
  parts.substrate.add(grain(hash_of('a'), "fact", "shared", kNow - 31 * kDay, core::Json::object()));
  parts.substrate.add(grain(hash_of('b'), "fact", "shared", cutoff, core::Json::object()));  // exactly at the cutoff
  parts.substrate.add(grain(hash_of('c'), "observation", "b", cutoff - 1, core::Json::object()));
  parts.substrate.add(grain(hash_of('d'), "fact", "agents", cutoff - 1, core::Json::object()));
  // A creation time of 0 means unknown. Taken as a real time it would be the oldest grain of all
  // and would be forgotten.
  parts.substrate.add(grain(hash_of('e'), "fact", "n", 0, core::Json::object()));  // no creation time
  parts.substrate.add(grain(hash_of('f'), "event", "n", 1, core::Json::object()));
  auto drafts = RetentionSweep().analyze(parts.ctx());
  ASSERT_TRUE(drafts);
  // The namespace n gets no draft, as its two grains are one without a creation time and one
  // event, a type that is not read by default. The others come in order of namespace: agents, b,
  // shared.
  ASSERT_EQ(drafts->size(), 3u);
  EXPECT_EQ((*drafts)[0].target, "host:retention/agents");
  EXPECT_EQ((*drafts)[1].target, "host:retention/b");
  const RecDraft& shared = (*drafts)[2];
  EXPECT_EQ(shared.target, "host:retention/shared");
  EXPECT_EQ(age_cal(shared), "FORGET " + hash_of('a'));
  EXPECT_EQ(shared.summary.render(),
            "Retention: 1 grain(s) in \"shared\" exceed the 30d policy (oldest 31d); 0 more await a later pass");
  EXPECT_EQ(shared.action_kind, ActionKind::Expire);
  EXPECT_EQ(shared.severity, Severity::Low);
}

TEST(RetentionSweep, BacklogIsWorkedOffOldestFirst) {
  CtxParts parts = retention(1, "", 500);
  // Added newest first, so the oldest-first order has to come from sorting. Grain i is created at
  // 1000 + i.
  for (int i = 699; i >= 0; --i) parts.substrate.add(grain(age_hex(i), "observation", "n", 1000 + i, core::Json::object()));
  // Shares the creation time 1000 with grain 0 and has the greater hash, so it belongs between
  // grains 0 and 1.
  parts.substrate.add(grain(age_hex(1000), "observation", "n", 1000, core::Json::object()));  // ties by hash
  auto drafts = RetentionSweep().analyze(parts.ctx());
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].summary.args["count"], 500);
  // There are 701 grains past the age, and the cap of 500 leaves 201 for later passes.
  EXPECT_EQ((*drafts)[0].summary.args["remaining"], 201);
  EXPECT_EQ((*drafts)[0].evidence.size(), 500u);
  EXPECT_EQ((*drafts)[0].evidence[0], age_hex(0));
  EXPECT_EQ((*drafts)[0].evidence[1], age_hex(1000));
  EXPECT_EQ((*drafts)[0].evidence[2], age_hex(1));
}

TEST(RetentionSweep, LoopAndAgentNamespacesAreNeverSwept) {
  CtxParts parts = retention(1);
  // The match is on the prefix "agent:" with its colon. The bare prefix is protected as well,
  // while "agents" is an ordinary namespace and is swept.
  parts.namespaces = {"kelno-loop", "agent:planner", "agent:", "agents"};
  for (std::size_t i = 0; i < parts.namespaces.size(); ++i)
    parts.substrate.add(grain(age_hex(static_cast<int>(i)), "fact", parts.namespaces[i], 5, core::Json::object()));
  auto drafts = RetentionSweep().analyze(parts.ctx());
  ASSERT_TRUE(drafts);
  ASSERT_EQ(drafts->size(), 1u);
  EXPECT_EQ((*drafts)[0].target, "host:retention/agents");
}

TEST(RetentionSweep, GrainTypeSelectsWhatIsRead) {
  struct Case {
    std::string grain_type;
    std::vector<std::string> reads;
  };
  // Blanks around the type are trimmed, but case matters. A type that is not supported reads
  // nothing and still succeeds, so a typing mistake in the setting cannot widen the sweep to other
  // grains.
  const Case cases[] = {
      {"", {"fact", "observation"}}, {" fact ", {"fact"}}, {"observation", {"observation"}},
      {"Fact", {}},                  {"event", {}},
  };
  for (const Case& c : cases) {
    CtxParts parts = retention(1, c.grain_type);
    ASSERT_TRUE(RetentionSweep().analyze(parts.ctx()));
    std::vector<std::string> reads;
    for (const auto& call : parts.substrate.calls) reads.push_back(call.grain_type);
    EXPECT_EQ(reads, c.reads) << c.grain_type;
  }
  // Without max_grains in the map one grain per namespace is named.
  CtxParts parts = retention(1);
  parts.params.erase("max_grains");
  parts.substrate.add(grain(hash_of('a'), "fact", "n", 5, core::Json::object()));
  parts.substrate.add(grain(hash_of('b'), "fact", "n", 6, core::Json::object()));
  // Both grains are past the age, so the count of 1 comes from the fallback cap and not from a
  // lack of candidates.
  EXPECT_EQ(RetentionSweep().analyze(parts.ctx())->at(0).summary.args["count"], 1);
}

GrainRecord goal(char tag, std::int64_t created, core::Json fields) {
  return grain(hash_of(tag), "goal", "n", created, std::move(fields));
}

// Both limits are inclusive: a goal of exactly 30 days with exactly 0.1 progress is flagged.
CtxParts stagnation() {
  CtxParts parts;
  parts.now_ms = kNow;
  parts.params = {{"max_progress", 0.1}, {"min_age_days", 30}};
  return parts;
}

TEST(GoalStagnation, ActiveOldGoalsWithoutProgress) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    core::Json fields;
    bool flagged;
  };
  // The state is compared exactly, so capitals or a trailing blank mean not active. The older key
  // counts when goal_state is not a string, as with the 3 here. Progress that is not a number does
  // not protect a goal: "lots" is flagged like no progress at all.
  const Case cases[] = {
      {"at the edge", 30 * kDay, {{"goal_state", "active"}, {"progress", 0.1}, {"subject", "g"}}, true},
      {"a millisecond younger", 30 * kDay - 1, {{"goal_state", "active"}, {"progress", 0.1}}, false},
      {"more progress", 40 * kDay, {{"goal_state", "active"}, {"progress", 0.11}}, false},
      {"state in capitals", 40 * kDay, {{"goal_state", "Active"}}, false},
      {"state with a blank", 40 * kDay, {{"goal_state", "active "}}, false},
      {"state under the older key", 40 * kDay, {{"goal_state", 3}, {"state", "active"}}, true},
      {"progress not a number", 40 * kDay, {{"state", "active"}, {"progress", "lots"}}, true},
  };
  for (const Case& c : cases) {
    CtxParts parts = stagnation();
    parts.substrate.add(goal('a', kNow - c.age_ms, c.fields));
    auto drafts = GoalStagnation().analyze(parts.ctx());
    ASSERT_TRUE(drafts) << c.name;
    EXPECT_EQ(drafts->size(), c.flagged ? 1u : 0u) << c.name;
  }
}

TEST(GoalStagnation, DraftLabelsAndOrder) {
  CtxParts parts = stagnation();
  // The label is the subject, else the description, else the first 12 characters of the hash. An
  // empty subject still counts as given, which yields the bare target "entity:goals/".
  parts.substrate.add(goal('a', kNow - 45 * kDay, {{"state", "active"}, {"subject", "b"}}));
  parts.substrate.add(goal('b', kNow - 45 * kDay, {{"state", "active"}, {"description", "a"}, {"progress", 0}}));
  parts.substrate.add(goal('c', kNow - 45 * kDay, {{"state", "active"}}));
  parts.substrate.add(goal('d', kNow - 45 * kDay, {{"state", "active"}, {"subject", ""}}));
  auto drafts = GoalStagnation().analyze(parts.ctx());
  ASSERT_TRUE(drafts);
  std::vector<std::string> targets;
  for (const RecDraft& d : *drafts) targets.push_back(d.target);
  // Sorted by label, not by insertion or hash: the goal added last comes first.
  EXPECT_EQ(targets, (std::vector<std::string>{"entity:goals/", "entity:goals/a", "entity:goals/b",
                                               "entity:goals/" + hash_of('c').substr(0, 12)}));
  // This is goal 'a', which has no progress field; it is reported as 0.0, in the summary and in
  // the data.
  const RecDraft& b = (*drafts)[2];
  EXPECT_EQ(b.summary.render(), "Goal \"b\" is stalled: active 45d with 0.0 progress");
  EXPECT_EQ(std::get<DataProposal>(b.proposal).data,
            (core::Json{{"goal", "b"}, {"progress", 0.0}, {"age_days", 45}}));
  EXPECT_EQ(b.evidence, (std::vector<std::string>{hash_of('a')}));
  EXPECT_EQ(b.action_kind, ActionKind::Flag);
  parts.substrate.failing.insert({"goal", "*"});
  // A failed goal read is passed on as an error, so it cannot be mistaken for a run that found no
  // stalled goals.
  EXPECT_FALSE(GoalStagnation().analyze(parts.ctx()));
}

}  // namespace
}  // namespace kelno::loop
