// Declarations, chains and the resolution (and adoption) of state rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "eval_fixture.hpp"

namespace kelno::trigger {
namespace {

using core::Json;
using testing::Memory;

// Covers how declarations are listed and named, how a chain of superseded versions is walked back
// to its root, and which version's state row is used. A chain is resolved first and handed to
// resolve_state, which ranks the rows found along it and, for a pass, moves the best one to the
// root. The rest checks stale workflow references, the evaluator's default options and the system
// clock. Those last tests change environment variables, which the whole process shares, so they
// also have to put them back or clear them.
core::Trigger named(Memory& m, Json name) {
  core::Trigger t = m.trigger(core::TriggerKind::Webhook);
  t.common().extra_fields["name"] = std::move(name);
  return t;
}

TEST(Declarations, NewestFirstWithoutSupersededVersions) {
  Memory m;
  // A memory without declarations gives an empty list, not an error.
  EXPECT_TRUE(m.evaluator().declarations()->empty());
  const std::string old = m.declare(m.trigger(core::TriggerKind::Manual));
  const std::string other = m.declare(m.trigger(core::TriggerKind::Webhook));
  const std::string next = m.supersede(old, m.trigger(core::TriggerKind::Webhook));
  auto list = m.evaluator().declarations();
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  // The superseding version takes its place by its own age, not that of the version it replaces,
  // so it comes before other.
  EXPECT_EQ((*list)[0].first, next);
  EXPECT_EQ((*list)[1].first, other);
}

TEST(Declarations, DisplayName) {
  Memory m;
  m.declare(named(m, "  nightly  "));
  m.declare(named(m, "   "));
  m.declare(named(m, 7));
  auto list = *m.evaluator().declarations();
  ASSERT_EQ(list.size(), 3u);
  // The list is newest first, so index 0 is the number 7, index 1 the blank name and index 2 the
  // padded one. Only a string with something left after trimming counts as a name.
  EXPECT_EQ(trigger_name(list[0].second), std::nullopt);
  EXPECT_EQ(trigger_name(list[1].second), std::nullopt);
  EXPECT_EQ(trigger_name(list[2].second), "nightly");
}

TEST(Chain, DeclarationFirstRootLastAndCached) {
  Memory m;
  const std::string v1 = m.declare(m.trigger(core::TriggerKind::Manual));
  const std::string v2 = m.supersede(v1, m.trigger(core::TriggerKind::Webhook));
  const std::string v3 = m.supersede(v2, m.trigger(core::TriggerKind::Webhook));
  ChainCache cache;
  auto chain = m.evaluator().resolve_chain(v3, cache);
  ASSERT_TRUE(chain) << chain.error().to_string();
  EXPECT_EQ(*chain, (Chain{v3, v2, v1}));
  // The walk only goes back to older versions: starting at v1 finds neither v2 nor v3.
  EXPECT_EQ(*m.evaluator().resolve_chain(v1, cache), Chain{v1});
  // Plants a value the store could not produce, so getting it back proves that the cache is
  // consulted first.
  cache[v3] = Chain{"cached"};
  EXPECT_EQ(*m.evaluator().resolve_chain(v3, cache), Chain{"cached"});
  EXPECT_EQ(m.evaluator().resolve_chain("xyz", cache).error().code(), "TRG-E010");
}

TEST(ResolveState, AdoptsTheBestRowOfAnotherMember) {
  Memory m;
  const std::string v1 = m.declare(m.trigger(core::TriggerKind::Manual));
  const std::string v2 = m.supersede(v1, m.trigger(core::TriggerKind::Webhook));
  const std::string v3 = m.supersede(v2, m.trigger(core::TriggerKind::Webhook));
  const Chain chain{v3, v2, v1};

  // No row anywhere: the default state, nothing written.
  auto none = m.evaluator().resolve_state(chain, true);
  EXPECT_EQ(none->state, store::TriggerState{});
  EXPECT_FALSE(none->text);

  // One ranking case: the rows stored for the newest and the middle version, and which of them
  // must be chosen.
  struct Case {
    const char* name;
    store::TriggerState at_v3, at_v2;
    const char* wins;  // "v3" or "v2"
  };
  // Each state sets at most one ranking field, so a case isolates one step of the order:
  // last_fired_at, then op_cursor, then cursor, then nearness to the declaration.
  store::TriggerState fired10, fired20, op5, cursor, plain;
  fired10.last_fired_at = 10;
  fired20.last_fired_at = 20;
  op5.op_cursor = 5;
  cursor.cursor = "c";
  const std::vector<Case> cases = {
      {"later firing wins", fired10, fired20, "v2"},
      {"a firing beats none", fired10, op5, "v3"},
      {"op cursor next", plain, op5, "v2"},
      {"a cursor beats none", plain, cursor, "v2"},
      {"full tie keeps the declaration", plain, plain, "v3"},
  };
  for (const auto& c : cases) {
    // Adoption moves and deletes rows, so every case needs a memory of its own.
    Memory fresh;
    const std::string a1 = fresh.declare(fresh.trigger(core::TriggerKind::Manual));
    const std::string a2 = fresh.supersede(a1, fresh.trigger(core::TriggerKind::Webhook));
    const std::string a3 = fresh.supersede(a2, fresh.trigger(core::TriggerKind::Webhook));
    store::TriggerState s3 = c.at_v3, s2 = c.at_v2;
    // The fences only label the rows, so that even two plain states can be told apart. They do not
    // decide the ranking: in the first case the row with fence 2 beats the one with fence 3.
    s3.fence = 3;
    s2.fence = 2;
    fresh.put_state(a3, s3);
    fresh.put_state(a2, s2);
    const Chain ch{a3, a2, a1};
    const std::uint64_t fence = std::string(c.wins) == "v3" ? 3 : 2;
    // Reading for status moves nothing.
    auto read = fresh.evaluator().resolve_state(ch, false);
    EXPECT_EQ(read->state.fence, fence) << c.name;
    EXPECT_FALSE(read->text) << c.name;
    // The root must still have no row here, otherwise the adoption below would prove nothing.
    EXPECT_FALSE(fresh.state(a1)) << c.name;
    // Reading for a pass moves the winner to the root and deletes its row.
    auto adopted = fresh.evaluator().resolve_state(ch, true);
    ASSERT_TRUE(adopted) << c.name;
    EXPECT_EQ(adopted->state.fence, fence) << c.name;
    EXPECT_TRUE(adopted->text) << c.name;
    // The root now holds the winner's fence unchanged, so adoption carries the state over instead
    // of starting a new one.
    EXPECT_EQ(fresh.state(a1)->fence, fence) << c.name;
    EXPECT_FALSE(fresh.state(fence == 3 ? a3 : a2)) << c.name;
  }
  (void)v1;
}

TEST(PlanHead, StaleOnlyAfterTheWorkflowIsSuperseded) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Manual);
  // The reference carries a "sha256:" prefix, while the head returned further down is bare hex.
  t.workflow = "sha256:" + m.workflow();
  // The outer result is success and the inner one is empty: the workflow is still its own head.
  EXPECT_EQ(*m.evaluator().plan_head_if_stale(t), std::nullopt);
  core::Workflow next({"step", "two"});
  next.common().namespace_ = "team";
  auto old = core::Hash::from_hex(m.workflow());
  auto head = m.facade->with_store([&](store::Kelno& s) { return store::supersede(s, *old, next); });
  ASSERT_TRUE(head);
  EXPECT_EQ(*m.evaluator().plan_head_if_stale(t), head->to_hex());
  t.workflow = "not an address";
  // An unreadable reference is reported as not stale rather than as an error.
  EXPECT_EQ(*m.evaluator().plan_head_if_stale(t), std::nullopt);
}

