// Firings by kind: polled items and their blobs, memory predicates over the
// op log, the firing events and journal they leave.
#include <gtest/gtest.h>

#include "core/grain/fact.hpp"
#include "core/grain/observation.hpp"
#include "eval_fixture.hpp"
#include "store/edges/run_reads.hpp"
#include "store/write/machinery_record.hpp"
#include "trigger/run_id.hpp"

namespace kelno::trigger {
namespace {

using core::Json;
using testing::Memory;
using testing::RecordingStarter;
using testing::ScriptedPoller;

// The connector name is part of each item's run id, so the expected ids below are computed with
// "gh" too. The 60 second interval is where the 60'000 ms steps come from.
core::Trigger polling(Memory& m) {
  core::Trigger t = m.trigger(core::TriggerKind::Polling);
  t.connector = "gh";
  t.interval_secs = 60;
  return t;
}

// Standard base64 with padding, so that test blobs can be written as plain bytes. For example "ab"
// becomes the 24-bit group 0x616200, whose first three sextets are 24, 22 and 8, giving "YWI=".
std::string b64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the size is unsigned and would wrap
  // for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // upper bits of the group.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits, and '=' stands for each
  // sextet that holds no input at all.
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

TEST(Polling, WithoutConnectorFailsWithTrg003) {
  Memory m;
  const std::string a = m.declare(polling(m));
  auto report = m.evaluator().run(m.options());
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_EQ(report->errors[0], "TRG-E003: trigger " + a +
                                   " is due but no connector command is configured for 'gh' \u2014 pass "
                                   "connector_cmd, or the poll would silently do nothing");
  // A missing connector is a failure of the trigger, yet it does not count as a claim.
  EXPECT_EQ(report->claimed, 0u);
  auto state = m.state(a);
  EXPECT_EQ(state->consecutive_failures, 1u);
  // One failure alone would back off 30 seconds, but the trigger's own 60 second interval is
  // longer and wins.
  EXPECT_EQ(state->next_due_at, 1'000'000 + 60'000);
  EXPECT_FALSE(state->cursor);
}

// A polling trigger without a cursor is in seeding: its first reply only supplies the cursor, and
// the items in it are dropped so that old entries do not start runs. From the second reply on,
// items fire.
TEST(Polling, SeedsThenStartsItemsAndDrains) {
  Memory m;
  const std::string a = m.declare(polling(m));
  auto poller = std::make_shared<ScriptedPoller>();
  poller->reply = [](const store::TriggerState& state) -> TriggerResult<PollResponse> {
    PollResponse r;
    // The second item has a blank id, so no run id can be derived for it.
    r.items = {PollItem{"i1", Json{{"n", 1}}, {}}, PollItem{"  ", nullptr, {}}};
    r.cursor = state.cursor ? "c2" : "c1";
    // `more` is set only once a cursor exists, so the seeding pass ends normally and the second
    // one reports that it is still draining.
    r.more = state.cursor.has_value();
    return r;
  };
  auto starter = std::make_shared<RecordingStarter>();
  const Evaluator ev = m.evaluator(starter, poller);

  auto seeding = ev.run(m.options());
  EXPECT_EQ(seeding->claimed, 1u);
  EXPECT_EQ(seeding->items, 0u);
  EXPECT_TRUE(starter->calls.empty());
  EXPECT_EQ(m.state(a)->cursor, "c1");

  // One interval on from the first pass, which makes the trigger due again.
  m.clock->set(1'060'000);
  auto firing = ev.run(m.options());
  // Both items are counted, but the blank one ends as unidentifiable and only "i1" reaches the
  // starter.
  EXPECT_EQ(firing->items, 2u);
  EXPECT_EQ(firing->runs_started, 1u);
  EXPECT_EQ(firing->unidentifiable, 1u);
  EXPECT_EQ(firing->draining, std::vector<std::string>{a});
  ASSERT_EQ(starter->calls.size(), 1u);
  EXPECT_EQ(starter->calls[0].run_id, run_id_for(a, std::string("gh"), "i1"));
  EXPECT_EQ(m.state(a)->cursor, "c2");
  EXPECT_EQ(m.state(a)->next_due_at, 1'060'000);  // due again on the next pass
}

// Without a cursor to store, the trigger can't leave seeding, so the same reply would be dropped
// at each poll. The report says so, because otherwise the trigger would look healthy while firing
// nothing.
TEST(Polling, SeedingReplyWithoutCursorIsReported) {
  Memory m;
  const std::string a = m.declare(polling(m));
  auto poller = std::make_shared<ScriptedPoller>();
  poller->reply = [](const store::TriggerState&) -> TriggerResult<PollResponse> {
    return PollResponse{{PollItem{"x", nullptr, {}}}, std::nullopt, false};
  };
  auto report = m.evaluator(nullptr, poller).run(m.options());
  EXPECT_EQ(report->errors, std::vector<std::string>{
                                a + ": the connector returned no cursor, so this trigger stays in seeding and fires nothing"});
  EXPECT_FALSE(m.state(a)->cursor);
}

TEST(Polling, ConnectorErrorLeavesTheCursor) {
  Memory m;
  const std::string a = m.declare(polling(m));
  // A planted cursor takes the trigger past seeding, so the poll below counts as a real firing.
  store::TriggerState seeded;
  seeded.cursor = "c1";
  m.put_state(a, seeded);
  auto poller = std::make_shared<ScriptedPoller>();
  poller->reply = [&](const store::TriggerState&) -> TriggerResult<PollResponse> {
    return std::unexpected(connector_failed(a, "boom"));
  };
  auto report = m.evaluator(nullptr, poller).run(m.options());
  EXPECT_EQ(report->errors, std::vector<std::string>{"TRG-E004: connector for trigger " + a + " failed: boom"});
  // The cursor must stay at "c1" after a failed poll, or the items after it would be passed over.
  // The same message goes to the report and into the trigger's row.
  EXPECT_EQ(m.state(a)->cursor, "c1");
  EXPECT_EQ(m.state(a)->last_error, "TRG-E004: connector for trigger " + a + " failed: boom");
}

// A failed item does not stop the ones behind it: "y" is still tried after "x" failed. The cursor
// then stays at "c1" although the reply offered "c2", so the next poll asks from the same place
// and both items come round again.
TEST(Polling, TwoItemFailuresHoldTheCursor) {
  Memory m;
  const std::string a = m.declare(polling(m));
  store::TriggerState seeded;
  seeded.cursor = "c1";
  m.put_state(a, seeded);
  auto poller = std::make_shared<ScriptedPoller>();
  poller->reply = [](const store::TriggerState&) -> TriggerResult<PollResponse> {
    return PollResponse{{PollItem{"x", nullptr, {}}, PollItem{"y", nullptr, {}}}, "c2", false};
  };
  auto starter = std::make_shared<RecordingStarter>();
  // Each message carries its run id, which lets the checks below tell the two failures apart and
  // pin their order.
  starter->answer = [](const testing::StartCall& call) { return StartOutcome{StartFailed{"no " + call.run_id}}; };
  auto report = m.evaluator(starter, poller).run(m.options());
  const std::string x = run_id_for(a, std::string("gh"), "x"), y = run_id_for(a, std::string("gh"), "y");
  EXPECT_EQ(report->errors, (std::vector<std::string>{a + ": no " + x, a + ": no " + y}));
  EXPECT_EQ(report->cursor_held, std::vector<std::string>{a});
  const auto state = m.state(a);
  EXPECT_EQ(state->cursor, "c1");
  // The report has one line per failure, while the row keeps a single text: the count, then the
  // messages joined with "; ".
  EXPECT_EQ(state->last_error, "2 item(s) failed to start: no " + x + "; no " + y);
}

// Budgets count decoded bytes and include their limit. With 4 per item, "ab" and "cd" pass at 4
// bytes while "ab" and "cde" fail at 5. With 6 per response, 4 + 2 passes and 4 + 3 fails; there
// each item is within its own budget, so only the response limit can refuse it.
TEST(BlobIntake, BudgetsAndContract) {
  Memory m;
  // The intake takes the address only to name the trigger in errors here; the messages show its
  // first 12 characters.
  const std::string address(64, 'a');
  EvalOptions o = m.options();
  o.per_item_blob_budget = 4;
  o.per_response_blob_budget = 6;
  auto item = [](std::vector<std::string> blobs, Json payload = Json::object()) {
    PollItem i{"x", std::move(payload), {}};
    for (auto& b : blobs) i.blobs.push_back(PollBlob{b64(b), "text/plain", std::nullopt});
    return i;
  };
  struct Case {
    const char* name;
    std::vector<PollItem> items;
    std::optional<std::string> error;  // detail of TRG-E011
  };
  const std::vector<Case> cases = {
      {"item budget exactly", {item({"ab", "cd"})}, std::nullopt},
      {"item budget plus one", {item({"ab", "cde"})}, "item 0 blobs exceed the per-item budget (4 bytes decoded)"},
      {"response budget exactly", {item({"abcd"}), item({"ef"})}, std::nullopt},
      {"response budget plus one",
       {item({"abcd"}), item({"efg"})},
       "response blobs exceed the per-response budget (6 bytes decoded)"},
      {"not base64", {PollItem{"x", nullptr, {PollBlob{"***", std::nullopt, "f.txt"}}}}, "item 0 blob 0 (f.txt) is not valid base64"},
      {"reference past the blobs",
       {item({"ab"}), item({"cd"}, Json{{"blob", "@1"}})},
       "item 1: payload references blob \"@1\" but the item carries 1 blob(s)"},
  };
  for (const auto& c : cases) {
    auto taken = take_in_blobs(*m.facade, address, c.items, o);
    if (!c.error) {
      // gtest evaluates the streamed operands only when the check fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(taken) << c.name << ": " << taken.error().to_string();
      continue;
    }
    ASSERT_FALSE(taken) << c.name;
    EXPECT_EQ(taken.error().to_string(), "TRG-E011: connector blob contract violated for trigger aaaaaaaaaaaa: " +
                                             *c.error + " \u2014 the poll was refused whole and the cursor left unmoved")
        << c.name;
  }

  // Blob references count from zero, so "@1" means the second blob of the same item. It is nested
  // in an array to show that the rewrite walks the whole payload.
  PollItem two{"x", Json::parse(R"({"files":[{"blob":"@1"}]})"), {}};
  two.blobs = {PollBlob{b64("ab"), std::nullopt, "a.txt"}, PollBlob{b64("cd"), "text/plain", std::nullopt}};
  auto taken = take_in_blobs(*m.facade, address, {two}, o);
  ASSERT_TRUE(taken);
  // One pair per item: the item with its payload rewritten and its raw blobs removed, and the
  // stored references in the order of the blobs.
  const auto& [rewritten, refs] = (*taken)[0];
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(rewritten.blobs.empty());
  EXPECT_EQ(rewritten.payload["files"][0]["blob"], refs[1].uri);
  EXPECT_TRUE(refs[0].uri.starts_with("cas://sha256:"));
  EXPECT_EQ(refs[0].checksum, refs[0].uri.substr(6));
  // Two decoded bytes, not the four characters of their base64 form.
  EXPECT_EQ(refs[0].size_bytes, 2u);
  // A blob's file name travels as metadata; a blob without one gets no metadata, as the second
  // reference shows.
  EXPECT_EQ(refs[0].metadata, Json({{"filename", "a.txt"}}));
  EXPECT_EQ(refs[1].mime_type, "text/plain");
  EXPECT_FALSE(refs[1].metadata);
}

// The first item is fine and the second refers to a blob it does not carry. Blobs of the whole
// response are therefore taken in before the first run is started; starting item by item would
// launch "ok" and then hold the cursor, so the item would come back.
TEST(BlobIntake, AViolationAnywhereStartsNothing) {
  Memory m;
  const std::string a = m.declare(polling(m));
  store::TriggerState seeded;
  seeded.cursor = "c1";
  m.put_state(a, seeded);
  auto poller = std::make_shared<ScriptedPoller>();
  poller->reply = [](const store::TriggerState&) -> TriggerResult<PollResponse> {
    PollResponse r;
    r.items = {PollItem{"ok", nullptr, {}}, PollItem{"bad", Json{{"blob", "@0"}}, {}}};
    r.cursor = "c2";
    return r;
  };
  auto starter = std::make_shared<RecordingStarter>();
  auto report = m.evaluator(starter, poller).run(m.options());
  EXPECT_TRUE(starter->calls.empty());
  ASSERT_EQ(report->errors.size(), 1u);
  EXPECT_TRUE(report->errors[0].starts_with("TRG-E011")) << report->errors[0];
  EXPECT_EQ(m.state(a)->cursor, "c1");
}

// The grains a firing left in the namespace under a run id.
std::size_t events_under(Memory& m, const std::string& run_id) {
  // Counts grains of whatever kind carry the run id, not just firing events. A failed read gives
  // 0, the same as an empty run.
  auto found = m.facade->with_store([&](store::Kelno& s) { return store::run_grains(s, "team", run_id, 0, 10); });
  return found ? found->size() : 0;
}

TEST(StartRun, IngestsWithoutStarterAndDedupsAcrossVersions) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Webhook);
  t.connector = "gh";
  const std::string v1 = m.declare(t);
  const std::string v2 = m.supersede(v1, t);
  const std::string v3 = m.supersede(v2, t);
  const Evaluator ev = m.evaluator();
  // A chain runs from newest to oldest. The run id comes from the root v1, so it survives
  // supersession; the prior ids come from v3 and v2, in that order.
  const Chain chain{v3, v2, v1};
  const PollItem item{"k", Json{{"x", 1}}, {}};
  const ItemRunIds ids = run_ids_for(chain, t.connector, "k");
  ASSERT_EQ(ids.prior.size(), 2u);

