/*
 * Decides how each node of a plan is executed and fixes the choices, with the run's settings and
 * reducers, in a RunManifest. resolve fetches the plan's fields and resolve_with_fields does the
 * work, trying for each node a declared read, then a binding, then a definition by name, then a
 * model-driven node; the first failure ends it without a manifest. The with_ functions take a
 * manifest by value and hand it back with more filled in, so they can be chained once the pins
 * exist. The executor names written into the pins here are the strings that executors() later
 * branches on.
 */
#include "run/manifest/resolve.hpp"

#include <set>

#include "core/json/debug_quote.hpp"
#include "run/memread/declared_reads.hpp"
#include "run/memread/pin_queries.hpp"
#include "run/reducers.hpp"
#include "run/manifest/persist.hpp"
#include "run/manifest/tool_pin.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::run::manifest {
namespace {

using core::Json;
using run_core::RunError;

// Initialises by position: four given values, then seven empty ones. A member added to PinnedTool
// or moved within it has to be matched here.
PinnedTool bare_pin(std::string node, std::string hash, std::string name, std::string executor) {
  return PinnedTool{std::move(node), std::move(hash), std::move(name), std::move(executor), {}, {}, {}, {}, {}, {},
                    {}};
}

// Text for the error message below: names x and y come out as ["x", "y"].
std::string builtin_list() {
  std::string out = "[";
  bool first = true;
  for (std::string_view name : kBuiltinReducers) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + std::string(name) + "\"";
  }
  return out + "]";
}

// Missing fields, no `reducers` entry, or one that is not an object give an empty map and no
// error. Inside an object the rule is strict: the first value that is not the name of a builtin
// refuses the plan.
run_core::RunResult<std::map<std::string, std::string>> validated_reducers(const std::optional<PlanFields>& fields) {
  std::map<std::string, std::string> out;
  if (!fields) return out;
  auto it = fields->find("reducers");
  if (it == fields->end() || !it->second.is_object()) return out;
  for (auto m = it->second.begin(); m != it->second.end(); ++m) {
    if (!m->is_string())
      return std::unexpected(RunError::invalid_workflow("reducer for state key '" + m.key() + "' is not a string"));
    const std::string name = m->get<std::string>();
    if (!is_builtin(name))
      return std::unexpected(RunError::invalid_workflow("unknown reducer '" + name + "' for state key '" + m.key() +
                                                        "' (builtins: " + builtin_list() + ")"));
    out.emplace(m.key(), name);
  }
  return out;
}

run_core::RunResult<PinnedTool> pin_bound(store::Kelno& store, const std::string& node, const std::string& binding) {
  auto hash = core::Hash::from_hex(binding);
  if (!hash)
    return std::unexpected(RunError::unresolved_reference("binding for node '" + node + "' is not a content address"));
  auto grain = store::get_stored(store, *hash);
  if (!grain)
    return std::unexpected(
        RunError::unresolved_reference("binding for node '" + node + "': " + grain.error().to_string()));
  // A bound Workflow becomes a nested run: the pin holds the child plan's address and takes the
  // node's own name as its tool name. Grains of other types are left to pin_from_definition to
  // accept or refuse.
  if (grain->grain_type == core::GrainType::Workflow) return bare_pin(node, hash->to_hex(), node, "subgraph");
  return pin_from_definition(node, *hash, *grain);
}

}  // namespace

run_core::RunResult<RunManifest> resolve(store::Kelno& store, ResolveArgs args) {
  auto grain = store::get_stored(store, args.plan_hash);
  if (!grain) return std::unexpected(RunError::unresolved_reference("workflow: " + grain.error().to_string()));
  PlanFields fields;
  for (const auto& [name, value] : grain->fields) fields.emplace(name, value);
  // `fields` is converted to a temporary optional that lives until the call returns, so pointers
  // taken into it there stay valid.
  return resolve_with_fields(store, std::move(args), fields);
}

