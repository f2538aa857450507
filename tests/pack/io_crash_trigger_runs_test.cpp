// A crash at every I/O call of the trigger passes that start runs, run as
// the module runs them: the evaluator over the facade that owns the memory,
// its run starter the runner the module builds (the tools answered by a fake
// executor on the run's worker threads, one of them storing an artifact from
// there, as a tool's broker does), for an interval trigger, a memory trigger
// whose principal holds only its grants, and a composite fed by two
// members; and resuming a paused trigger. The machinery is the crash
// suite's (tests/run/crash_harness.hpp).
//
// A pass that a crash failed is finished by the next pass after its lease
// (tests/pack/io_crash_upper_test.cpp says why) and its runs' leases, which
// carries on the firing the crash stopped and the runs it started; it fires
// at its own instant, so each verb is held to what a pass must leave rather
// than to a clean run's rows: each firing with
// exactly one run, every run with its one firing event and a journal that
// verifies, the triggers released with their state moved on as a clean
// pass moves it, and each firing journaled once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/fact.hpp"
#include "core/json/json_value.hpp"
#include "run/clock.hpp"
#include "run/crash_harness.hpp"
#include "run/crash_run_verbs.hpp"
#include "run/fake_run_host.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/lease/run_lease.hpp"
#include "run/runner/runner.hpp"
#include "store/blob/blob_store.hpp"
#include "store/db.hpp"
#include "store/edges/trigger_declarations.hpp"
#include "store/edges/trigger_state.hpp"
#include "store/governance/verify.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "trigger/clock.hpp"
#include "trigger/evaluator.hpp"
#include "trigger/run_id.hpp"
#include "trigger/runner_starter.hpp"
#include "trigger/selector.hpp"
#include "trigger/status.hpp"