  // With no starter, storing the firing event is the entire effect of the firing, and that event
  // is what turns the second call into a duplicate.
  EXPECT_EQ(ev.start_run(t, ids.run_id, ids.prior, item, v3, {}).kind, ItemOutcomeKind::Ingested);
  EXPECT_EQ(events_under(m, ids.run_id), 1u);
  EXPECT_EQ(ev.start_run(t, ids.run_id, ids.prior, item, v3, {}).kind, ItemOutcomeKind::Duplicate);

  // A run an older version started under its own prefix makes it a duplicate.
  const PollItem other{"k2", nullptr, {}};
  const ItemRunIds ids2 = run_ids_for(chain, t.connector, "k2");
  // prior[1] is the id under v2's prefix. Storing an event there imitates a firing recorded under
  // that older version's address.
  ASSERT_TRUE(add_firing_event(*m.facade, "team", t, v2, ids2.prior[1], other, {}));
  auto starter = std::make_shared<RecordingStarter>();
  // The prior ids are looked up before the starter is asked, so a known run costs no start call.
  EXPECT_EQ(m.evaluator(starter).start_run(t, ids2.run_id, ids2.prior, other, v3, {}).kind, ItemOutcomeKind::Duplicate);
  EXPECT_TRUE(starter->calls.empty());
}

// A firing event is stored when the run started or already existed, but not when the start failed.
// An event after a failure would make the next attempt a duplicate, and the item would be lost.
TEST(StartRun, StarterOutcomes) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Webhook);
  // The starter must receive the bare hash, so the surrounding blanks and the "sha256:" prefix
  // have to be stripped on the way.
  t.workflow = "  sha256:" + m.workflow() + " ";
  t.scope = "repo";
  const std::string a = m.declare(t);
  auto starter = std::make_shared<RecordingStarter>();
  const Evaluator ev = m.evaluator(starter);
  // An empty id does no harm here, because start_run is handed the finished run id instead of
  // deriving one.
  const PollItem item{"", Json{{"id", 7}}, {}};

  EXPECT_EQ(ev.start_run(t, "r-1", {}, item, a, {}).kind, ItemOutcomeKind::Started);
  EXPECT_EQ(starter->calls[0].workflow, m.workflow());
  // Connector and scope are keys of the input even when unset, as the null connector shows; the
  // item's payload goes in as it is.
  EXPECT_EQ(starter->calls[0].input,
            Json::parse(R"({"connector":null,"item":{"id":7},"scope":"repo","trigger":")" + a + "\"}"));
  EXPECT_EQ(events_under(m, "r-1"), 1u);

  starter->answer = [](const testing::StartCall&) { return StartOutcome{AlreadyStarted{}}; };
  EXPECT_EQ(ev.start_run(t, "r-2", {}, item, a, {}).kind, ItemOutcomeKind::Duplicate);
  // The starter knew the run but the store held no event for it, so the event is written even
  // though the outcome is a duplicate.
  EXPECT_EQ(events_under(m, "r-2"), 1u);

  starter->answer = [](const testing::StartCall&) { return StartOutcome{StartFailed{"nope"}}; };
  const ItemOutcome failed = ev.start_run(t, "r-3", {}, item, a, {});
  EXPECT_EQ(failed.kind, ItemOutcomeKind::Failed);
  EXPECT_EQ(failed.message, "nope");
  EXPECT_EQ(events_under(m, "r-3"), 0u);
}

