// Starting one item: duplicate check over every run id the item could have
// had, the run input (with the context query's result), the starter, and
// the firing event that marks the run id as taken.
#include "cal/exec/executor.hpp"
#include "cal/facade/kelno_facade.hpp"
#include "cal/payload/result_payload.hpp"
#include "core/authz/verb.hpp"
#include "core/grain/event.hpp"
#include "core/json/json_writer.hpp"
#include "core/schedule/context_query.hpp"
#include "core/text/trim.hpp"
#include "run/journal/journal_grains.hpp"
#include "run/memread/execute.hpp"
#include "store/edges/run_reads.hpp"
#include "store/governance/ingress_fields.hpp"
#include "store/write/add_batch.hpp"
#include "trigger/evaluator.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::trigger {
namespace {

std::expected<core::Json, std::string> context_result(const cal::KelnoFacade& facade, std::string_view text,
                                                      const core::Json& payload) {
  auto spec = core::schedule::parse_context_query(text);
  if (!spec) return std::unexpected(spec.error());
  cal::RunQueryStmt run;
  run.name = spec->name;
  for (const auto& [name, pointer] : spec->params) {
    const core::Json* found = run::memread::find_pointer(payload, pointer);
    if (found == nullptr)
      return std::unexpected("parameter $" + name + ": pointer " + pointer + " does not resolve against the firing item");
    if (found->is_boolean()) {
      run.bindings.emplace_back(name, cal::Value::boolean(found->get<bool>()));
    } else if (found->is_number()) {
      run.bindings.emplace_back(name, cal::Value::number(found->get<double>()));
    } else if (found->is_string()) {
      run.bindings.emplace_back(name, cal::Value::string(found->get<std::string>()));
    } else {
      const char* what = found->is_null() ? "null" : found->is_array() ? "an array" : "an object";
      return std::unexpected("parameter $" + name + ": pointer " + pointer + " must land on a scalar, found " + what);
    }
  }
  cal::CalQuery query;
  query.statement = cal::CalStatement{std::move(run)};
  const std::string statement_text = "RUN \"" + spec->name + "\"";
  cal::CalExecutorConfig config;
  config.max_limit = 1000;
  config.default_limit = 50;
  config.tier1_enabled = true;
  config.allow_destructive = false;
  const cal::CalExecutor executor(config);
  auto result = executor.execute_parsed(query, statement_text, facade);
  if (!result) return std::unexpected(result.error().to_string());
  return cal::shaping::to_json_value(result->payload);
}

core::Json run_input(const core::Trigger& trigger, std::string_view address, const PollItem& item) {
  core::Json input = core::Json::object();
  input["connector"] = trigger.connector ? core::Json(*trigger.connector) : core::Json(nullptr);
  input["item"] = item.payload;
  input["scope"] = trigger.scope ? core::Json(*trigger.scope) : core::Json(nullptr);
  input["trigger"] = std::string(address);
  return input;
}

// What the memory holds of a run id: nothing, the run alone (started, its
// firing event never stored: a crash or a failed add came between), or the
// firing event that marks the item as taken. Only records the machinery
// stores count: a host's grain that merely carries the id does not make an
// item a duplicate.
enum class Taken : std::uint8_t { No, ByRunAlone, Marked };

// Firing events are the run's Event records that name a trigger; the run
// index reads them without passing over its journal.
core::Result<bool> has_firing_event(store::Kelno& s, std::string_view ns, std::string_view run_id) {
  constexpr std::uint64_t kPage = 64;
  std::optional<std::int64_t> before;
  for (;;) {
    KELNO_TRY(auto page, store::run_grains_of_kind_newest(s, ns, run_id, core::GrainType::Event, before, kPage));
    for (const store::RunGrain& g : page)
      if (store::machinery_record(g.grain) && g.grain.get_str("trigger")) return true;
    if (page.size() < kPage) return false;
    before = page.back().seq;
  }
}

core::Result<Taken> taken_by(store::Kelno& s, std::string_view ns, std::string_view run_id) {
  bool any = false;
  KELNO_TRY_VOID(run::journal::page_run_while(s, ns, run_id, 0, [&](const store::RunGrain&) -> core::Result<bool> {
    any = true;
    return false;
  }));
  if (!any) return Taken::No;
  KELNO_TRY(const bool marked, has_firing_event(s, ns, run_id));
  return marked ? Taken::Marked : Taken::ByRunAlone;
}

}  // namespace

