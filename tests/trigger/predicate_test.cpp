// Memory predicates and composite gates, and the firings they drive.
#include <gtest/gtest.h>

#include "core/authz/authz_set.hpp"
#include "core/grain/fact.hpp"
#include "eval_fixture.hpp"
#include "store/recall/grain_lookup.hpp"
#include "trigger/composite.hpp"
#include "trigger/predicate.hpp"

namespace kelno::trigger {
namespace {

using core::Json;
using testing::Memory;

// Exercises stored predicates as filters over grains and as boolean gates over member aliases,
// then checks which firings they lead to. The builders here produce the JSON syntax tree that
// predicate::from_value reads, and the trigger tests put the same trees into declarations. A
// memory trigger needs one pass to seed its op_cursor before later grains count. A composite
// gathers member firings as partials under a correlation key, and a pass turns the partials that
// satisfy the gate into firings. Tests share nothing with each other; within one, the stored state
// row links the steps.
Json eq(std::string field, Json value) {
  Json v = value.is_boolean() ? Json{{"kind", "boolean"}, {"value", value}} : Json{{"kind", "string"}, {"value", value}};
  return Json{{"kind", "comparison"}, {"field", std::move(field)}, {"comparator", "eq"}, {"value", v}};
}
Json both(Json l, Json r) { return Json{{"kind", "and"}, {"left", std::move(l)}, {"right", std::move(r)}}; }

// The relation is fixed to "likes" and the object to "tea", so eq("relation", "likes") matches
// every fact made here and only the namespace and subject tell them apart.
core::Hash fact(Memory& m, std::string ns, std::string subject) {
  core::Fact f(std::move(subject), "likes", "tea");
  f.common().namespace_ = std::move(ns);
  return m.add(f);
}

TEST(Predicate, ReadsOnlyTheSyntaxTreeForm) {
  EXPECT_TRUE(predicate::from_value(eq("a", "b")));
  // A textual expression, an object without a kind and an unknown kind fail alike: the text form
  // is not parsed as a fallback.
  for (const Json& bad : {Json("subject = 'x'"), Json::object(), Json{{"kind", "maybe"}}}) {
    auto read = predicate::from_value(bad);
    ASSERT_FALSE(read) << bad.dump();
    EXPECT_TRUE(read.error().to_string().starts_with("TRG-E001: malformed trigger declaration: stored predicate is "
                                                     "unreadable: "))
        << read.error().to_string();
  }
}

TEST(Predicate, GrainMatchesFieldsAddressAndKind) {
  Memory m;
  const core::Hash h = fact(m, "team", "ann");
  auto grain = m.facade->with_store([&](store::Kelno& s) { return store::get_stored(s, h); });
  ASSERT_TRUE(grain);
  // Dereferences the parse result unchecked, so pass it well-formed trees only.
  auto cond = [](const Json& j) { return *predicate::from_value(j); };
  EXPECT_TRUE(predicate::grain_matches(*grain, cond(both(eq("subject", "ann"), eq("object", "tea")))));
  EXPECT_FALSE(predicate::grain_matches(*grain, cond(both(eq("subject", "ann"), eq("object", "milk")))));
  // "hash" and "grain_type" are answered from the grain's address and kind, while subject and
  // object are fields of the fact itself.
  EXPECT_TRUE(predicate::grain_matches(*grain, cond(eq("hash", h.to_hex()))));
  EXPECT_TRUE(predicate::grain_matches(*grain, cond(eq("grain_type", "fact"))));
  EXPECT_TRUE(predicate::grain_matches(
      *grain, cond(Json{{"kind", "not"}, {"inner", Json{{"kind", "is_null"}, {"field", "subject"}}}})));
}

TEST(Gate, BooleanPerReferencedAlias) {
  const auto gate = *predicate::from_value(
      both(eq("a", true), Json{{"kind", "not"}, {"inner", eq("b", true)}}));
  EXPECT_EQ(predicate::referenced_members(gate), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(predicate::gate_satisfied(gate, {"a"}));
  // An alias the gate does not mention has no influence on the result.
  EXPECT_TRUE(predicate::gate_satisfied(gate, {"a", "zzz"}));
  EXPECT_FALSE(predicate::gate_satisfied(gate, {"a", "b"}));
  // With nothing fired the "not b" half holds, but a is missing, so the conjunction still fails.
  EXPECT_FALSE(predicate::gate_satisfied(gate, {}));
}

TEST(MemoryTrigger, SeedsThenFiresOnLaterMatchesItMayRead) {
  Memory m;
  // Written before the first pass: it matches the predicate, yet must never become an item.
  fact(m, "team", "before");
  core::Trigger t = m.trigger(core::TriggerKind::Memory);
  t.predicate = eq("relation", "likes");
  const std::string a = m.declare(t);
  // Only reads of "team" are granted: grains elsewhere stay invisible.
  core::AuthzSet rights;
  rights.principal = "agent:bot";
  rights.grants.push_back(core::Grant{{core::Verb::Read, core::Verb::Write}, {"team"}});
  m.facade->bind(rights);

  auto ev = m.evaluator();
  auto seeding = ev.run(m.options());
  ASSERT_TRUE(seeding) << seeding.error().to_string();
  // The first pass only records where to start from. Firing here would replay everything already
  // in the memory.
  EXPECT_EQ(seeding->items, 0u);
  const auto seeded = m.state(a)->op_cursor;
  ASSERT_TRUE(seeded);

  const core::Hash mine = fact(m, "team", "after");
  // Matches the predicate as well, so items would be 2 instead of 1 if the read grant were not
  // applied.
  fact(m, "private", "hidden");
  m.clock->set(2'000'000);
  auto report = ev.run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->items, 1u);
  EXPECT_EQ(report->ingested, 1u);
  EXPECT_GT(*m.state(a)->op_cursor, *seeded);
  (void)mine;
}

TEST(MemoryTrigger, ErasedGrainsAdvanceTheCursorWithoutAnItem) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Memory);
  t.predicate = eq("relation", "likes");
  const std::string a = m.declare(t);
  ASSERT_TRUE(m.evaluator().run(m.options()));
  // Takes a copy of the cursor value, since the row is read afresh after the second pass.
  const auto seeded = *m.state(a)->op_cursor;
  const core::Hash gone = fact(m, "team", "gone");
  // The grain is written and erased between two passes, so the second pass meets its trace but no
  // longer its content.
  auto erased = m.facade->cal_delete(gone, std::string_view("test"));
  ASSERT_TRUE(erased) << erased.error().to_string();
  m.clock->set(2'000'000);
  auto report = m.evaluator().run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->items, 0u);
  // The cursor has to pass the erased grain even with nothing to deliver, or later passes would
  // start from the same place again.
  EXPECT_GT(*m.state(a)->op_cursor, seeded);
}