run_core::RunResult<RunManifest> resolve_with_fields(store::Kelno& store, ResolveArgs args,
                                                     const std::optional<PlanFields>& fields) {
  // The caller has to set `args.plan`, which is null by default. Its bindings must run parallel to
  // its nodes, as both are indexed by the same n.
  const run_core::PlanGraph& plan = *args.plan;
  std::optional<std::string> plan_ns;
  const Json* reads_field = nullptr;
  if (fields) {
    // The plan's namespace never resolves a node; it only serves the refusal further down. A value
    // that is not a string counts as none.
    if (auto it = fields->find("namespace"); it != fields->end() && it->second.is_string())
      plan_ns = it->second.get<std::string>();
    if (auto it = fields->find("reads"); it != fields->end()) reads_field = &it->second;
  }
  KELNO_TRY(memread::Reads reads, memread::parse_reads(reads_field, plan, args.run_ns));
  KELNO_TRY_VOID(memread::pin_queries(reads, store));

  RunManifest m;
  m.run_id = args.run_id;
  m.plan_hash = args.plan_hash.to_hex();
  m.principal = args.principal;
  m.budgets = args.budgets;
  m.ask_ttl_sec = args.ask_ttl_sec;
  m.redaction = "none";
  m.input = std::move(args.input);
  // Collects the names that need a lookup, so that one query answers for all of them. It must be
  // filled before the loop below, which erases reads as it uses them.
  std::set<std::string, std::less<>> unbound;
  for (std::size_t n = 0; n < plan.nodes.size(); ++n)
    if (!reads.contains(plan.nodes[n]) && !plan.bindings[n]) unbound.insert(plan.nodes[n]);
  auto definitions = find_definitions_by_name(store, args.run_ns, unbound);
  // Asked only when some node stays unresolved in the run's namespace.
  std::optional<std::map<std::string, std::pair<core::Hash, core::DeserializedGrain>, std::less<>>> plan_ns_definitions;
  // Each pass adds exactly one pin or returns an error, so pin n belongs to node n.
  for (std::size_t n = 0; n < plan.nodes.size(); ++n) {
    const std::string& node = plan.nodes[n];
    // A declared read wins over a binding on the same node.
    if (auto read = reads.find(node); read != reads.end()) {
      // The op is taken for the name before the next line moves the read away: op x gives "mg:x",
      // and a read without an op gives "mg:".
      PinnedTool pin = bare_pin(node, "", "mg:" + read->second.value("op", ""), "memory");
      pin.read = std::move(read->second);
      reads.erase(read);
      m.pinned.push_back(std::move(pin));
      continue;
    }
    if (plan.bindings[n]) {
      KELNO_TRY(PinnedTool pin, pin_bound(store, node, *plan.bindings[n]));
      m.pinned.push_back(std::move(pin));
      continue;
    }
    if (auto def = definitions.find(node); def != definitions.end()) {
      KELNO_TRY(PinnedTool pin, pin_from_definition(node, def->second.first, def->second.second));
      m.pinned.push_back(std::move(pin));
      continue;
    }
    // Asks for the whole unbound set, not just this node, so that one answer serves the later
    // nodes too.
    if (plan_ns && *plan_ns != args.run_ns && !plan_ns_definitions)
      plan_ns_definitions = find_definitions_by_name(store, *plan_ns, unbound);
    // Comes before the test for abstract nodes: even with a model attached, a node whose
    // definition exists in the plan's namespace is refused, not silently handed to the model. The
    // pointer access is valid because the step above has filled the optional under the same two
    // conditions.
    if (plan_ns && *plan_ns != args.run_ns && plan_ns_definitions->contains(node))
      return std::unexpected(RunError::unresolved_reference(
          "node '" + node + "' has no binding, and namespace '" + args.run_ns +
          "' — where this run reads and journals — holds no Tool Definition named '" + node +
          "'. The plan grain itself lives in namespace '" + *plan_ns + "', which does. Start the run there (a handle opened with `ns=\"" +
          *plan_ns + "\"`), or bind the node to a Definition by hash so it resolves from any namespace"));
    if (!args.allow_abstract) return std::unexpected(RunError::abstract_without_llm(node));
    m.pinned.push_back(bare_pin(node, "", node, "abstract"));
  }
  // Checked last, so a plan with both an unresolved node and an unknown reducer reports the node.
  KELNO_TRY(m.reducers, validated_reducers(fields));
  return m;
}

