// Status rows and choosing a declaration by address prefix.
#include <gtest/gtest.h>

#include "eval_fixture.hpp"
#include "trigger/selector.hpp"
#include "trigger/status.hpp"

namespace kelno::trigger {
namespace {

using core::Json;
using testing::Memory;

// Checks the status rows an evaluator reports, the JSON text they are written as, and the choice
// of a declaration by address prefix. Rows come from a read-only evaluator on the test's own
// facade and clock, newest declaration first, and combine each declaration with the state found
// along its chain. status_json turns one row into text that is compared as a whole, so key order
// and the difference between null and a missing key both matter. The selector works on a plain
// list and needs no store.
TEST(Status, NeverFiredRowOmitsOptionalKeys) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Interval);
  t.interval_secs = 60;
  const std::string a = m.declare(t);
  auto rows = Evaluator::read_only(m.facade, m.clock, "team").status();
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  // Keys such as leased_by and last_error appear as null when empty, while name, connector,
  // timezone and the cursors are left out. Without a state row an interval trigger is due at once,
  // and a declaration never superseded is its own chain root.
  EXPECT_EQ(status_json((*rows)[0]),
            R"({"trigger":")" + a + R"(","kind":"interval","workflow":")" + m.workflow() +
                R"(","enabled":true,"paused":false,"due":true,"leased_by":null,"next_due_at":null,)"
                R"("last_fired_at":null,"consecutive_failures":0,"last_error":null,"exhausted":false,)"
                R"("never_fired":true,"chain_root":")" + a + R"("})");
}

TEST(Status, WriterKeepsTheKeyOrderWithEveryKeyPresent) {
  // enabled, paused, due and exhausted are not assigned below, so the expected text also pins
  // their defaults: true, false, false and false.
  TriggerStatus r;
  r.trigger = "t";
  r.name = "n";
  r.kind = "schedule";
  r.workflow = "w";
  r.connector = "c";
  r.connector_tool = "ct";
  r.timezone = "Z";
  r.next_due_local = "L";
  r.leased_by = "h";
  r.next_due_at = 1;
  r.last_fired_at = 2;
  r.consecutive_failures = 3;
  r.last_error = "e";
  r.never_fired = false;
  r.plan_head = "p";
  r.unusable = "u";
  r.cursor = "k";
  r.op_cursor = -4;
  r.chain_root = "r";
  EXPECT_EQ(status_json(r),
            R"({"trigger":"t","name":"n","kind":"schedule","workflow":"w","connector":"c","connector_tool":"ct",)"
            R"("enabled":true,"paused":false,"due":false,"timezone":"Z","next_due_local":"L","leased_by":"h",)"
            R"("next_due_at":1,"last_fired_at":2,"consecutive_failures":3,"last_error":"e","exhausted":false,)"
            R"("never_fired":false,"plan_head":"p","unusable":"u","cursor":"k","op_cursor":-4,"chain_root":"r"})");
}