// A run whose firing stopped before it stored the firing event (a crash
// between the two): the next firing of the item stores the event and counts
// a duplicate, and only a firing that carries a stopped one on drives the
// run on; a run that cannot be driven on yet fails the item.
TEST(StartRun, ARunWithoutItsFiringEventIsMarkedAndCarriedOn) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Webhook);
  const std::string a = m.declare(t);
  auto starter = std::make_shared<RecordingStarter>();
  const Evaluator ev = m.evaluator(starter);
  const PollItem item{"", Json{{"id", 8}}, {}};
  {
    // The first record of the run "r-5", which only the machinery stores.
    store::MachineryWrite machinery;
    // The record has to be added while `machinery` is alive; the block ends its lifetime before
    // the firings below.
    core::Observation record("kelno:runner", "system");
    record.common().namespace_ = "team";
    record.common().created_at = 1;
    record.common().extra_fields["run_id"] = "r-5";
    record.common().extra_fields["observation_kind"] = "run_outcome";
    m.add(record);
  }
  EXPECT_EQ(ev.start_run(t, "r-5", {}, item, a, {}).kind, ItemOutcomeKind::Duplicate);
  // The runner's record plus the firing event just stored. A second firing finds that event and
  // leaves the count at 2.
  EXPECT_EQ(events_under(m, "r-5"), 2u);
  EXPECT_EQ(ev.start_run(t, "r-5", {}, item, a, {}).kind, ItemOutcomeKind::Duplicate);
  EXPECT_EQ(events_under(m, "r-5"), 2u) << "marked once";
  EXPECT_TRUE(starter->calls.empty());
  EXPECT_TRUE(starter->carried_on.empty());

  // The last argument marks this as a firing that carries on a stopped one. The event already
  // exists, so the outcome is still a duplicate, but the run is now also handed to carry_on.
  EXPECT_EQ(ev.start_run(t, "r-5", {}, item, a, {}, true).kind, ItemOutcomeKind::Duplicate);
  EXPECT_EQ(starter->carried_on, std::vector<std::string>{"r-5"});
  starter->carry_answer = [](const std::string&) { return StartOutcome{StartFailed{"not yet"}}; };
  // The refusal to carry on outranks the duplicate: reporting Duplicate would count the item as
  // done and nobody would drive the run on.
  const ItemOutcome held = ev.start_run(t, "r-5", {}, item, a, {}, true);
  EXPECT_EQ(held.kind, ItemOutcomeKind::Failed);
  EXPECT_EQ(held.message, "not yet");
}