run_core::RunResult<void> resolve_input(RunManifest& m, store::Kelno& store) {
  // Without a reference the input is already in the manifest and stays untouched.
  if (!m.input_ref) return {};
  auto hash = core::Hash::from_hex(*m.input_ref);
  if (!hash)
    return std::unexpected(
        RunError::manifest_mismatch("input_ref " + core::quote_debug(*m.input_ref) + " is not a content address"));
  auto grain = store::get_stored(store, *hash);
  if (!grain)
    return std::unexpected(RunError::unresolved_reference(
        "run '" + m.run_id + "' stores its input as grain " + *m.input_ref +
        ", which is no longer readable — the input a run replays from cannot be reconstructed, so verify and resume "
        "refuse rather than replay against a different run"));
  const Json* context = stored_context(*grain);
  m.input = context ? *context : Json(nullptr);
  return {};
}

RunManifest with_engine_pin(RunManifest m) {
  // Stamps the running engine, so this belongs on a new manifest; on a loaded one it would replace
  // the engine the run was pinned to.
  m.engine = current_engine();
  return m;
}

RunManifest with_attribution(RunManifest m, const Attribution& a) {
  // The three values are overwritten even when the attribution leaves them empty, which clears
  // what the manifest had.
  m.initiator = a.initiator;
  m.harness_ns = a.harness_ns;
  m.allow_confirmation_asks = a.allow_confirmation_asks;
  return m;
}

run_core::RunResult<RunManifest> with_decider_pin(RunManifest m, std::optional<DeciderPin> pin) {
  // The pins are searched only when no decider is given, so this must follow resolution. A decider
  // that is given is recorded even if no node needs it.
  if (!pin)
    for (const PinnedTool& p : m.pinned)
      if (p.executor == "decide") return std::unexpected(RunError::no_decision_backend(p.node));
  m.decider = std::move(pin);
  return m;
}

std::vector<run_core::NodeExecutor> executors(const RunManifest& m) {
  using run_core::NodeExecutor;
  // Filled in a pass of its own, so that an abstract node is also offered host tools pinned after
  // it.
  std::vector<run_core::OfferedTool> offered;
  std::set<std::string> seen;
  // The name is marked as seen only for host pins, so a client tool of the same name does not hide
  // a host one. Of two host pins named x with hashes h1 and h2, only h1 is offered.
  for (const PinnedTool& p : m.pinned)
    if (p.executor == "host" && seen.insert(p.tool_name).second) offered.push_back({p.tool_name, p.tool_hash});
  std::vector<NodeExecutor> out;
  out.reserve(m.pinned.size());
  for (const PinnedTool& p : m.pinned) {
    // A name without a branch falls through to Host, so a new executor kind needs its own branch
    // here. The client flag is false only for "confirmation"; a pin with no ask kind gets true.
    if (p.executor == "subgraph")
      out.push_back(NodeExecutor::Subgraph{p.tool_hash});
    else if (p.executor == "abstract")
      out.push_back(NodeExecutor::Abstract{offered});
    else if (p.executor == "client")
      out.push_back(NodeExecutor::Client{p.tool_hash, p.tool_name, p.ask_kind != "confirmation"});
    else if (p.executor == "memory")
      out.push_back(NodeExecutor::memory_read(p.read.value_or(Json())));
    else if (p.executor == "decide")
      out.push_back(NodeExecutor::Decide{p.tool_hash, p.tool_name});
    else
      out.push_back(NodeExecutor::Host{p.tool_hash, p.tool_name});
  }
  return out;
}

// Compares the pins themselves and not their descriptions, which shorten the profile.
bool llm_matches(const LlmPin& a, const LlmPin& b) { return a == b; }

std::string llm_describe(const LlmPin& p) {
  std::string out = p.provider + ":" + p.model;
  if (p.region) out += " region=" + *p.region;
  if (p.tag) out += " tag=" + *p.tag;
  // A shorter profile is shown whole. Two profiles with the same first 12 characters look alike in
  // this text though llm_matches can tell them apart.
  if (p.profile) out += " profile=" + p.profile->substr(0, 12);
  return out;
}

}  // namespace kelno::run::manifest