namespace kelno::crash_trigger_runs_test {
namespace {

using run::crash_test::crash_everywhere;
using run::crash_test::CrashEnvironment;
using run::crash_test::CrashVerb;
using run::testing::WriteTemplate;
using store::testing::CrashKind;
using Facade = std::shared_ptr<cal::KelnoFacade>;

// The instant a clean pass fires at, and the one the pass that finishes a
// crashed one fires at: the first after the crashed claim's lease and its
// runs' leases (which last longer) have lapsed.
constexpr std::int64_t kPassAt = 1700000600000;
constexpr std::int64_t kAfterTheLease = kPassAt + run::lease::kDefaultTtlMs + 1'000;
// Long enough that a trigger released by the crashed pass is not due again
// at the retry.
constexpr std::int64_t kIntervalSecs = 3600;
// Who a memory trigger's pass acts as: a principal holding only its grants.
constexpr const char* kBot = "agent:bot";

core::KelnoError failed(std::string text) { return core::KelnoError::validation(std::move(text)); }

template <class T>
core::Result<T> expect_ok(core::Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return r;
}

// What `check` finds in the store, run as the facade runs store calls.
template <class F>
std::string in_store(const Facade& facade, F&& check) {
  auto seen = facade->with_store([&](store::Kelno& s) -> std::string { return check(s); });
  return seen ? *seen : " the store cannot be reached: " + seen.error().to_string();
}

// ---- the memory the passes start from ----

// The plan every trigger starts: two tools, the second of which stores an
// artifact while it runs.
core::Result<std::string> the_plan(const Facade& facade) {
  auto plan = facade->with_store([](store::Kelno& s) { return run::crash_test::chain_plan(s, {"gather", "report"}, ""); });
  if (!plan) return std::unexpected(plan.error());
  return plan->to_hex();
}

core::Result<std::string> declare(const Facade& facade, core::Json fields, std::string because) {
  KELNO_TRY(std::string plan, the_plan(facade));
  fields["workflow"] = plan;
  fields["namespace"] = "team";
  fields["because"] = std::move(because);
  fields["created_at"] = 1700000000000;
  KELNO_TRY(core::Hash added, facade->cal_add("trigger", fields));
  return added.to_hex();
}

core::Json interval_fields(std::int64_t secs = kIntervalSecs) {
  return core::Json{{"kind", "interval"}, {"interval_secs", secs}};
}

core::Json equals_text(std::string field, std::string value) {
  return core::Json{{"kind", "comparison"}, {"field", std::move(field)}, {"comparator", "eq"},
                    {"value", {{"kind", "string"}, {"value", std::move(value)}}}};
}
core::Json equals_flag(std::string field, bool value) {
  return core::Json{{"kind", "comparison"}, {"field", std::move(field)}, {"comparator", "eq"},
                    {"value", {{"kind", "boolean"}, {"value", value}}}};
}

// The memory's triggers by what tells them apart here: "memory",
// "composite", and an interval trigger by its interval ("interval 3600").
core::Result<std::map<std::string, std::string>> triggers_by_kind(store::Kelno& s) {
  KELNO_TRY(auto declarations, store::trigger_declarations(s, "team"));
  std::map<std::string, std::string> out;
  for (const auto& [address, t] : declarations) {
    std::string kind(core::as_str(t.kind));
    if (t.interval_secs) kind += " " + std::to_string(*t.interval_secs);
    out[kind] = address;
  }
  return out;
}

// A webhook declared first: the first trigger of a memory stamps the reader
// version before the transaction that stores it, on purpose (see
// io_crash_upper_test.cpp), so the passes' own writes are the ones compared.
void a_webhook(const Facade& facade) {
  ASSERT_TRUE(expect_ok(declare(facade, core::Json{{"kind", "webhook"}, {"dedup_key", core::Json::array({"/id"})}},
                                "incoming tickets")));
}

void an_interval_trigger(const Facade& facade) {
  a_webhook(facade);
  ASSERT_TRUE(expect_ok(declare(facade, interval_fields(), "the digest")));
}

core::Result<std::int64_t> op_log_top(store::Kelno& s) {
  KELNO_TRY(auto rows, s.db().query("SELECT COALESCE(MAX(op_seq), 0) FROM oplog", {}));
  if (rows.empty() || rows.front().values.empty()) return 0;
  const auto* value = std::get_if<std::int64_t>(&rows.front().values.front());
  return value != nullptr ? *value : 0;
}

core::Fact fact(std::string subject, std::string relation, std::string object, std::string ns = "team") {
  core::Fact f(std::move(subject), std::move(relation), std::move(object));
  f.common().namespace_ = std::move(ns);
  f.common().created_at = 1700000000500;
  return f;
}

// A memory trigger watching "prefers", seeded already, and after its seed
// two facts that match (one where its principal may not read) and one that
// does not. The principal is granted what its pass needs and bound.
void a_memory_trigger(const Facade& facade) {
  a_webhook(facade);
  auto address = expect_ok(declare(facade, core::Json{{"kind", "memory"}, {"predicate", equals_text("relation", "prefers")}},
                                   "the preferences"));
  ASSERT_TRUE(address);
  auto seeded = expect_ok(facade->with_store([&](store::Kelno& s) -> core::Result<bool> {
    store::TriggerState state;
    KELNO_TRY(state.op_cursor, op_log_top(s));
    KELNO_TRY(bool put, store::put_trigger_state(s, *address, std::nullopt, state));
    for (const core::Fact& f : {fact("ann", "prefers", "tea"), fact("bob", "prefers", "coffee"),
                                fact("cy", "prefers", "water", "private"), fact("dee", "likes", "tea")})
      KELNO_TRY_VOID(store::add(s, f));
    return put;
  }));
  ASSERT_TRUE(seeded && *seeded);
  ASSERT_TRUE(expect_ok(facade->cal_grant(kBot, {"read", "write", "run.execute"}, {"team"}, std::nullopt)));
}

// Two interval members and a composite that fires once both have.
void a_composite(const Facade& facade) {
  a_webhook(facade);
  auto x = expect_ok(declare(facade, interval_fields(), "member x"));
  auto y = expect_ok(declare(facade, interval_fields(kIntervalSecs + 1), "member y"));
  ASSERT_TRUE(x && y);
  core::Json composite{{"kind", "composite"},
                       {"members", {{"x", *x}, {"y", *y}}},
                       {"predicate", {{"kind", "and"}, {"left", equals_flag("x", true)}, {"right", equals_flag("y", true)}}},
                       {"dedup_key", core::Json::array({"/correlation"})}};
  ASSERT_TRUE(expect_ok(declare(facade, composite, "both members")));
}

// ---- the pass ----

// The runner the module builds for a pass that starts runs: the handle's
// actor, the system clock, the host's tools (here answered by the fake
// executor on the run's worker threads; "report" stores its artifact
// through the memory as a tool's broker does).
// The runner reads the same clock as the pass (the module's both read the
// wall clock).
class PassClock final : public run::Clock {
 public:
  explicit PassClock(std::int64_t at) : at_(at) {}
  std::uint64_t now_ms() const override { return static_cast<std::uint64_t>(at_); }