TEST(Status, ReflectsStateWithoutWriting) {
  Memory m;
  core::Trigger s = m.trigger(core::TriggerKind::Schedule);
  s.cron = "0 9 * * *";
  s.config = Json{{"int:timezone", "America/New_York"}};
  const std::string sched = m.declare(s);
  store::TriggerState st;
  // 14:00 UTC is 09:00 in New York in January, at five hours behind, which agrees with the cron
  // line and the local time expected below.
  st.next_due_at = 1'736'172'000'000;  // 2025-01-06T14:00:00Z
  st.claimed_by = "other/3";
  st.lease_until = 2'000'000;
  st.consecutive_failures = 1;
  st.last_error = "boom";
  m.put_state(sched, st);

  const std::string old = m.declare(m.trigger(core::TriggerKind::Webhook));
  store::TriggerState left;
  left.cursor = "c";
  left.op_cursor = 4;
  const std::string next = m.supersede(old, m.trigger(core::TriggerKind::Webhook));
  // The row is stored under the newer version and not under the root, so the status has to look
  // along the chain to find it.
  m.put_state(next, left);

  core::Trigger c = m.trigger(core::TriggerKind::Composite);
  c.members = {{"a", old}, {"b", next}};
  // The gate names an alias missing from the members. Declaring it through the fixture still
  // works; the problem shows up in the status row.
  c.predicate = Json::parse(R"({"kind":"comparison","field":"zz","comparator":"eq","value":{"kind":"boolean","value":true}})");
  m.declare(c);

  auto rows = *Evaluator::read_only(m.facade, m.clock, "team").status();
  // Four declarations give three rows, because the superseded webhook has none of its own.
  ASSERT_EQ(rows.size(), 3u);
  const TriggerStatus& composite = rows[0];
  // Fatal, because the lines below dereference the message.
  ASSERT_TRUE(composite.unusable);
  EXPECT_TRUE(composite.unusable->starts_with("TRG-E008: composite trigger being declared references member"))
      << *composite.unusable;
  // A composite that cannot be evaluated is shown as not due, besides carrying its reason.
  EXPECT_FALSE(composite.due);

  const TriggerStatus& adopted = rows[1];
  EXPECT_EQ(adopted.cursor, "c");
  EXPECT_EQ(adopted.op_cursor, 4);
  EXPECT_EQ(adopted.chain_root, old);
  EXPECT_FALSE(m.state(old));  // shown, not moved

  const TriggerStatus& schedule = rows[2];
  EXPECT_EQ(schedule.timezone, "America/New_York");
  EXPECT_EQ(schedule.next_due_local, "2025-01-06T09:00:00-05:00 America/New_York");
  EXPECT_EQ(schedule.leased_by, "other/3");
  EXPECT_FALSE(schedule.due);
  // last_fired_at was left unset in the stored row, so this flag does not follow that field alone.
  EXPECT_FALSE(schedule.never_fired);
  // Exactly the value of lease_until: a lease has already ended at that instant, so the holder is
  // no longer shown.
  m.clock->set(2'000'000);
  auto later = *Evaluator::read_only(m.facade, m.clock, "team").status();
  EXPECT_EQ(later[2].leased_by, std::nullopt);
}

TEST(Selector, RefusesEmptyAndAmbiguousPrefixes) {
  const std::vector<Declaration> d = {
      {"ab12" + std::string(60, '0'), core::Trigger(core::TriggerKind::Webhook, "w")},
      {"ab34" + std::string(60, '0'), core::Trigger(core::TriggerKind::Webhook, "w")},
  };
  // Three characters suffice here because the two addresses part at the third one.
  EXPECT_EQ((*select_declaration(d, "ab3"))->first, d[1].first);
  // A full address is accepted as the longest possible prefix of itself.
  EXPECT_EQ((*select_declaration(d, d[0].first))->first, d[0].first);
  const std::string prefix = "TRG-E001: malformed trigger declaration: ";
  // An empty selector would be a prefix of every address, so it is refused as matching nothing
  // instead of being called ambiguous. Matching is case-sensitive, hence AB12 finds nothing
  // although ab12 exists. In these cases the namespace only changes the wording of the message.
  const std::vector<std::tuple<std::string, std::optional<std::string_view>, std::string>> refused = {
      {"", std::nullopt, "no trigger matching ''"},
      {"", "team", "no trigger matching '' in team"},
      {"AB12", std::nullopt, "no trigger matching 'AB12'"},
      {"ab", std::nullopt, "'ab' matches 2 triggers \u2014 give more of the address"},
      {"ab", "team", "'ab' matches 2 triggers in team \u2014 give more of the address"},
  };
  for (const auto& [selector, ns, message] : refused) {
    auto chosen = select_declaration(d, selector, ns);
    ASSERT_FALSE(chosen) << selector;
    EXPECT_EQ(chosen.error().to_string(), prefix + message);
  }
}

}  // namespace
}  // namespace kelno::trigger
