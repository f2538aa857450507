// The human-oversight report of a run: its approval gates, who currently
// holds the right to answer asks, its budgets, and how fast cancels drained
// the memory's recent runs. Everything is read from the memory; nothing is
// written.
#include <utility>

#include "cal/facade/kelno_facade.hpp"
#include "core/authz/verb.hpp"
#include "run/journal/checkpoint_decisions.hpp"
#include "run/journal/machinery_head.hpp"
#include "run/journal/run_head.hpp"
#include "run/manifest/persist.hpp"
#include "run/runner/runner.hpp"
#include "store/authz/authz_grants.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/recent.hpp"

namespace kelno::run::runner {
namespace {

using core::Json;
using run_core::RunError;

constexpr std::uint64_t kGrantGrains = 4096;
constexpr std::uint64_t kMeasuredRuns = 64;

// The clock at the close of the run's latest checkpoint (none without a
// checkpoint; 0 when its decision record is absent or unreadable): the head
// names that checkpoint, so a long canceled run is not read whole for it.
core::Result<std::optional<std::uint64_t>> newest_close_ms(store::Kelno& s, std::string_view ns,
                                                           std::string_view run_id) {
  KELNO_TRY(const journal::RunHead head, journal::run_head(s, ns, run_id));
  if (!head.newest) return std::optional<std::uint64_t>();
  KELNO_TRY(const core::DeserializedGrain checkpoint, store::get_stored(s, *head.newest));
  const auto decisions = journal::checkpoint_decisions(checkpoint);
  return std::optional<std::uint64_t>(decisions ? decisions->clock_close_ms : 0);
}

}  // namespace

RunResult<OversightReport> Runner::oversight_report(const std::optional<std::string>& run_id,
                                                    const std::optional<core::Hash>& plan) const {
  KELNO_TRY_VOID(check_run_verb(core::Verb::Read));
  std::optional<std::string> chosen = run_id;
  if (!chosen && plan) {
    KELNO_TRY(std::vector<std::string> recent, recent_runs(kMeasuredRuns));
    const std::string wanted = plan->to_hex();
    for (const std::string& id : recent) {
      auto m = load_own_manifest(id);
      if (m && m->plan_hash == wanted) {
        chosen = id;
        break;
      }
    }
  } else if (!chosen) {
    // The newest run of this namespace: another namespace's runs are not
    // this runner's to report on.
    KELNO_TRY(std::vector<std::string> recent, recent_runs(kMeasuredRuns));
    for (const std::string& id : recent) {
      if (load_own_manifest(id)) {
        chosen = id;
        break;
      }
    }
  }
  if (!chosen) {
    return std::unexpected(
        RunError::unresolved_reference("no runs recorded yet (or none for that plan) — nothing to report on"));
  }
  KELNO_TRY(manifest::RunManifest m, load_own_manifest(*chosen));

  OversightReport r;
  r.run_id = *chosen;
  r.plan_hash = m.plan_hash;
  Json gated = Json::array();
  for (const manifest::PinnedTool& p : m.pinned)
    if (p.executor == "client") gated.push_back(Json{{"node", p.node}, {"tool", p.tool_name}});
  r.human_gates = {{"client_gated_nodes", std::move(gated)},
                   {"every_client_ask_is_an_approval", true},
                   {"separation_of_duties", "responder != triggering principal, refused structurally"},
                   {"ask_ttl_sec", m.ask_ttl_sec ? Json(*m.ask_ttl_sec) : Json(nullptr)}};

  // Only current grant facts count: a revoke supersedes the grant it takes
  // back, and the superseded fact stays among the newest grains.
  Json responders = Json::array();
  auto grants = facade_->with_store([&](store::Kelno& s) {
    return store::recent_inner(s, store::kAuthzNamespace, std::nullopt, kGrantGrains, true);
  });
  if (grants) {
    for (const core::DeserializedGrain& g : *grants) {
      if (g.get_str("relation") != store::kPermitsRelation) continue;
      auto object = g.get_str("object");
      if (!object || object->find("run.respond") == std::string_view::npos) continue;
      if (auto subject = g.get_str("subject")) responders.push_back(std::string(*subject));
    }
  }
  r.authorized_responders = {
      {"principals_granted_run_respond", std::move(responders)},
      {"note", "empty = owner-only sessions (single-user mode); grants live IN the file as mg:permits Facts"}};
  r.budgets = m.budgets.serialize();

  Json measured = Json::array();
  if (auto recent = recent_runs(kMeasuredRuns)) {
    for (const std::string& id : *recent) {
      auto marker = facade_->with_store(
          [&](store::Kelno& s) { return journal::machinery_head(s, manifest::kHarnessNs, id, "mg:cancel"); });
      if (!marker || !*marker) continue;
      auto at = (**marker).get_i64("created_at");
      if (!at) continue;
      auto closed = facade_->with_store([&](store::Kelno& s) { return newest_close_ms(s, ns_, id); });
      if (!closed || !*closed) continue;
      const auto close = static_cast<std::int64_t>(**closed);
      if (close >= *at) measured.push_back(close - *at);
    }
  }
  r.kill_switch = {{"verb", "run.cancel (deliberately the lowest-privilege run verb)"},
                   {"measured_cancel_to_drain_ms", std::move(measured)},
                   {"note", "measured from journaled cancel Facts to the terminal checkpoint's journaled close"}};
  return r;
}

}  // namespace kelno::run::runner