TEST(Options, HolderFromHostVariables) {
  const char* host = std::getenv("HOSTNAME");
  // Copied into a string because the pointer from getenv may no longer be valid once the
  // environment is changed.
  const std::string saved_host = host ? host : "";
  const std::string pid = std::to_string(::getpid());
  unsetenv("HOSTNAME");
  unsetenv("COMPUTERNAME");
  // With neither host variable set the holder falls back to "node".
  EXPECT_EQ(EvalOptions::defaults().holder, "node/" + pid);
  setenv("COMPUTERNAME", "win", 1);
  EXPECT_EQ(EvalOptions::defaults().holder, "win/" + pid);
  setenv("HOSTNAME", "", 1);
  // A HOSTNAME that is set but empty still wins over COMPUTERNAME, leaving nothing before the
  // slash.
  EXPECT_EQ(EvalOptions::defaults().holder, "/" + pid);
  unsetenv("COMPUTERNAME");
  // Tells an unset variable from an empty one, so the process gets back exactly what it had.
  if (host) setenv("HOSTNAME", saved_host.c_str(), 1); else unsetenv("HOSTNAME");
  const EvalOptions d = EvalOptions::defaults();
  EXPECT_EQ(d.lease.count(), 300'000);
  EXPECT_EQ(d.max_items, 100u);
  EXPECT_EQ(d.per_item_blob_budget, 16'777'216u);
  // Three times the budget of one item: 3 x 16'777'216 = 50'331'648.
  EXPECT_EQ(d.per_response_blob_budget, 50'331'648u);
  EXPECT_FALSE(d.dry_run);
  EXPECT_FALSE(d.only);
}

TEST(SystemClockTest, FixedValueFromTheEnvironment) {
  // The whole text must be one signed decimal that fits 64 bits. A plus sign is accepted, but a
  // lone sign, a leading space, trailing letters or a value one past the maximum is refused. An
  // empty value counts as set and is refused too.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases = {
      {"42", 42}, {"+5", 5}, {"-5", -5}, {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"12a", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {" 1", std::nullopt},
      {"9223372036854775808", std::nullopt}};
  const SystemClock clock;
  for (const auto& [text, value] : cases) {
    // The clock was built before this, so the variable is read on each call and not kept from
    // construction.
    setenv("KELNO_TRIGGER_NOW_MS", text, 1);
    auto now = clock.now_ms();
    if (value) {
      ASSERT_TRUE(now) << text;
      EXPECT_EQ(*now, *value);
      EXPECT_EQ(*clock.now_ms(), *value);
    } else {
      ASSERT_FALSE(now) << text;
      EXPECT_NE(now.error().to_string().find("KELNO_TRIGGER_NOW_MS is set but not an integer: \"" + std::string(text) + "\""),
                std::string::npos)
          << now.error().to_string();
    }
  }
  unsetenv("KELNO_TRIGGER_NOW_MS");
  // With the variable gone the real time is used; the bound is a moment in September 2020, in
  // milliseconds.
  EXPECT_GT(*clock.now_ms(), 1'600'000'000'000);
}

TEST(Clock, RefusalFailsThePassBeforeAnythingIsWritten) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Interval);
  t.interval_secs = 60;
  const std::string a = m.declare(t);
  setenv("KELNO_TRIGGER_NOW_MS", "soon", 1);
  // Built by hand to use the system clock in place of the settable one in m.
  const Evaluator ev(m.facade, std::make_shared<SystemClock>(), "team", {});
  EXPECT_FALSE(ev.run(m.options()));
  EXPECT_FALSE(ev.status());
  unsetenv("KELNO_TRIGGER_NOW_MS");
  // The interval trigger has no state row after the failed run, so the clock was asked before any
  // state was stored.
  EXPECT_FALSE(m.state(a));
}

}  // namespace
}  // namespace kelno::trigger