// The firing event goes through the same checks as any write into the
// namespace: the write right and the namespace's ingress transforms.
core::Result<void> add_firing_event(const cal::KelnoFacade& facade, std::string_view ns, const core::Trigger& trigger,
                                    std::string_view address, std::string_view run_id, const PollItem& item,
                                    const std::vector<core::ContentRef>& refs) {
  KELNO_TRY_VOID(facade.check_verb(core::Verb::Write, ns));
  core::Json fields = core::Json::object();
  fields["content"] = core::write_sorted(item.payload);
  fields["namespace"] = std::string(ns);
  fields["trigger"] = std::string(address);
  fields["run_id"] = std::string(run_id);
  if (trigger.connector) fields["connector"] = *trigger.connector;
  KELNO_TRY(auto transformed, facade.with_store([&](store::Kelno& s) { return store::ingress_fields(s, ns, fields); }));
  const core::Json& built = transformed ? *transformed : fields;
  core::Event event(built.value("content", std::string()));
  event.common().namespace_ = std::string(ns);
  event.run_id = std::string(run_id);
  if (auto it = built.find("trigger"); it != built.end()) event.common().extra_fields["trigger"] = *it;
  if (auto it = built.find("connector"); it != built.end()) event.common().extra_fields["connector"] = *it;
  event.common().content_refs = refs;
  auto added = facade.with_store([&](store::Kelno& s) {
    store::MachineryWrite machinery;
    return store::add(s, event);
  });
  if (!added) return std::unexpected(added.error());
  return {};
}

ItemOutcome Evaluator::start_run(const core::Trigger& trigger, std::string_view run_id,
                                 const std::vector<std::string>& prior_run_ids, const PollItem& item,
                                 std::string_view address, const std::vector<core::ContentRef>& refs,
                                 bool carries_on) const {
  // A failed lookup counts as finding nothing.
  auto taken = [&](std::string_view id) {
    auto found = facade_->with_store([&](store::Kelno& s) { return taken_by(s, ns_, id); });
    return found ? *found : Taken::No;
  };
  // A firing carried on from one a crash stopped drives the run that one
  // started on, so that it ends as a clean firing's would.
  auto carried_on = [&]() -> std::optional<ItemOutcome> {
    if (!carries_on || settings_.starter == nullptr) return std::nullopt;
    const StartOutcome outcome = settings_.starter->carry_on(run_id);
    if (const auto* failed = std::get_if<StartFailed>(&outcome)) return ItemOutcome{ItemOutcomeKind::Failed, failed->message};
    return std::nullopt;
  };
  switch (taken(run_id)) {
    case Taken::Marked:
      if (auto failed = carried_on()) return *failed;
      return {ItemOutcomeKind::Duplicate, {}};
    case Taken::ByRunAlone:
      // The firing that started the run stopped before it stored the
      // event: this one stores it, and the item stays taken once.
      if (auto failed = carried_on()) return *failed;
      if (auto added = add_firing_event(*facade_, ns_, trigger, address, run_id, item, refs); !added)
        return {ItemOutcomeKind::Failed, "the run had started but its firing event cannot be stored: " + added.error().to_string()};
      return {ItemOutcomeKind::Duplicate, {}};
    case Taken::No:
      break;
  }
  for (const auto& prior : prior_run_ids)
    if (taken(prior) != Taken::No) return {ItemOutcomeKind::Duplicate, {}};

  if (settings_.starter == nullptr) {
    auto added = add_firing_event(*facade_, ns_, trigger, address, run_id, item, refs);
    if (!added) return {ItemOutcomeKind::Failed, "ingest: " + added.error().to_string()};
    return {ItemOutcomeKind::Ingested, {}};
  }

  core::Json input = run_input(trigger, address, item);
  if (trigger.context_query) {
    auto context = context_result(*facade_, *trigger.context_query, item.payload);
    if (!context)
      return {ItemOutcomeKind::Failed, "context_query \"" + *trigger.context_query + "\": " + context.error()};
    input["context"] = std::move(*context);
  }
  const std::string workflow(core::strip_grain_scheme(trigger.workflow));
  const StartOutcome outcome = settings_.starter->start(workflow, run_id, input);
  if (const auto* failed = std::get_if<StartFailed>(&outcome)) return {ItemOutcomeKind::Failed, failed->message};
  if (std::holds_alternative<AlreadyStarted>(outcome))
    if (auto failed = carried_on()) return *failed;
  // The event marks the run id as taken for later firings. An add that
  // fails leaves the run without it: the item fails, so that the firing is
  // not released as whole and a later one that meets the run stores it.
  if (auto added = add_firing_event(*facade_, ns_, trigger, address, run_id, item, refs); !added)
    return {ItemOutcomeKind::Failed, "the run started but its firing event cannot be stored: " + added.error().to_string()};
  if (std::holds_alternative<AlreadyStarted>(outcome)) return {ItemOutcomeKind::Duplicate, {}};
  return {ItemOutcomeKind::Started, {}};
}

}  // namespace kelno::trigger