// A query that can't be built fails the item before the starter is called. The payload has /list,
// so the last case gets past pointer lookup and fails on the type it finds, unlike /missing.
TEST(StartRun, ContextQueryFailuresNameTheQuery) {
  Memory m;
  auto starter = std::make_shared<RecordingStarter>();
  const Evaluator ev = m.evaluator(starter);
  const PollItem item{"", Json{{"n", 3}, {"list", Json::array()}}, {}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"q()", "empty parameter list \u2014 drop the parentheses for a parameterless query"},
      {"q($a = /missing)", "parameter $a: pointer /missing does not resolve against the firing item"},
      {"q($a = /list)", "parameter $a: pointer /list must land on a scalar, found an array"},
  };
  for (const auto& [query, message] : cases) {
    core::Trigger t = m.trigger(core::TriggerKind::Webhook);
    t.context_query = query;
    // The query text makes each run id different, so that no case can be taken for a duplicate of
    // an earlier one.
    const ItemOutcome out = ev.start_run(t, "r-" + query, {}, item, std::string(64, 'a'), {});
    EXPECT_EQ(out.kind, ItemOutcomeKind::Failed) << query;
    EXPECT_EQ(out.message, "context_query \"" + query + "\": " + message);
  }
  EXPECT_TRUE(starter->calls.empty());
}

