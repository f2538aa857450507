// A crash at every I/O call of the verbs above the run layer, run as the
// module runs them on the facade that owns the memory: declaring a trigger
// and changing it, a trigger pass with its claim, its items (their blobs
// too) and its release, a delivery, pausing a trigger whose older version
// left its state, a pass of the improvement loop, approving, dismissing,
// applying (in one step, or by CAL APPLY after an approval) and rolling
// back a recommendation, and installing a pack. The machinery is the crash
// suite's (tests/run/crash_harness.hpp, described in io_crash_test.cpp).
//
// A verb of several transactions is run again after a crash that failed
// it and must then be finished. A trigger pass is the exception in what
// "again" means: a crash after its claim leaves the claim's lease, which
// no pass may take before it runs out, so the call that finishes it is the
// next pass after the lease; that pass fires at its own instant and
// journals what it found, so it is held to what a pass must leave (every
// item taken in once, none lost, the trigger released with the cursor
// moved on) rather than to a clean run's rows.
//
// CI runs a sample of the calls per verb; KELNO_IO_FAULT_ALL=1 runs every
// one, and KELNO_CRASH_ONLY=<verb name> runs one verb.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cal/facade/kelno_facade.hpp"
#include "core/grain/fact.hpp"
#include "core/grain/workflow.hpp"
#include "core/json/json_value.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop/records/audit_record.hpp"
#include "loop/records/loop_cal.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/loop_surface.hpp"
#include "loop_adapter/review.hpp"
#include "pack/install.hpp"
#include "pack_dir.hpp"
#include "run/crash_harness.hpp"
#include "run/journal/journal_grains.hpp"
#include "store/edges/trigger_declarations.hpp"
#include "store/edges/trigger_state.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/structural.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "trigger/clock.hpp"
#include "trigger/connector_poller.hpp"
#include "trigger/delivery/deliver.hpp"
#include "trigger/evaluator.hpp"
#include "trigger/run_id.hpp"

