// A candidate plan rehearsed against past runs, and the choice of those runs.
#include <chrono>
#include <limits>

#include "cal/facade/kelno_facade.hpp"
#include "run/err_run.hpp"
#include "run/locked_run.hpp"
#include "run/manifest/persist.hpp"
#include "run/shadow/shadow_ctx.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/recall/grain_page.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::run::shadow {
namespace {

using core::Json;
using run_core::PlanGraph;
using run_core::RunError;
using run_core::RunResult;

// Accepts only numbers held as unsigned and no larger than 4294967295; a negative number, a
// fraction, a string or 4294967296 gives none. The range is tested on the 64-bit value before the
// cast, which would otherwise wrap silently.
std::optional<std::uint32_t> u32_value(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

RunError refused(std::string message) { return RunError::invalid_workflow(std::move(message)); }

// What shadow_plan needs of either kind of candidate. draft_body is set only for a draft, and its
// presence steers two things later: the report's draft flag, and whether shadow_one resolves the
// manifest from the body's fields or through the store.
struct Candidate {
  PlanGraph plan;
  core::Hash hash;
  std::optional<Json> draft_body;
};

// A failed lookup reads as an unresolved reference, while a grain that cannot be decoded as a
// workflow reads as an invalid one, so the caller can tell a bad address from a bad plan.
RunResult<Candidate> stored_candidate(const cal::KelnoFacade& store, const core::Hash& hash) {
  auto grain = store.with_store([&](store::Kelno& s) { return store::get(s, hash); });
  if (!grain) return std::unexpected(RunError::unresolved_reference("workflow: " + grain.error().to_string()));
  auto workflow = core::to_workflow(*grain);
  if (!workflow) return std::unexpected(RunError::invalid_workflow(workflow.error().to_string()));
  KELNO_TRY(PlanGraph plan, PlanGraph::build(*workflow));
  return Candidate{std::move(plan), hash, std::nullopt};
}

// A draft's address is the one the store would give it if written now: the
// creation time is the wall clock's, so a draft never claims the identity of
// a stored plan.
RunResult<Candidate> draft_candidate(const Json& body) {
  KELNO_TRY(core::Workflow workflow, workflow_from_body(body));
  KELNO_TRY(PlanGraph plan, PlanGraph::build(workflow));
  // The stamp has to be in place before serialize_dyn, because the hash returned below is read
  // from that serialised record.
  workflow.common().created_at =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto record = workflow.serialize_dyn();
  if (!record) return std::unexpected(RunError::invalid_workflow(record.error().to_string()));
  return Candidate{std::move(plan), record->hash, body};
}

}  // namespace

// Only 'nodes' is required. 'edges', 'bindings' and 'retries' may be absent, but when present they
// must have the right type, so an explicit null for one of them is refused. The first problem
// found ends the reading, and no partly filled workflow is returned.
RunResult<core::Workflow> workflow_from_body(const Json& body) {
  if (!body.is_object()) return std::unexpected(refused("a workflow needs a 'nodes' array"));
  auto nodes_it = body.find("nodes");
  if (nodes_it == body.end() || !nodes_it->is_array()) return std::unexpected(refused("a workflow needs a 'nodes' array"));
  std::vector<std::string> nodes;
  for (const Json& n : *nodes_it) {
    if (!n.is_string()) return std::unexpected(refused("every workflow node must be a string"));
    nodes.push_back(n.get<std::string>());
  }
  core::Workflow workflow(std::move(nodes));

  if (auto it = body.find("edges"); it != body.end()) {
    if (!it->is_array()) return std::unexpected(refused("workflow 'edges' must be an array"));
    for (const Json& e : *it) {
      // The presence of each key is tested before it is used as a subscript, so an edge without
      // 'src' or 'dst' is refused and never indexed by a missing key.
      if (!e.is_object() || !e.contains("src") || !e["src"].is_string() || !e.contains("dst") || !e["dst"].is_string())
        return std::unexpected(refused("every workflow edge needs a 'src' and a 'dst'"));
      core::WorkflowEdge edge{e["src"].get<std::string>(), e["dst"].get<std::string>(), std::nullopt, std::nullopt};
      // Inside an edge, null reads the same as absent and leaves the condition unset. max_cycles
      // below is treated likewise, while an explicit 0 is stored as 0 and stays distinct from
      // unset.
      if (auto c = e.find("cond"); c != e.end() && !c->is_null()) {
        if (!c->is_string()) return std::unexpected(refused("an edge 'cond' must be a string"));
        edge.cond = c->get<std::string>();
      }
      if (auto m = e.find("max_cycles"); m != e.end() && !m->is_null()) {
        auto n = u32_value(*m);
        if (!n) return std::unexpected(refused("an edge 'max_cycles' must be a non-negative integer"));
        edge.max_cycles = *n;
      }
      workflow.edges.push_back(std::move(edge));
    }
  }
  if (auto it = body.find("bindings"); it != body.end()) {
    if (!it->is_object()) return std::unexpected(refused("workflow 'bindings' must be an object"));
    for (const auto& [node, target] : it->items()) {
      if (!target.is_string()) return std::unexpected(refused("a binding must be a content address string"));
      // bind consumes the moved workflow and its result is assigned back, so the variable is whole
      // again before the next pair; retry below works the same way.
      workflow = std::move(workflow).bind(node, target.get<std::string>());
    }
  }
  if (auto it = body.find("retries"); it != body.end()) {
    if (!it->is_object()) return std::unexpected(refused("workflow 'retries' must be an object"));
    for (const auto& [node, count] : it->items()) {
      auto n = u32_value(count);
      if (!n) return std::unexpected(refused("a retry count must be a non-negative integer"));
      workflow = std::move(workflow).retry(node, *n);
    }
  }
  // Keys outside the four known ones are kept as extra fields, not refused, so a misspelt "retry"
  // passes through here without an error.
  for (const auto& [key, value] : body.items()) {
    if (key == "nodes" || key == "edges" || key == "bindings" || key == "retries") continue;
    workflow.common().extra_fields.insert_or_assign(key, value);
  }
  return workflow;
}

// Resolves the candidate once and rehearses it against the runs in the order given. An error from
// the candidate or from a single run ends the call without a partial report; a run that merely
// falls out of support is no error and is counted in the totals.
RunResult<ShadowPlanReport> ShadowCtx::shadow_plan(const std::vector<RunRef>& runs,
                                                   const ShadowCandidate& candidate) const {
  RunResult<Candidate> resolved = std::holds_alternative<ShadowCandidate::Stored>(candidate.value)
                                      ? stored_candidate(*store, std::get<ShadowCandidate::Stored>(candidate.value).hash)
                                      : draft_candidate(std::get<ShadowCandidate::Draft>(candidate.value).body);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  ShadowPlanReport report;
  report.candidate_plan = resolved->hash.to_hex();
  report.candidate_is_draft = resolved->draft_body.has_value();
  // The count starts at 0 before the loop because add_run sums sandbox executions only when the
  // report already holds a count.
  if (reexecute) {
    report.reexecute = "pure";
    report.sandbox_executions = 0;
  }
  for (const auto& [run_id, ns] : runs) {
    KELNO_TRY(ShadowPlanRun run, shadow_one(run_id, ns, resolved->plan, resolved->hash, resolved->draft_body));
    report.add_run(std::move(run));
  }
  // Derives its figures from the totals, so it has to follow the last add_run.
  report.finish();
  return report;
}

// Collects up to limit distinct runs whose manifest carries plan_hash, in the order the page gives
// them. Just one page is read, so the result can be shorter than limit.
RunResult<std::vector<RunRef>> runs_of_plan(const cal::KelnoFacade& store, const std::optional<std::string>& ns_filter,
                                            std::string_view plan_hash, std::size_t limit) {
  constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();
  // Many facts are filtered out below, so more are read than asked for: limit 10 gives 160 wanted
  // and 256 read, limit 100 reads 1600. The comparison guards the multiplication, which would wrap
  // to a small number for a huge limit.
  const std::size_t wanted = limit > kMaxSize / 16 ? kMaxSize : limit * 16;
  const std::size_t read = std::max<std::size_t>(256, wanted);
  auto page = store.with_store([&](store::Kelno& s) {
    return store::grains_of_type_page(s, manifest::kHarnessNs, core::GrainType::Fact, std::nullopt, read);
  });
  if (!page) return std::unexpected(err_run(page.error()));

  std::vector<RunRef> out;
  for (const core::DeserializedGrain& g : page->grains) {
    if (out.size() >= limit) break;
    if (g.get_str("relation") != std::optional(manifest::kHarnessRelation)) continue;
    // A host's fact under a run's subject names no run; the namespace is
    // the one the run's current machinery link names.
    const auto record = store::machinery_record(g);
    if (!record || record->run_id.empty()) continue;
    const std::string& run_id = record->run_id;
    // Several facts can name the same run; this scan over the accepted ones keeps it in the result
    // once.
    bool seen = false;
    for (const RunRef& r : out) seen = seen || r.first == run_id;
    if (seen) continue;
    // A run that cannot be loaded is passed over without an error, so it does not spoil the choice
    // of the others.
    auto m = locked_run(store, [&](store::Kelno& s) { return manifest::load_run(s, run_id); });
    if (!m || m->run_ns.empty() || (ns_filter && m->run_ns != *ns_filter)) continue;
    if (m->manifest.plan_hash == plan_hash) out.emplace_back(run_id, m->run_ns);
  }
  return out;
}

}  // namespace kelno::run::shadow