TEST(StartRun, ContextQueryResultJoinsTheRunInput) {
  Memory m;
  core::Fact f("ann", "likes", "tea");
  f.common().namespace_ = "team";
  m.add(f);
  ASSERT_TRUE(m.facade->define_query("by_subject", "RECALL facts WHERE subject = $who", std::nullopt,
                                     {cal::QueryParam{"who", std::nullopt}}));
  auto starter = std::make_shared<RecordingStarter>();
  core::Trigger t = m.trigger(core::TriggerKind::Webhook);
  // The value after '=' is a JSON pointer into the item's payload: /user yields "ann", which the
  // stored query uses as $who. The outer blanks must be tolerated.
  t.context_query = " by_subject($who = /user) ";
  const PollItem item{"", Json{{"user", "ann"}}, {}};
  const ItemOutcome out = m.evaluator(starter).start_run(t, "r-ctx", {}, item, std::string(64, 'a'), {});
  ASSERT_EQ(out.kind, ItemOutcomeKind::Started) << out.message;
  ASSERT_EQ(starter->calls.size(), 1u);
  // If the key were absent, this lookup would give null and the searches below would fail.
  const Json& context = starter->calls[0].input["context"];
  // The quotes are part of the search, so it matches a complete JSON string and not a piece of a
  // longer one.
  EXPECT_NE(context.dump().find("\"ann\""), std::string::npos) << context.dump();
  EXPECT_NE(context.dump().find("\"tea\""), std::string::npos) << context.dump();
}