namespace kelno::crash_upper_test {
namespace {

using run::crash_test::crash_everywhere;
using run::crash_test::CrashEnvironment;
using run::crash_test::CrashVerb;
using run::testing::WriteTemplate;
using store::testing::CrashKind;
using Facade = std::shared_ptr<cal::KelnoFacade>;

// The instant every trigger pass of a clean run fires at, and the one the
// pass after a crashed one's lease fires at.
constexpr std::int64_t kPassAt = 1700000600000;
constexpr std::int64_t kAfterTheLease = kPassAt + 300'000 + 1'000;
// The loop's clock, pinned by the crash tests' environment.
constexpr std::int64_t kLoopNow = 1700000500000;
const std::string kWorkflow(64, 'b');

core::KelnoError failed(std::string text) { return core::KelnoError::validation(std::move(text)); }

// `r`, which the test expects to hold a value.
template <class T>
core::Result<T> expect_ok(core::Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  return r;
}

// ---- triggers ----

core::Json trigger_fields(std::string kind, std::string because) {
  return core::Json{{"kind", std::move(kind)}, {"workflow", kWorkflow}, {"namespace", "team"},
                    {"because", std::move(because)}, {"created_at", 1700000000000}};
}

core::Result<std::string> declare(const cal::KelnoFacade& facade, core::Json fields) {
  KELNO_TRY(core::Hash added, facade.cal_add("trigger", fields));
  return added.to_hex();
}

core::Json polling_fields() {
  core::Json fields = trigger_fields("polling", "the inbox");
  fields["connector"] = "inbox";
  fields["interval_secs"] = 60;
  return fields;
}

core::Json webhook_fields() {
  core::Json fields = trigger_fields("webhook", "incoming tickets");
  fields["dedup_key"] = core::Json::array({"/id"});
  return fields;
}

// The connector: two items (the first with an attachment) after cursor
// "c0", none after "c1", where it stays.
class Inbox final : public trigger::ConnectorPoller {
 public:
  trigger::TriggerResult<trigger::PollResponse> poll(const trigger::Evaluator&, std::string_view,
                                                     const core::Trigger&, const store::TriggerState& state,
                                                     std::uint64_t) const override {
    trigger::PollResponse reply;
    reply.cursor = "c1";
    if (state.cursor == "c0") {
      reply.items.push_back({"mail-1", core::Json{{"subject", "hello"}, {"attachment", {{"blob", "@0"}}}},
                             {trigger::PollBlob{"YW4gYXR0YWNobWVudA==", "text/plain", "note.txt"}}});
      reply.items.push_back({"mail-2", core::Json{{"subject", "again"}}, {}});
    }
    return reply;
  }
  static constexpr const char* kItems[] = {"mail-1", "mail-2"};
};

// The evaluator as the module builds it for a pass without a run starter
// (each item recorded as a firing event), its clock at `now`.
trigger::Evaluator evaluator_at(const Facade& facade, std::int64_t now) {
  trigger::EvaluatorSettings settings;
  settings.actor = "user:local";
  settings.poller = std::make_shared<Inbox>();
  return trigger::Evaluator(facade, std::make_shared<trigger::FixedClock>(now), "team", std::move(settings));
}

// A report that names errors is a pass that did not finish: the module
// hands the errors to the host, whose next pass is the retry.
core::Result<void> finished(const trigger::TriggerResult<trigger::EvalReport>& report) {
  if (!report) return std::unexpected(failed(report.error().to_string()));
  if (!report->errors.empty()) return std::unexpected(failed("the pass reported: " + report->errors.front()));
  return {};
}

core::Result<void> pass_at(const Facade& facade, std::int64_t now) {
  trigger::EvalOptions options = trigger::EvalOptions::defaults();
  options.holder = "host-a/1";
  return finished(evaluator_at(facade, now).run(options));
}

// The address of the memory's one trigger of `kind`.
core::Result<std::string> the_trigger(store::Kelno& s, core::TriggerKind kind) {
  KELNO_TRY(auto declarations, store::trigger_declarations(s, "team"));
  std::vector<std::string> found;
  for (const auto& [address, t] : declarations)
    if (t.kind == kind) found.push_back(address);
  if (found.size() != 1) return std::unexpected(failed(std::to_string(found.size()) + " triggers of the kind"));
  return found.front();
}

// How many of the engine's records a run id has (its firing event).
std::string recorded_once(store::Kelno& s, const std::string& run_id, const std::string& item) {
  std::size_t records = 0;
  auto paged = run::journal::page_run_while(s, "team", run_id, 0, [&](const store::RunGrain&) -> core::Result<bool> {
    ++records;
    return true;
  });
  if (!paged) return " the records of " + item + " cannot be read: " + paged.error().to_string();
  if (records != 1) return " " + item + " taken in " + std::to_string(records) + " times;";
  return {};
}

// What a finished pass of the inbox leaves: each item taken in once, and
// the trigger released with its cursor past them.
std::string inbox_taken_in_store(store::Kelno& s) {
  auto address = the_trigger(s, core::TriggerKind::Polling);
  if (!address) return "no trigger: " + address.error().to_string();
  std::string wrong;
  for (const char* item : Inbox::kItems)
    wrong += recorded_once(s, trigger::run_id_for(*address, std::string("inbox"), item), item);
  auto state = store::trigger_state(s, *address);
  if (!state || !*state) return wrong + " no state of the trigger";
  const store::TriggerState& now = (*state)->first;
  if (now.lease_until || now.claimed_by) wrong += " the trigger still claimed: " + (*state)->second;
  if (now.cursor != "c1" || now.consecutive_failures != 0) wrong += " the trigger not moved on: " + (*state)->second;
  return wrong;
}

// A webhook trigger. The first grain of a kind older builds cannot read
// stamps the memory's reader version, on purpose before the transaction
// that stores it (the stamp must be durable first, and one left by a write
// that failed only makes an older build warn): declared here, the verbs'
// own writes are the ones compared.
// What `check` finds in the store, run as the facade runs store calls.
std::string in_store(const Facade& facade, std::string (*check)(store::Kelno&)) {
  auto seen = facade->with_store([&](store::Kelno& s) { return check(s); });
  return seen ? *seen : " the store cannot be reached: " + seen.error().to_string();
}

std::string inbox_taken_in(const Facade& facade) { return in_store(facade, inbox_taken_in_store); }

void declare_webhook(const Facade& facade) { ASSERT_TRUE(expect_ok(declare(*facade, webhook_fields()))); }

void declare_polling(const Facade& facade) {
  declare_webhook(facade);
  auto address = expect_ok(declare(*facade, polling_fields()));
  ASSERT_TRUE(address);
  // Seeded already, so the pass takes its items in.
  store::TriggerState seeded;
  seeded.cursor = "c0";
  auto put = expect_ok(facade->with_store([&](store::Kelno& s) { return store::put_trigger_state(s, *address, std::nullopt, seeded); }));
  ASSERT_TRUE(put && *put);
}

core::Result<std::string> trigger_of(const Facade& facade, core::TriggerKind kind) {
  return facade->with_store([&](store::Kelno& s) { return the_trigger(s, kind); });
}

core::Result<void> deliver_ticket(const Facade& facade) {
  KELNO_TRY(std::string hook, trigger_of(facade, core::TriggerKind::Webhook));
  return finished(trigger::delivery::deliver(evaluator_at(facade, kPassAt), hook.substr(0, 16), core::Json{{"id", "T-1"}}));
}

// The delivered ticket taken in once.
std::string ticket_taken_in(const Facade& facade) {
  return in_store(facade, [](store::Kelno& s) -> std::string {
    auto hook = the_trigger(s, core::TriggerKind::Webhook);
    if (!hook) return "no webhook: " + hook.error().to_string();
    return recorded_once(s, trigger::run_id_for(*hook, std::nullopt, "T-1"), "the ticket");
  });
}

// A polling trigger superseded by a second version, its state in the row
// of the newer one (where an older build kept it): the next verb that
// writes the state moves it to the root's row first.
void superseded_with_its_state_aside(const Facade& facade) {
  auto first = expect_ok(declare(*facade, polling_fields()));
  ASSERT_TRUE(first);
  core::Json changed = polling_fields();
  changed["interval_secs"] = 120;
  auto old = core::Hash::from_hex(*first);
  ASSERT_TRUE(old);
  auto next = expect_ok(facade->cal_supersede(*old, "trigger", changed));
  ASSERT_TRUE(next);
  store::TriggerState aside;
  aside.cursor = "c0";
  aside.fence = 3;
  auto put = expect_ok(facade->with_store(
      [&](store::Kelno& s) { return store::put_trigger_state(s, next->to_hex(), std::nullopt, aside); }));
  ASSERT_TRUE(put && *put);
}

// trigger_pause as the module runs it: the declaration chosen by a prefix,
// its chain's state resolved (an older version's row adopted), the paused
// flag written by compare-and-set.
core::Result<void> pause_trigger(const Facade& facade) {
  const trigger::Evaluator evaluator = trigger::Evaluator::read_only(facade, std::make_shared<trigger::FixedClock>(kPassAt), "team");
  KELNO_TRY(std::string address, trigger_of(facade, core::TriggerKind::Polling));
  trigger::ChainCache cache;
  auto chain = evaluator.resolve_chain(address, cache);
  if (!chain) return std::unexpected(failed(chain.error().to_string()));
  auto current = evaluator.resolve_state(*chain, true);
  if (!current) return std::unexpected(failed(current.error().to_string()));
  store::TriggerState state = current->state;
  state.paused = true;
  KELNO_TRY(bool written, facade->with_store([&](store::Kelno& s) {
    return store::put_trigger_state(s, chain->back(), current->text, state);
  }));
  if (!written) return std::unexpected(failed("the trigger changed underneath the pause"));
  return {};
}

// ---- the improvement loop ----

core::Result<void> loop_pass(const Facade& facade) {
  loop_adapter::LoopRunArgs args;
  args.full_sweep = true;
  auto ran = loop_adapter::loop_run(*facade, "user:local", args);
  if (!ran) return std::unexpected(failed("loop_run failed"));
  if (!ran->ran) return std::unexpected(failed("the pass did not run: " + loop::write_run_result(*ran)));
  return {};
}

// Two facts saying one thing, which the duplicate sweep proposes to
// consolidate.
void facts_said_twice(store::Kelno& s, const std::string&) {
  for (std::int64_t at : {1700000000100, 1700000000200}) {
    core::Fact fact("user", "prefers", "dark mode");
    fact.common().namespace_ = "team";
    fact.common().created_at = at;
    ASSERT_TRUE(expect_ok(store::add(s, fact)));
  }
}

void recommendations_made(const Facade& facade) { ASSERT_TRUE(expect_ok(loop_pass(facade))); }

// The first pending recommendation's address.
core::Result<std::string> pending(const Facade& facade) {
  auto listed = loop_adapter::visible_recommendations(*facade, facade->rights(), loop::RecStatus::Pending);
  if (!listed) return std::unexpected(failed("recommendations cannot be listed"));
  if (listed->empty()) return std::unexpected(failed("no pending recommendation"));
  std::vector<std::string> hashes;
  for (const auto& rec : *listed) hashes.push_back(rec.hash);
  return *std::min_element(hashes.begin(), hashes.end());
}

// The first recommendation still to be applied (pending, or approved by an
// apply a crash cut short).
core::Result<std::string> pending_or_approved(const Facade& facade) {
  auto listed = loop_adapter::visible_recommendations(*facade, facade->rights(), std::nullopt);
  if (!listed) return std::unexpected(failed("recommendations cannot be listed"));
  std::vector<std::string> hashes;
  for (const auto& rec : *listed)
    if (rec.status == loop::RecStatus::Pending || rec.status == loop::RecStatus::Approved) hashes.push_back(rec.hash);
  if (hashes.empty()) return std::unexpected(failed("no recommendation to apply"));
  return *std::min_element(hashes.begin(), hashes.end());
}

core::Result<void> review(const Facade& facade, loop::ReviewDecision decision) {
  KELNO_TRY(std::string hash, pending(facade));
  auto scopes = loop_adapter::parse_scopes(std::nullopt);
  auto reviewed = loop_adapter::review_verb(*facade, "user:local", hash, decision, "looked at it", *scopes);
  if (!reviewed) return std::unexpected(failed("the review failed"));
  return {};
}

// The loop's state and its recommendations, as its own reads find them.
struct LoopView {
  loop::LoopPersisted state;
  std::vector<loop::Recommendation> recommendations;
};

std::expected<LoopView, std::string> loop_view(const Facade& facade) {
  const loop_adapter::BorrowedSubstrate substrate(*facade, loop_adapter::LoopRecordRights::Coverage);
  auto state = loop::load_persisted(substrate);
  if (!state) return std::unexpected("the loop's state cannot be read: " + state.error().to_string());
  auto listed = loop::Engine::recommendations(substrate, std::nullopt);
  if (!listed) return std::unexpected("the recommendations cannot be listed: " + listed.error().to_string());
  return LoopView{std::move(*state), std::move(*listed)};
}

// What is wrong with the audit record the state names as `rec`'s latest:
// one of the loop's own, about `rec`, moving it to `status`.
std::string audit_head_wrong(const Facade& facade, const LoopView& view, const std::string& rec,
                             std::string_view status) {
  const auto head = view.state.audit_heads.find(rec);
  if (head == view.state.audit_heads.end()) return " " + rec.substr(0, 12) + " has no audit record;";
  const loop_adapter::BorrowedSubstrate substrate(*facade, loop_adapter::LoopRecordRights::Coverage);
  auto grain = substrate.grain(head->second);
  if (!grain || !*grain) return " " + rec.substr(0, 12) + "'s audit record " + head->second.substr(0, 12) + " is not stored;";
  const loop::GrainRecord& audit = **grain;
  if (audit.str_field("rec_hash") != rec || audit.str_field("to_status") != status)
    return " " + rec.substr(0, 12) + "'s audit record says " + audit.fields.dump() + ";";
  return {};
}

// The record of a finding's proposal, as the pass at the loop's pinned
// instant writes it.
std::string proposal_record_wrong(const Facade& facade, const loop::Recommendation& rec) {
  loop::AuditRecord proposed;
  proposed.rec_hash = rec.hash;
  proposed.actor = "engine:" + rec.analyzer;
  proposed.because = "analyzer proposed";
  proposed.at_ms = kLoopNow;
  const loop_adapter::BorrowedSubstrate substrate(*facade, loop_adapter::LoopRecordRights::Coverage);
  auto address = substrate.address_of(proposed.to_grain_spec(loop::kLoopNamespace));
  if (!address || !*address) return " the proposal record of " + rec.hash.substr(0, 12) + " has no address;";
  auto grain = substrate.grain(**address);
  if (!grain || !*grain) return " " + rec.hash.substr(0, 12) + " stored without the record of its proposal;";
  return {};
}

// A finished pass: each finding stored once with the record of its
// proposal, indexed as pending (or, stored by a pass that failed before
// its state, not indexed at all: read as pending, and indexed by its
// review), and the pass's instant kept.
std::string loop_pass_finished(const Facade& facade) {
  auto view = loop_view(facade);
  if (!view) return view.error();
  if (view->recommendations.empty()) return " no recommendation stored;";
  std::string wrong;
  std::set<std::string> keys;
  for (const loop::Recommendation& rec : view->recommendations) {
    if (!keys.insert(rec.dedup_key).second) wrong += " two recommendations of " + rec.dedup_key + ";";
    wrong += proposal_record_wrong(facade, rec);
    const auto status = view->state.status_index.find(rec.hash);
    if (status == view->state.status_index.end()) continue;
    if (status->second != loop::RecStatus::Pending) wrong += " " + rec.hash.substr(0, 12) + " not pending;";
    wrong += audit_head_wrong(facade, *view, rec.hash, "pending");
  }
  if (view->state.state.last_run_ms != kLoopNow) wrong += " the pass's instant not kept;";
  return wrong;
}

// A finished review of the first recommendation: its status, the audit
// record of the review as its latest, and for a dismissal its finding's
// cooldown struck.
std::string reviewed(const Facade& facade, loop::RecStatus status) {
  auto view = loop_view(facade);
  if (!view) return view.error();
  if (view->recommendations.empty()) return " no recommendation;";
  const auto first = std::ranges::min_element(view->recommendations, {}, &loop::Recommendation::hash);
  const std::string& hash = first->hash;
  std::string wrong;
  const auto now = view->state.status_index.find(hash);
  if (now == view->state.status_index.end() || now->second != status)
    wrong += " " + hash.substr(0, 12) + " not " + std::string(loop::name(status)) + ";";
  wrong += audit_head_wrong(facade, *view, hash, loop::name(status));
  if (status == loop::RecStatus::Rejected && !view->state.cooldown_strikes.contains(first->dedup_key))
    wrong += " the dismissed finding's cooldown not struck;";
  return wrong;
}

// The first recommendation approved and applied: the duplicate superseded
// by the keeper's text.
void recommendation_applied(const Facade& facade) {
  recommendations_made(facade);
  auto hash = expect_ok(pending(facade));
  ASSERT_TRUE(hash);
  auto scopes = loop_adapter::parse_scopes(std::nullopt);
  auto applied = loop_adapter::apply_verb(*facade, "user:local", *hash, "merge them", false, *scopes, std::nullopt);
  ASSERT_TRUE(applied);
}

// A finished rollback of the first recommendation: rolled back, on record,
// and the apply's change undone once (the version the apply made superseded
// by one carrying the duplicate's text again: three versions of the key).
std::string rolled_back_once(const Facade& facade) {
  std::string wrong = reviewed(facade, loop::RecStatus::RolledBack);
  auto versions = facade->get_history("team", "user", "prefers");
  if (!versions) return wrong + " the history cannot be read: " + versions.error().to_string();
  const auto superseded = std::ranges::count_if(*versions, [](const auto& v) { return v.superseded_by.has_value(); });
  if (versions->size() != 3 || superseded != 2)
    wrong += " " + std::to_string(versions->size()) + " versions of the fact, " + std::to_string(superseded) +
             " superseded;";
  return wrong;
}

core::Result<void> roll_back(const Facade& facade) {
  auto view = loop_view(facade);
  if (!view || view->recommendations.empty()) return std::unexpected(failed("no recommendation"));
  const std::string hash = std::ranges::min_element(view->recommendations, {}, &loop::Recommendation::hash)->hash;
  if (!loop_adapter::rollback_verb(*facade, "user:local", hash, "keep both after all"))
    return std::unexpected(failed("the rollback failed"));
  return {};
}

// A finished one-step apply of the first recommendation: applied, its
// apply on record as the latest audit record with what it made, and the
// duplicate superseded once by the keeper's text (two versions of the
// duplicate's chain).
std::string applied_once(const Facade& facade) {
  std::string wrong = reviewed(facade, loop::RecStatus::Applied);
  auto view = loop_view(facade);
  if (!view) return wrong + view.error();
  if (view->recommendations.empty()) return wrong;
  const std::string hash = std::ranges::min_element(view->recommendations, {}, &loop::Recommendation::hash)->hash;
  const auto record = view->state.applied.find(hash);
  if (record == view->state.applied.end() || record->second.created_hashes.size() != 1) {
    wrong += " the apply's record does not name the one version it made;";
  }
  auto versions = facade->get_history("team", "user", "prefers");
  if (!versions) return wrong + " the history cannot be read: " + versions.error().to_string();
  const auto superseded = std::ranges::count_if(*versions, [](const auto& v) { return v.superseded_by.has_value(); });
  if (versions->size() != 2 || superseded != 1)
    wrong += " " + std::to_string(versions->size()) + " versions of the fact, " + std::to_string(superseded) +
             " superseded;";
  return wrong;
}

core::Result<void> apply_first(const Facade& facade) {
  KELNO_TRY(std::string hash, pending_or_approved(facade));
  auto scopes = loop_adapter::parse_scopes(std::nullopt);
  auto applied = loop_adapter::apply_verb(*facade, "user:local", hash, "merge them", false, *scopes, std::nullopt);
  if (!applied) return std::unexpected(failed("the apply failed: " + loop_adapter::display_text(applied.error())));
  return {};
}

// A recommendation whose proposal adds a fact (naming no time), supersedes
// one and forgets another: each kind of line the loop writes, each of
// which a second run must find done.
const core::Fact kRestated("user", "city", "Oslo");
const core::Fact kStale("user", "pager", "0123");

core::Fact in_team(core::Fact fact, std::int64_t at) {
  fact.common().namespace_ = "team";
  fact.common().created_at = at;
  return fact;
}

core::Result<std::string> address_of(const core::Fact& fact) {
  KELNO_TRY(auto record, fact.serialize_dyn());
  return record.hash.to_hex();
}

void a_proposal_of_every_line(const Facade& facade) {
  const core::Fact restated = in_team(kRestated, 1700000000300);
  const core::Fact stale = in_team(kStale, 1700000000400);
  ASSERT_TRUE(expect_ok(facade->with_store([&](store::Kelno& s) -> core::Result<void> {
    KELNO_TRY_VOID(store::add(s, restated));
    KELNO_TRY_VOID(store::add(s, stale));
    return {};
  })));
  auto restated_at = expect_ok(address_of(restated));
  auto stale_at = expect_ok(address_of(stale));
  ASSERT_TRUE(restated_at && stale_at);
  loop::Recommendation rec;
  rec.analyzer = "loop.test/1";
  rec.target_ref = "entity:team/user";
  rec.dedup_key = "every-line";
  rec.summary.template_id = "t";
  rec.created_at_ms = kLoopNow - 1000;
  rec.proposal = loop::CalProposal{
      loop::cal_add("fact", core::Json{{"subject", "user"}, {"relation", "city_since"}, {"object", "2020"},
                                       {"namespace", "team"}}) +
      "\n" +
      loop::cal_supersede(*restated_at, "fact",
                          core::Json{{"subject", "user"}, {"relation", "city"}, {"object", "Bergen"},
                                     {"namespace", "team"}}) +
      "\nFORGET " + *stale_at};
  auto spec = rec.to_grain_spec(loop::kLoopNamespace);
  ASSERT_TRUE(spec) << spec.error().to_string();
  const loop_adapter::BorrowedSubstrate substrate(*facade);
  ASSERT_TRUE(substrate.put_grain(*spec));
}

// The proposal of every line applied once: applied on record, its record
// naming the added and the superseding version, the added fact stored
// once, the restated one superseded once, the stale one gone.
std::string every_line_applied_once(const Facade& facade) {
  std::string wrong = reviewed(facade, loop::RecStatus::Applied);
  auto view = loop_view(facade);
  if (!view) return wrong + view.error();
  for (const auto& [hash, record] : view->state.applied) {
    if (record.created_hashes.size() != 2 || record.running)
      wrong += " the apply's record names " + std::to_string(record.created_hashes.size()) + " grains;";
  }
  // Every fact the memory holds of the added key, newest first.
  auto added = facade->with_store(
      [](store::Kelno& s) { return store::recall_raw(s, "team", "user", "city_since", 10); });
  if (!added || added->size() != 1)
    wrong += " the added fact stored " + std::to_string(added ? added->size() : 0) + " times;";
  auto restated = facade->get_history("team", "user", "city");
  const auto current = [](const auto& v) { return !v.superseded_by.has_value(); };
  if (!restated || restated->size() != 2 || std::ranges::count_if(*restated, current) != 1 ||
      std::ranges::find_if(*restated, current)->object != "Bergen")
    wrong += " the restated fact not superseded once;";
  auto stale = facade->with_store([](store::Kelno& s) { return store::latest(s, "team", "user", "pager"); });
  if (!stale || *stale) wrong += " the stale fact not forgotten;";
  return wrong;
}

// The one-step apply, run again a minute later: what the first call began
// is finished at the first call's start.
core::Result<void> apply_a_minute_later(const Facade& facade, const WriteTemplate&) {
  ::setenv("KELNO_LOOP_NOW_MS", std::to_string(kLoopNow + 60'000).c_str(), 1);
  auto applied = apply_first(facade);
  ::setenv("KELNO_LOOP_NOW_MS", std::to_string(kLoopNow).c_str(), 1);
  return applied;
}

// CAL APPLY of a recommendation someone approved, as LoopGovernance runs
// it; run again a minute later after a crash.
core::Result<void> apply_approved_at(const Facade& facade, std::int64_t now) {
  auto view = loop_view(facade);
  if (!view || view->recommendations.empty()) return std::unexpected(failed("no recommendation"));
  const std::string hash = std::ranges::min_element(view->recommendations, {}, &loop::Recommendation::hash)->hash;
  ::setenv("KELNO_LOOP_NOW_MS", std::to_string(now).c_str(), 1);
  auto applied = loop_adapter::apply_approved_verb(*facade, "user:local", hash, "merge them", false);
  ::setenv("KELNO_LOOP_NOW_MS", std::to_string(kLoopNow).c_str(), 1);
  if (!applied) return std::unexpected(failed("the apply failed: " + loop_adapter::display_text(applied.error())));
  return {};
}

void every_line_approved(const Facade& facade) {
  a_proposal_of_every_line(facade);
  auto hash = expect_ok(pending(facade));
  ASSERT_TRUE(hash);
  auto scopes = loop_adapter::parse_scopes(std::nullopt);
  ASSERT_TRUE(loop_adapter::review_verb(*facade, "user:local", *hash, loop::ReviewDecision::Approve, "fine", *scopes));
}

// The recommendation apply verbs, as the module's apply_recommendation and
// CAL APPLY run them.
std::vector<CrashVerb> apply_verbs() {
  std::vector<CrashVerb> verbs;
  verbs.push_back({.name = "apply_recommendation",
                   .prepare = facts_said_twice,
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return apply_first(facade); },
                   .prepare_on_facade = recommendations_made,
                   .finished_state = applied_once});
  verbs.push_back({.name = "apply_recommendation of a proposal that adds, supersedes and forgets",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return apply_first(facade); },
                   .prepare_on_facade = a_proposal_of_every_line,
                   .retry = apply_a_minute_later,
                   .finished_state = every_line_applied_once});
  verbs.push_back({.name = "CAL APPLY of an approved proposal that adds, supersedes and forgets",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) {
                     return apply_approved_at(facade, kLoopNow);
                   },
                   .prepare_on_facade = every_line_approved,
                   .retry = [](const Facade& facade, const WriteTemplate&) {
                     return apply_approved_at(facade, kLoopNow + 60'000);
                   },
                   .finished_state = every_line_applied_once});
  return verbs;
}

// ---- packs ----

// A pack of a blob, a saved query, a template and three grains.
std::shared_ptr<pack::testing_support::PackDir> a_pack() {
  auto dir = std::make_shared<pack::testing_support::PackDir>();
  dir->write("pack.json", R"({"pack":"p","version":"1.0.0","namespace":"team","blobs":{"code":"code.bin"},)"
                          R"("queries":{"q":"RECALL facts LIMIT 1"},"templates":{"t":"<{{content}}>"},)"
                          R"("grains":["a.json","w.json","f.json"]})");
  dir->write("code.bin", "the code of tool a");
  dir->write("a.json", R"({"type":"tool","tool_name":"a","content":"","executor_uri":"blob:code","created_at":1})");
  dir->write("w.json", R"({"type":"workflow","steps":["a"],"created_at":1})");
  dir->write("f.json", R"({"type":"fact","subject":"pack","relation":"brings","object":"a tool","created_at":1})");
  return dir;
}

std::vector<CrashVerb> upper_verbs();

class IoCrashUpperVerbs : public CrashEnvironment, public ::testing::WithParamInterface<bool> {};

TEST_P(IoCrashUpperVerbs, CrashLosesNoCommittedWorkAndLeavesWhatARetryFinishes) {
  const WriteTemplate t(GetParam(), store::TelemetryMode::Full);
  for (const CrashVerb& verb : upper_verbs()) {
    crash_everywhere(t, verb);
    if (::testing::Test::HasFailure()) return;  // one verb's first crash says enough
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, IoCrashUpperVerbs, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sealed" : "Plain"; });

std::vector<CrashVerb> upper_verbs() {
  std::vector<CrashVerb> verbs;
  verbs.push_back({.name = "trigger_add",
                   .on_facade = [](const Facade& facade, const WriteTemplate&) -> core::Result<void> {
                     KELNO_TRY_VOID(declare(*facade, polling_fields()));
                     return {};
                   },
                   .prepare_on_facade = declare_webhook});
  // A trigger changed as the module's supersede changes any grain.
  verbs.push_back({.name = "supersede of a trigger",
                   .on_facade = [](const Facade& facade, const WriteTemplate&) -> core::Result<void> {
                     KELNO_TRY(std::string address, trigger_of(facade, core::TriggerKind::Polling));
                     KELNO_TRY(core::Hash old, core::Hash::from_hex(address));
                     core::Json changed = polling_fields();
                     changed["interval_secs"] = 300;
                     KELNO_TRY_VOID(facade->cal_supersede(old, "trigger", changed));
                     return {};
                   },
                   .prepare_on_facade = declare_polling});
  verbs.push_back({.name = "trigger_run, a polling trigger's items",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return pass_at(facade, kPassAt); },
                   .prepare_on_facade = declare_polling,
                   .retry = [](const Facade& facade, const WriteTemplate&) { return pass_at(facade, kAfterTheLease); },
                   .finished_state = inbox_taken_in});
  verbs.push_back({.name = "trigger_deliver",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return deliver_ticket(facade); },
                   .prepare_on_facade = declare_webhook,
                   .finished_state = ticket_taken_in});
  verbs.push_back({.name = "trigger_pause, the state adopted from a newer version's row",
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return pause_trigger(facade); },
                   .prepare_on_facade = [](const Facade& facade) {
                     declare_webhook(facade);
                     superseded_with_its_state_aside(facade);
                   }});
  verbs.push_back({.name = "loop_run",
                   .prepare = facts_said_twice,
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return loop_pass(facade); },
                   .finished_state = loop_pass_finished});
  verbs.push_back({.name = "approve_recommendation",
                   .prepare = facts_said_twice,
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) {
                     return review(facade, loop::ReviewDecision::Approve);
                   },
                   .prepare_on_facade = recommendations_made,
                   .finished_state = [](const Facade& facade) { return reviewed(facade, loop::RecStatus::Approved); }});
  verbs.push_back({.name = "dismiss_recommendation",
                   .prepare = facts_said_twice,
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) {
                     return review(facade, loop::ReviewDecision::Reject);
                   },
                   .prepare_on_facade = recommendations_made,
                   .finished_state = [](const Facade& facade) { return reviewed(facade, loop::RecStatus::Rejected); }});
  verbs.push_back({.name = "rollback_recommendation",
                   .prepare = facts_said_twice,
                   .retried = true,
                   .on_facade = [](const Facade& facade, const WriteTemplate&) { return roll_back(facade); },
                   .prepare_on_facade = recommendation_applied,
                   .finished_state = rolled_back_once});
  std::ranges::move(apply_verbs(), std::back_inserter(verbs));
  verbs.push_back({.name = "pack_install",
                   .retried = true,
                   .on_facade = [dir = a_pack()](const Facade& facade, const WriteTemplate&) -> core::Result<void> {
                     auto installed = pack::install_pack(*facade, dir->path(), {});
                     if (!installed) return std::unexpected(failed(installed.error().to_string()));
                     return {};
                   }});
  return verbs;
}