 private:
  std::int64_t at_;
};

std::shared_ptr<trigger::RunStarter> runner_starter(const Facade& facade, const std::string& actor, std::int64_t now) {
  auto executor = std::make_shared<run::testing_support::FakeExecutor>();
  const std::weak_ptr<cal::KelnoFacade> memory = facade;
  executor->hook = [memory](const std::string& tool) {
    if (tool != "report") return;
    if (const Facade f = memory.lock())
      (void)f->with_store([](store::Kelno& s) { return store::put_blob(s, run::testing::bytes_of("the report")); });
  };
  run::runner::Runner runner("team", actor, facade, std::make_shared<const PassClock>(now), std::move(executor),
                             nullptr, nullptr);
  return std::make_shared<trigger::RunnerStarter>(std::move(runner), run::runner::RunOptions{});
}

core::Result<void> finished(const trigger::TriggerResult<trigger::EvalReport>& report) {
  if (!report) return std::unexpected(failed(report.error().to_string()));
  if (!report->errors.empty()) return std::unexpected(failed("the pass reported: " + report->errors.front()));
  return {};
}

core::Result<void> pass_at(const Facade& facade, std::int64_t now, const std::string& actor = "user:local",
                           const std::optional<std::string>& only = std::nullopt) {
  if (actor != "user:local") KELNO_TRY_VOID(facade->bind_principal(actor));
  trigger::EvaluatorSettings settings;
  settings.actor = actor;
  settings.starter = runner_starter(facade, actor, now);
  const trigger::Evaluator evaluator(facade, std::make_shared<trigger::FixedClock>(now), "team", std::move(settings));
  trigger::EvalOptions options = trigger::EvalOptions::defaults();
  options.holder = "host-a/1";
  options.only = only;
  auto report = evaluator.run(options);
  return finished(report);
}

// ---- what a finished pass leaves ----

// What is wrong with the runs of the trigger `root`: each of `expected` run
// ids started once, its one firing event beside it and its journal
// verified, and no other run of the trigger.
std::string runs_wrong(const Facade& facade, const std::string& root, const std::set<std::string>& expected) {
  const run::runner::Runner reader("team", "user:local", facade, std::make_shared<const run::SystemClock>(),
                                   std::make_shared<run::testing_support::FakeExecutor>(), nullptr, nullptr);
  auto recent = reader.recent_runs(1000);
  if (!recent) return " the runs cannot be listed: " + recent.error().to_string();
  std::string wrong;
  const std::string prefix = trigger::short_text(root, 8) + "-";
  for (const std::string& id : *recent)
    if (id.starts_with(prefix) && !expected.contains(id)) wrong += " a run " + id + " no firing asked for;";
  for (const std::string& id : expected) {
    if (std::ranges::find(*recent, id) == recent->end()) {
      wrong += " the run " + id + " was never started;";
      continue;
    }
    wrong += in_store(facade, [&](store::Kelno& s) -> std::string {
      std::size_t events = 0;
      auto paged = run::journal::page_run_while(s, "team", id, 0, [&](const store::RunGrain& g) -> core::Result<bool> {
        events += g.grain.grain_type == core::GrainType::Event;
        return true;
      });
      if (!paged) return " the records of " + id + " cannot be read: " + paged.error().to_string();
      return events == 1 ? std::string() : " the run " + id + " has " + std::to_string(events) + " firing events;";
    });
    auto verified = reader.verify(id);
    if (!verified) wrong += " the run " + id + " cannot be verified: " + verified.error().to_string() + ";";
    else if (!verified->verified) wrong += " the run " + id + " does not verify: " + run::runner::verify_report_json(*verified) + ";";
  }
  return wrong;
}

// What is wrong with the trigger's status row as trigger_status shows it
// just after the passes: fired, not leased, no failure, and, for a trigger
// with an interval, not due.
std::string status_wrong(const Facade& facade, const std::string& root, bool has_interval) {
  const trigger::Evaluator reader =
      trigger::Evaluator::read_only(facade, std::make_shared<trigger::FixedClock>(kAfterTheLease), "team");
  auto rows = reader.status();
  if (!rows) return " no status: " + rows.error().to_string();
  const auto row = std::ranges::find(*rows, root, &trigger::TriggerStatus::trigger);
  if (row == rows->end()) return " no status row of " + root.substr(0, 12) + ";";
  if (row->never_fired || row->leased_by || row->last_error || row->consecutive_failures != 0 || (has_interval && row->due))
    return " the status of " + root.substr(0, 12) + " is " + trigger::status_json(*row) + ";";
  return {};
}

// What is wrong with a trigger's state after the passes: released, no
// failure on record, fired at one of the passes' instants and due again
// `interval_secs` after it (when it has an interval); and its status row.
std::string released_wrong(const Facade& facade, const std::string& root, std::optional<std::int64_t> interval_secs) {
  return status_wrong(facade, root, interval_secs.has_value()) + in_store(facade, [&](store::Kelno& s) -> std::string {
    auto row = store::trigger_state(s, root);
    if (!row) return " the state of " + root.substr(0, 12) + " cannot be read: " + row.error().to_string();
    if (!*row) return " " + root.substr(0, 12) + " has no state;";
    const store::TriggerState& state = (*row)->first;
    const std::string text = " " + root.substr(0, 12) + ": " + (*row)->second + ";";
    if (state.claimed_by || state.lease_until) return " still claimed" + text;
    if (state.consecutive_failures != 0 || state.last_error) return " a failure on record" + text;
    if (state.last_fired_at != kPassAt && state.last_fired_at != kAfterTheLease) return " not fired" + text;
    if (interval_secs && state.next_due_at != *state.last_fired_at + *interval_secs * 1000) return " not moved on" + text;
    return {};
  });
}

// What is wrong with the firing journal of the trigger `root`, as a reader
// of "agent:triggers" lists it: the firing that took its `items` is
// journaled exactly once, whether a clean pass fired it or a crashed one and
// the pass that carried it on, each item counted as started or found
// started. Firings that took nothing (a webhook's pass) are passed over.
std::string journaled_once(const Facade& facade, const std::string& root, std::int64_t items) {
  return in_store(facade, [&](store::Kelno& s) -> std::string {
    auto ns = s.term_lookup("agent:triggers");
    if (!ns) return " the journal cannot be read: " + ns.error().to_string();
    std::vector<core::Json> entries;
    if (*ns) {
      auto rows = s.db().query("SELECT hash FROM grains WHERE ns = ?1", {**ns});
      if (!rows) return " the journal cannot be read: " + rows.error().to_string();
      for (const auto& row : *rows) {
        auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(row.blob(0).value_or(store::Bytes{})));
        if (!hash) return " a journal row without its address;";
        auto grain = store::get_stored(s, *hash);
        if (!grain) return " a journal entry cannot be read: " + grain.error().to_string();
        auto trigger = grain->fields.find("trigger");
        auto taken = grain->fields.find("items");
        if (trigger == grain->fields.end() || trigger->second != root) continue;
        if (taken != grain->fields.end() && taken->second != 0) entries.push_back(core::Json(grain->fields));
      }
    }
    const std::string whose = " the firing of " + root.substr(0, 12);
    if (entries.size() != 1) return whose + " is journaled " + std::to_string(entries.size()) + " times;";
    const core::Json& entry = entries.front();
    const std::int64_t accounted = entry.value("runs_started", 0) + entry.value("duplicates", 0);
    if (entry.value("items", 0) != items || accounted != items || entry.contains("failures"))
      return whose + " is journaled as " + entry.dump() + ";";
    return {};
  });
}

// The runs of the trigger `root` (their ids begin with its address).
std::set<std::string> runs_of(const Facade& facade, const std::string& root) {
  const run::runner::Runner reader("team", "user:local", facade, std::make_shared<const run::SystemClock>(),
                                   std::make_shared<run::testing_support::FakeExecutor>(), nullptr, nullptr);
  std::set<std::string> ids;
  if (auto recent = reader.recent_runs(1000))
    for (const std::string& id : *recent)
      if (id.starts_with(trigger::short_text(root, 8) + "-")) ids.insert(id);
  return ids;
}

// The one run of a clocked trigger's one firing: the tick of the pass that
// fired it, or, carried on by the retry, of the crashed pass.
std::string ticked_once(const Facade& facade, const std::string& root) {
  const std::set<std::string> runs = runs_of(facade, root);
  if (runs.size() != 1) return " " + std::to_string(runs.size()) + " runs for one firing of " + root.substr(0, 12) + ";";
  const std::string& id = *runs.begin();
  if (id != trigger::run_id_for(root, std::nullopt, std::to_string(kPassAt)) &&
      id != trigger::run_id_for(root, std::nullopt, std::to_string(kAfterTheLease)))
    return " the run " + id + " is no tick of either pass;";
  return runs_wrong(facade, root, runs);
}

// One firing of the interval trigger, one run.
std::string interval_fired_once(const Facade& facade) {
  auto triggers = facade->with_store(triggers_by_kind);
  if (!triggers) return " no triggers: " + triggers.error().to_string();
  const std::string& root = (*triggers)["interval 3600"];
  return released_wrong(facade, root, kIntervalSecs) + ticked_once(facade, root) + journaled_once(facade, root, 1);
}

// One run per fact the principal may read that matches, the op cursor past
// them all.
std::string memory_fired_once(const Facade& facade) {
  auto triggers = facade->with_store(triggers_by_kind);
  if (!triggers) return " no triggers: " + triggers.error().to_string();
  const std::string& root = (*triggers)["memory"];
  std::set<std::string> runs;
  for (const char* subject : {"ann", "bob"}) {
    auto versions = facade->get_history("team", subject, "prefers");
    if (!versions || versions->size() != 1) return std::string(" the fact of ") + subject + " is not stored once;";
    runs.insert(trigger::run_id_for(root, std::nullopt, versions->front().hash.to_hex()));
  }
  return released_wrong(facade, root, std::nullopt) + runs_wrong(facade, root, runs) +
         journaled_once(facade, root, static_cast<std::int64_t>(runs.size()));
}

// Each member fired once with its run, and the composite once with its run,
// its partial match spent.
std::string composite_fired_once(const Facade& facade) {
  auto triggers = facade->with_store(triggers_by_kind);
  if (!triggers) return " no triggers: " + triggers.error().to_string();
  std::string wrong;
  for (const char* member : {"interval 3600", "interval 3601"}) {
    const std::string& root = (*triggers)[member];
    wrong += released_wrong(facade, root, std::nullopt) + ticked_once(facade, root) + journaled_once(facade, root, 1);
  }
  const std::string& composite = (*triggers)["composite"];
  wrong += released_wrong(facade, composite, std::nullopt);
  wrong += runs_wrong(facade, composite, {trigger::run_id_for(composite, std::nullopt, "")});
  wrong += journaled_once(facade, composite, 1);
  wrong += in_store(facade, [&](store::Kelno& s) -> std::string {
    auto row = store::trigger_state(s, composite);
    if (!row || !*row) return " the composite has no state;";
    return (*row)->first.partials.empty() ? std::string() : " a partial match left: " + (*row)->second + ";";
  });
  return wrong;
}

// ---- resuming ----

// A paused trigger whose cursor the pause kept.
void a_paused_trigger(const Facade& facade) {
  a_webhook(facade);
  auto address = expect_ok(declare(facade, interval_fields(), "the digest"));
  ASSERT_TRUE(address);
  store::TriggerState paused;
  paused.paused = true;
  paused.next_due_at = kPassAt;
  paused.fence = 4;
  auto put = expect_ok(facade->with_store([&](store::Kelno& s) { return store::put_trigger_state(s, *address, std::nullopt, paused); }));
  ASSERT_TRUE(put && *put);
}

// trigger_resume as the module runs it: the declaration chosen by a prefix
// of its address, its chain's state resolved, the flag written by
// compare-and-set.
core::Result<void> resume(const Facade& facade) {
  const trigger::Evaluator evaluator =
      trigger::Evaluator::read_only(facade, std::make_shared<trigger::FixedClock>(kPassAt), "team");
  KELNO_TRY(auto triggers, facade->with_store(triggers_by_kind));
  auto declarations = evaluator.declarations();
  if (!declarations) return std::unexpected(failed(declarations.error().to_string()));
  auto chosen = trigger::select_declaration(*declarations, triggers["interval 3600"].substr(0, 12), "team");
  if (!chosen) return std::unexpected(failed(chosen.error().to_string()));
  trigger::ChainCache cache;
  auto chain = evaluator.resolve_chain((*chosen)->first, cache);
  if (!chain) return std::unexpected(failed(chain.error().to_string()));
  auto current = evaluator.resolve_state(*chain, true);
  if (!current) return std::unexpected(failed(current.error().to_string()));
  store::TriggerState state = current->state;
  state.paused = false;
  KELNO_TRY(bool written, facade->with_store([&](store::Kelno& s) {
    return store::put_trigger_state(s, chain->back(), current->text, state);
  }));
  if (!written) return std::unexpected(failed("the trigger changed underneath the resume"));
  return {};
}

// ---- the verbs ----

std::vector<CrashVerb> trigger_run_verbs() {
  std::vector<CrashVerb> verbs;
  verbs.push_back({.name = "trigger_run, an interval trigger starting its run",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return pass_at(facade, kPassAt); },
                   .prepare_on_facade = an_interval_trigger,
                   .retry = [](const Facade& facade, const WriteTemplate&) { return pass_at(facade, kAfterTheLease); },
                   .finished_state = interval_fired_once,
                   .calls_on_workers = true,
                   .spread = 96});
  verbs.push_back({.name = "trigger_run, a memory trigger's runs under its principal's grants",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return pass_at(facade, kPassAt, kBot); },
                   .prepare_on_facade = a_memory_trigger,
                   .retry = [](const Facade& facade, const WriteTemplate&) {
                     return pass_at(facade, kAfterTheLease, kBot);
                   },
                   .finished_state = memory_fired_once,
                   .spread = 48});
  verbs.push_back({.name = "trigger_run, a composite and its members",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return pass_at(facade, kPassAt); },
                   .prepare_on_facade = a_composite,
                   .retry = [](const Facade& facade, const WriteTemplate&) { return pass_at(facade, kAfterTheLease); },
                   .finished_state = composite_fired_once,
                   // A member's release and its recording into the composite
                   // lie a few calls apart among three runs' calls.
                   .spread = 96});
  verbs.push_back({.name = "trigger_resume",
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return resume(facade); },
                   .prepare_on_facade = a_paused_trigger});
  return verbs;
}