TEST(Journal, RecordsTheFiringInTheTriggersNamespace) {
  Memory m;
  core::Trigger t = m.trigger(core::TriggerKind::Polling);
  FireOutcome seeded;
  seeded.seeded = true;
  const core::Observation plain = firing_observation(std::string(64, 'a'), t, seeded, std::nullopt, 42);
  // The trigger itself lives in "team", but its journal goes to a namespace of its own.
  EXPECT_EQ(plain.common().namespace_, "agent:triggers");
  EXPECT_EQ(plain.common().created_at, 42);
  EXPECT_EQ(plain.observer_id, "kelno:trigger");
  EXPECT_EQ(plain.observer_type, "trigger:firing");
  const auto& e = plain.common().extra_fields;
  EXPECT_EQ(e.at("kind"), "polling");
  EXPECT_EQ(e.at("items"), 0);
  EXPECT_EQ(e.at("seeded"), true);
  // Counts of zero and an empty failure list are left out, while "items" is written even when it
  // is 0.
  EXPECT_FALSE(e.contains("ingested"));
  EXPECT_FALSE(e.contains("unidentifiable"));
  EXPECT_FALSE(e.contains("failures"));

  FireOutcome failed;
  failed.failures = {"x"};
  failed.ingested = 2;
  const core::Observation noted = firing_observation("a", t, failed, std::string("delivered"), 1);
  const auto& f = noted.common().extra_fields;
  EXPECT_EQ(f.at("failures"), Json::array({"x"}));
  // Nobody set this on the outcome: a firing with failures is one that holds its cursor, so the
  // flag follows from the list.
  EXPECT_EQ(f.at("cursor_held"), true);
  EXPECT_EQ(f.at("ingested"), 2);
  EXPECT_EQ(f.at("note"), "delivered");
}

}  // namespace
}  // namespace kelno::trigger