// A verb that ran whole and then failed, as a crash just after it would
// leave it: what the retry finishes, and what the check of it must see.
CrashVerb failing_after(CrashVerb verb) {
  verb.on_facade = [run = verb.on_facade](const Facade& facade, const WriteTemplate& t) -> core::Result<void> {
    KELNO_TRY_VOID(run(facade, t));
    return std::unexpected(failed("the crash came after the verb"));
  };
  return verb;
}

CrashVerb named(std::string_view name) {
  const auto verbs = upper_verbs();
  return *std::ranges::find_if(verbs, [&](const CrashVerb& v) { return v.name == name; });
}

// Nothing of the verb is lost to the crash the check is held to.
run::crash_test::Reference unused_reference() {
  run::crash_test::Reference ref;
  ref.done = {{}};
  return ref;
}

// The crash test fails a trigger pass whose retry takes an item in again
// (what a firing that skipped its duplicate check leaves).
TEST_F(CrashEnvironment, CrashTestFailsAPassWhoseRetryTakesAnItemInAgain) {
  const WriteTemplate t(false);
  CrashVerb verb = failing_after(named("trigger_run, a polling trigger's items"));
  verb.retry = [retry = verb.retry](const Facade& facade, const WriteTemplate& t) -> core::Result<void> {
    KELNO_TRY_VOID(retry(facade, t));
    KELNO_TRY(std::string address, trigger_of(facade, core::TriggerKind::Polling));
    KELNO_TRY(auto declarations, facade->with_store([](store::Kelno& s) { return store::trigger_declarations(s, "team"); }));
    const auto polling = std::ranges::find(declarations, address, &std::pair<std::string, core::Trigger>::first);
    const trigger::PollItem again{"mail-1", core::Json{{"subject", "hello, again"}}, {}};
    return trigger::add_firing_event(*facade, "team", polling->second, address,
                                     trigger::run_id_for(address, std::string("inbox"), "mail-1"), again, {});
  };
  const std::string wrong = run::crash_test::crash_once(t, verb, unused_reference(), 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("mail-1 taken in 2 times"), std::string::npos) << wrong;
}

