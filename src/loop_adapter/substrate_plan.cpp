// Plan validation, plan rehearsal and the evaluation-set lookup of the
// store-backed substrate.
#include <limits>

#include "core/grain/workflow.hpp"
#include "loop_adapter/borrowed_substrate.hpp"
#include "loop_adapter/plan_rehearsal.hpp"
#include "run_core/plan_graph.hpp"

namespace kelno::loop_adapter {
namespace {

// A non-negative integer no greater than 2^32 - 1.
std::optional<std::uint32_t> small_count(const core::Json& v) {
  // Fractions are refused even when whole, such as 2.0. The bound is checked before the narrowing
  // cast, so 4294967296 is refused instead of becoming 0.
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(u);
  }
  const auto i = v.get<std::int64_t>();
  if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(i);
}

LoopResult<void> refuse(std::string message) { return std::unexpected(werr(std::move(message))); }

}  // namespace

// Rebuilds the JSON as a Workflow and stops at the first malformed piece, whose message is
// returned. Only 'nodes' is required; 'edges', 'bindings' and 'retries' may be missing, but a null
// in their place is refused because it has the wrong type.
LoopResult<void> BorrowedSubstrate::validate_plan(const core::Json& plan) const {
  if (!plan.is_object()) return refuse("a workflow body must be a JSON object");
  auto nodes = plan.find("nodes");
  if (nodes == plan.end() || !nodes->is_array()) return refuse("a workflow needs a 'nodes' array");
  std::vector<std::string> ids;
  for (const auto& n : *nodes) {
    if (!n.is_string()) return refuse("every workflow node must be a string");
    ids.push_back(n.get<std::string>());
  }
  core::Workflow workflow(std::move(ids));

  if (auto edges = plan.find("edges"); edges != plan.end()) {
    if (!edges->is_array()) return refuse("workflow 'edges' must be an array");
    for (const auto& e : *edges) {
      // The order matters: indexing a const JSON object by a key it lacks is undefined, so
      // contains comes before the lookups.
      if (!e.is_object() || e.empty() || !e.contains("src") || !e.contains("dst") || !e["src"].is_string() ||
          !e["dst"].is_string()) {
        return refuse("every workflow edge needs a 'src' and a 'dst'");
      }
      core::WorkflowEdge edge{e["src"].get<std::string>(), e["dst"].get<std::string>(), std::nullopt, std::nullopt};
      // Inside an edge, a null 'cond' or 'max_cycles' counts as absent, unlike a null at the top
      // level of the plan.
      if (auto c = e.find("cond"); c != e.end() && !c->is_null()) {
        if (!c->is_string()) return refuse("an edge 'cond' must be a string");
        edge.cond = c->get<std::string>();
      }
      if (auto m = e.find("max_cycles"); m != e.end() && !m->is_null()) {
        auto n = small_count(*m);
        if (!n) return refuse("an edge 'max_cycles' must be a small integer");
        edge.max_cycles = *n;
      }
      workflow.edges.push_back(std::move(edge));
    }
  }
  if (auto bindings = plan.find("bindings"); bindings != plan.end()) {
    if (!bindings->is_object()) return refuse("workflow 'bindings' must be an object");
    for (auto it = bindings->begin(); it != bindings->end(); ++it) {
      if (!it->is_string()) return refuse("a workflow binding must be a tool hash string");
      workflow.bindings[it.key()] = it->get<std::string>();
    }
  }
  if (auto retries = plan.find("retries"); retries != plan.end()) {
    if (!retries->is_object()) return refuse("workflow 'retries' must be an object");
    for (auto it = retries->begin(); it != retries->end(); ++it) {
      auto n = small_count(*it);
      if (!n) return refuse("a workflow retry count must be a small integer");
      workflow.retries[it.key()] = *n;
    }
  }
  // The graph is built just for its verdict and then dropped. Nothing above compares edges,
  // bindings or retries with the node list, so such rules rest with this call.
  if (auto graph = run_core::PlanGraph::build(workflow); !graph) {
    return refuse("proposed plan is not runnable: " + graph.error().to_string());
  }
  return {};
}

LoopResult<std::optional<std::string>> BorrowedSubstrate::tool_evalset(std::string_view tool_name) const {
  loop::GrainQuery query;
  query.skip_derived_sources = true;
  // No namespace is given, so grains_of_type leaves out the loop's own and the "agent:"
  // namespaces. Tools that another tool grain names in its derived_from are skipped too, so a
  // replaced definition does not supply the pin.
  auto tools = grains_of_type("tool", std::nullopt, query);
  if (!tools) return std::unexpected(tools.error());
  for (const GrainRecord& tool : *tools) {
    // A missing field compares unequal to the wanted text, so a tool without a kind or a name is
    // passed over.
    if (tool.str_field("kind") != std::optional<std::string_view>("definition")) continue;
    if (tool.tool_name() != std::optional<std::string_view>(tool_name)) continue;
    auto pin = tool.str_field("evalset_hash");
    // A blank pin counts as none and the search goes on, so the first definition with a usable pin
    // wins. When there is no such definition the result is empty, not an error.
    if (!pin || pin->find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    return std::optional<std::string>(std::string(*pin));
  }
  return std::optional<std::string>();
}

LoopResult<std::optional<core::Json>> BorrowedSubstrate::plan_replay(std::string_view incumbent_plan,
                                                                     const core::Json& candidate) const {
  // Just the outer shape is checked here; the incumbent address is handed on as given.
  if (!candidate.is_object()) return std::unexpected(werr("a candidate plan must be a JSON object"));
  return rehearse_plan(facade_, incumbent_plan, candidate);
}

}  // namespace kelno::loop_adapter