TEST(Partials, PruneKeepsAPartialExactlyWindowOld) {
  store::TriggerState s;
  s.partials["k"].started_ms = 0;
  // Arguments are the window, then the current time. The age is 1000 - 0 = 1000, equal to the
  // window, and the limit is inclusive.
  prune_partials(s, 1000, 1000);
  EXPECT_EQ(s.partials.size(), 1u);
  // Without a window a partial does not expire, even at an age of 99,999.
  prune_partials(s, std::nullopt, 99'999);
  EXPECT_EQ(s.partials.size(), 1u);
  // At 1001 the age exceeds the window by one and the partial goes.
  prune_partials(s, 1000, 1001);
  EXPECT_TRUE(s.partials.empty());
}

TEST(Partials, CorrelationKeys) {
  const Json payload = Json::parse(R"({"n":42,"s":"42","o":{"b":1,"a":2},"e":""})");
  // No pointer gives the empty key, shared by all payloads; that differs from nullopt, which means
  // the payload has no key.
  EXPECT_EQ(correlation_key(payload, std::nullopt), "");
  EXPECT_EQ(correlation_key(payload, "/n"), "42");
  // The number 42 and the string "42" give the same key, so members may send either form and still
  // correlate.
  EXPECT_EQ(correlation_key(payload, "/s"), "42");
  // Objects are keyed by their JSON text with sorted member names, so {"b":1,"a":2} does not
  // depend on the order it was sent in.
  EXPECT_EQ(correlation_key(payload, "/o"), R"({"a":2,"b":1})");
  EXPECT_EQ(correlation_key(payload, "/e"), "");
  EXPECT_EQ(correlation_key(payload, "/missing"), std::nullopt);
  // A pointer without its leading slash yields no key, although the payload does have a member n.
  EXPECT_EQ(correlation_key(payload, "n"), std::nullopt);
}

class CompositeTest : public ::testing::Test {
 protected:
  // Members a and b (webhooks, so only recordings move them) and a composite
  // over both, correlated by /order.
  void SetUp() override {
    a = m.declare(m.trigger(core::TriggerKind::Webhook));
    core::Trigger bt = m.trigger(core::TriggerKind::Manual);
    b = m.declare(bt);
    core::Trigger c = m.trigger(core::TriggerKind::Composite);
    // The composite refers to its members by address, so both must be declared before it.
    c.members = {{"a", a}, {"b", b}};
    c.predicate = both(eq("a", true), eq("b", true));
    c.correlate = "/order";
    c.dedup_key = {"/correlation"};
    composite = m.declare(c);
  }
  // Feeds payloads in as firings of the member at the given time, without running a pass. The
  // ASSERT inside leaves only this helper, so a calling test carries on after a failure.
  void record(const std::string& member, std::vector<Json> payloads, std::int64_t now) {
    ChainCache cache;
    auto chain = *m.evaluator().resolve_chain(member, cache);
    auto done = m.evaluator().record_for_composites(chain, payloads, now, cache);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  Memory m;
  std::string a, b, composite;
};

TEST_F(CompositeTest, FiresOnceBothMembersFiredForTheSameKey) {
  // Three payloads give two partials: the last has no /order, hence no key, and is not recorded.
  record(a, {Json{{"order", "k1"}}, Json{{"order", "k2"}}, Json{{"other", 1}}}, 10);
  auto state = *m.state(composite);
  ASSERT_EQ(state.partials.size(), 2u);
  // operator[] would insert a missing key, which is why the size is asserted first.
  EXPECT_EQ(state.partials["k1"].started_ms, 10);
  record(a, {Json{{"order", "k1"}}}, 20);
  record(b, {Json{{"order", "k1"}}}, 30);
  state = *m.state(composite);
  // The second firing of a moves its own time from 10 to 20 but leaves started_ms alone, so
  // repeats cannot stretch the window.
  EXPECT_EQ(state.partials["k1"].started_ms, 10);
  EXPECT_EQ(state.partials["k1"].members, (std::map<std::string, std::int64_t>{{"a", 20}, {"b", 30}}));

  auto report = m.evaluator().run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->ingested, 1u);
  state = *m.state(composite);
  // Firing consumes the k1 partial. k2 has only seen a, so it stays to wait for b.
  EXPECT_FALSE(state.partials.contains("k1"));
  EXPECT_TRUE(state.partials.contains("k2"));
}

TEST_F(CompositeTest, OnlyPartialsInsideTheWindowFire) {
  core::Trigger c = m.trigger(core::TriggerKind::Composite);
  c.members = {{"a", a}, {"b", b}};
  c.predicate = both(eq("a", true), eq("b", true));
  c.window_ms = 1000;
  store::TriggerState s;
  s.partials["old"] = store::PartialMatch{{{"a", 0}, {"b", 0}}, 0};
  s.partials["new"] = store::PartialMatch{{{"a", 1}, {"b", 1}}, 1};
  // Inside the window but without b, so the gate keeps it out of both results below.
  s.partials["half"] = store::PartialMatch{{{"a", 1}}, 1};
  const std::string root(64, 'd');
  m.put_state(root, s);
  // At 1000 "old" is exactly 1000 old and still counts. The result follows key order, not age, so
  // "new" comes first.
  EXPECT_EQ(*m.evaluator().composite_items(root, Chain{root}, c, 1000), (std::vector<std::string>{"new", "old"}));
  // One step later "old" has age 1001 and drops out, while "new" has age 1000 and stays.
  EXPECT_EQ(*m.evaluator().composite_items(root, Chain{root}, c, 1001), std::vector<std::string>{"new"});
}

TEST_F(CompositeTest, ARedeclaredMemberKeepsItsComposites) {
  const std::string a2 = m.supersede(a, m.trigger(core::TriggerKind::Webhook));
  // The composite still lists the address of a, but the firing arrives under a2. It is credited to
  // alias a because the chain of a2 leads back to a.
  record(a2, {Json{{"order", "k"}}}, 10);
  EXPECT_EQ(m.state(composite)->partials["k"].members.count("a"), 1u);
}

TEST_F(CompositeTest, UndeclaredMemberIsRefusedAtFiringTime) {
  core::Trigger c = m.trigger(core::TriggerKind::Composite);
  c.members = {{"a", a}, {"b", b}};
  c.predicate = both(eq("a", true), eq("zz", true));
  ChainCache cache;
  // The trigger is handed over directly without being declared, so the refusal comes from the
  // firing step itself.
  auto fired = m.evaluator().composite_items(std::string(64, 'c'), Chain{std::string(64, 'c')}, c, 0);
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().to_string(), "TRG-E008: composite trigger " + std::string(64, 'c') +
                                           " references member 'zz' which it does not declare");
}

TEST_F(CompositeTest, MembersFiringInAPassFeedTheCompositeInTheSamePass) {
  // Interval members fire their tick; without correlate on this composite
  // every firing lands in the empty key, which carries no dedup identity.
  core::Trigger ia = m.trigger(core::TriggerKind::Interval);
  ia.interval_secs = 60;
  core::Trigger ib = ia;
  // The differing interval gives the two member declarations different content.
  ib.interval_secs = 61;
  const std::string x = m.declare(ia), y = m.declare(ib);
  core::Trigger c = m.trigger(core::TriggerKind::Composite);
  c.members = {{"x", x}, {"y", y}};
  c.predicate = both(eq("x", true), eq("y", true));
  const std::string plain = m.declare(c);
  // A single run has to fire both members, record them and then evaluate the composite, with no
  // second pass to catch up.
  auto report = m.evaluator().run(m.options());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->unidentifiable, 1u);
  // The completed partial is used up even though its firing was counted as unidentifiable, so it
  // is not tried again.
  EXPECT_TRUE(m.state(plain)->partials.empty());
}

}  // namespace
}  // namespace kelno::trigger