// The crash test fails a review whose status is stored before the audit
// record of it: the crash between leaves a recommendation approved by
// nobody on record, which no retry can approve again.
TEST_F(CrashEnvironment, CrashTestFailsAStatusStoredBeforeItsAuditRecord) {
  const WriteTemplate t(false);
  CrashVerb verb = named("approve_recommendation");
  verb.on_facade = [](const Facade& facade, const WriteTemplate&) -> core::Result<void> {
    KELNO_TRY(std::string hash, pending(facade));
    const loop_adapter::BorrowedSubstrate substrate(*facade, loop_adapter::LoopRecordRights::Coverage);
    auto state = loop::load_persisted(substrate);
    if (!state) return std::unexpected(failed(state.error().to_string()));
    state->status_index[hash] = loop::RecStatus::Approved;
    if (!loop::store_persisted(substrate, *state)) return std::unexpected(failed("the state was not stored"));
    return std::unexpected(failed("the crash came before the audit record"));
  };
  verb.retry = [](const Facade& facade, const WriteTemplate&) { return review(facade, loop::ReviewDecision::Approve); };
  const std::string wrong = run::crash_test::crash_once(t, verb, unused_reference(), 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("its retry failed"), std::string::npos) << wrong;
}

// The crash test fails an apply whose retry runs a line of the proposal
// again with the retry's own time (what an ADD line given the clock
// instead of the apply's start leaves): the added fact is stored twice.
TEST_F(CrashEnvironment, CrashTestFailsAnApplyWhoseRetryAddsItsGrainAgain) {
  const WriteTemplate t(false);
  CrashVerb verb = failing_after(named("apply_recommendation of a proposal that adds, supersedes and forgets"));
  // The apply ran whole, so the retry has only the line to run again.
  verb.retry = [](const Facade& facade, const WriteTemplate&) -> core::Result<void> {
    KELNO_TRY_VOID(facade->cal_add("fact", core::Json{{"subject", "user"}, {"relation", "city_since"},
                                                      {"object", "2020"}, {"namespace", "team"},
                                                      {"created_at", kLoopNow + 60'000}}));
    return {};
  };
  const std::string wrong = run::crash_test::crash_once(t, verb, unused_reference(), 0, CrashKind::Drop);
  EXPECT_NE(wrong.find("the added fact stored 2 times"), std::string::npos) << wrong;
}

}  // namespace
}  // namespace kelno::crash_upper_test