class IoCrashTriggerRuns : public CrashEnvironment, public ::testing::WithParamInterface<bool> {};

TEST_P(IoCrashTriggerRuns, CrashLeavesEachFiringOneRunThatTheNextPassFinishes) {
  const WriteTemplate t(GetParam(), store::TelemetryMode::Full);
  for (const CrashVerb& verb : trigger_run_verbs()) {
    crash_everywhere(t, verb);
    if (::testing::Test::HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, IoCrashTriggerRuns, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sealed" : "Plain"; });

// ---- the checks, shown to bite ----

CrashVerb named(std::string_view name) {
  const auto verbs = trigger_run_verbs();
  return *std::ranges::find_if(verbs, [&](const CrashVerb& v) { return std::string_view(v.name).starts_with(name); });
}

// Nothing of the verb is lost to the crash the check is held to.
run::crash_test::Reference unused_reference() {
  run::crash_test::Reference ref;
  ref.done = {{}};
  return ref;
}

core::Result<std::string> trigger_of(const Facade& facade, const std::string& kind) {
  KELNO_TRY(auto triggers, facade->with_store(triggers_by_kind));
  return triggers[kind];
}

// A clean pass of the interval trigger with its release taken back, as a
// crash just before the release would leave it: still claimed, not moved
// on, its firing's instant on record or not. Fails as the crash failed it.
core::Result<void> passed_but_unreleased(const Facade& facade, std::optional<std::int64_t> firing_at) {
  KELNO_TRY_VOID(pass_at(facade, kPassAt));
  KELNO_TRY(std::string root, trigger_of(facade, "interval 3600"));
  KELNO_TRY_VOID(facade->with_store([&](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY(auto row, store::trigger_state(s, root));
    store::TriggerState claimed = row.value().first;
    claimed.claimed_by = "host-a/1";
    claimed.lease_until = kPassAt + 300'000;
    claimed.firing_at = firing_at;
    claimed.next_due_at.reset();
    claimed.last_fired_at.reset();
    KELNO_TRY_VOID(store::put_trigger_state(s, root, row->second, claimed));
    return {};
  }));
  return std::unexpected(failed("the crash came before the release"));
}

// The crash test fails a pass whose claim does not put its firing's instant
// on record before the run starts: the pass after the lease fires a tick of
// its own, and the firing has two runs.
TEST_F(CrashEnvironment, CrashTestFailsAFiringWhoseInstantIsNotOnRecordBeforeItsRun) {
  const WriteTemplate t(false);
  CrashVerb verb = named("trigger_run, an interval trigger");
  verb.on_facade = [](const Facade& facade, const WriteTemplate&) { return passed_but_unreleased(facade, std::nullopt); };
  const std::string wrong = run::crash_test::crash_once(t, verb, unused_reference(), 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("2 runs for one firing"), std::string::npos) << wrong;
}

// The crash test fails a firing journaled apart from its release: a crash
// between the two leaves the journal entry and the claim, and the pass that
// carries the firing on journals it a second time.
TEST_F(CrashEnvironment, CrashTestFailsAFiringJournaledBeforeItsRelease) {
  const WriteTemplate t(false);
  CrashVerb verb = named("trigger_run, an interval trigger");
  verb.on_facade = [](const Facade& facade, const WriteTemplate&) { return passed_but_unreleased(facade, kPassAt); };
  const std::string wrong = run::crash_test::crash_once(t, verb, unused_reference(), 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("is journaled 2 times"), std::string::npos) << wrong;
}

// The crash test fails a member whose firing feeds its composites only
// after its release: a crash between leaves the member moved on and the
// composite short of it, which no later pass fires.
TEST_F(CrashEnvironment, CrashTestFailsACompositeFedAfterItsMemberWasReleased) {
  const WriteTemplate t(false);
  CrashVerb verb = named("trigger_run, a composite");
  verb.on_facade = [](const Facade& facade, const WriteTemplate&) -> core::Result<void> {
    KELNO_TRY(std::string x, trigger_of(facade, "interval 3600"));
    KELNO_TRY(std::string composite, trigger_of(facade, "composite"));
    KELNO_TRY_VOID(pass_at(facade, kPassAt, "user:local", x));
    // The recording that a crash after the release took back.
    KELNO_TRY_VOID(facade->with_store([&](store::Kelno& s) -> core::Result<void> {
      KELNO_TRY(auto row, store::trigger_state(s, composite));
      store::TriggerState state = row.value().first;
      state.partials.clear();
      KELNO_TRY_VOID(store::put_trigger_state(s, composite, row->second, state));
      return {};
    }));
    return std::unexpected(failed("the crash came after the release"));
  };
  const std::string wrong = run::crash_test::crash_once(t, verb, unused_reference(), 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("was never started"), std::string::npos) << wrong;
}

// A crash at a call another thread of the verb makes counts as one at the
// test's own: here the verb's only write is a worker's, whose failure the
// verb does not see, and the test finds the write lost though the verb
// returned success.
TEST_F(CrashEnvironment, CrashTestSeesACrashAtAWorkersCall) {
  const WriteTemplate t(false);
  CrashVerb verb{.name = "a write on a worker thread",
                 .run = [](store::Kelno& s, const WriteTemplate&) -> core::Result<void> {
                   std::thread worker([&] { (void)store::add(s, run::testing::likes("worker", "a write of its own")); });
                   worker.join();
                   return {};
                 }};
  const run::crash_test::Reference ref = run::crash_test::clean_run(t, verb);
  const std::string wrong = run::crash_test::crash_once(t, verb, ref, 1, CrashKind::Drop);
  EXPECT_NE(wrong.find("but lost work"), std::string::npos) << wrong;
}

// A thread the crashed verb left running, holding the memory past the
// crash, cannot write into the files the test reopens, nor fold into them
// when it lets the handle go: what the crashed process had open stays dead.
TEST_F(CrashEnvironment, AHandleOpenedBeforeTheCrashWritesNothingAfterIt) {
  const WriteTemplate t(false);
  store::testing::TempDir dir;
  const std::string path = t.copy_into(dir);
  auto crashed = run::crash_test::open_memory(t, path);
  ASSERT_TRUE(crashed);
  store::testing::CrashVfs::instance().arm(1);
  EXPECT_FALSE(store::add(**crashed, run::testing::likes("lost", "to the crash")));
  store::testing::CrashVfs::instance().settle(CrashKind::Drop);
  EXPECT_FALSE(store::add(**crashed, run::testing::likes("late", "a straggler's write")));
  crashed = std::unexpected(failed("let go"));
  auto reopened = run::crash_test::open_memory(t, path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  auto late = reopened->facade->get_history("team", "late", "likes");
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
  auto report = store::verify(**reopened);
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->sound()) << report->failure_text();
}

}  // namespace
}  // namespace kelno::crash_trigger_runs_test
