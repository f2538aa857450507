/*
 * Turns parsed JSON fields into a Workflow or a Fact, or into a validation error that names the
 * bad entry. The node list is read first and checked for repeats, since edges, bindings and
 * retries are then checked against it by exact ID. Those three are applied in that order to one
 * Workflow value, and the first failure ends the build, so a half-built workflow is not returned.
 */
#include <unordered_set>

#include "cal/builder/kind_builders.hpp"
#include "core/text/fill.hpp"

namespace kelno::cal {
namespace {

using core::fill;

std::unexpected<core::KelnoError> refuse(std::string message) {
  return std::unexpected(core::KelnoError::validation(std::move(message)));
}

bool is_known_node(const std::vector<std::string>& nodes, std::string_view id) {
  for (const auto& n : nodes)
    if (n == id) return true;
  return false;
}

// A count given as an unsigned integer literal; other values leave it unset.
core::Result<std::optional<std::uint32_t>> count_of(const nlohmann::json& v,
                                                    const std::string& what) {
  // The literal 3 gives 3, while -1, 2.5 and "3" are not unsigned numbers and give an unset count,
  // not an error.
  if (!v.is_number_unsigned()) return std::optional<std::uint32_t>{};
  KELNO_TRY(std::uint32_t n, u32_count(v.get<std::uint64_t>(), "workflow " + what));
  return std::optional<std::uint32_t>(n);
}

}  // namespace

core::Result<core::Workflow> build_workflow_from_json(const Fields& fields) {
  std::vector<std::string> nodes;
  if (const auto* v = find_key(fields, "nodes"); v != nullptr && v->is_array()) nodes = text_items(*v);
  {
    // The set holds views into the strings of nodes, so nodes must not change while it lives. The
    // enclosing block ends it before nodes is used further.
    std::unordered_set<std::string_view> seen;
    seen.reserve(nodes.size());
    for (const auto& id : nodes)
      if (!seen.insert(id).second)
        return refuse(fill("workflow nodes contain duplicate ID: '{}'", {id}));
  }
  // nodes is passed without a move because the ID checks below still read it. When it is empty, an
  // edge, binding or retry entry is refused.
  core::Workflow wf(nodes);

  if (const auto* edges = find_key(fields, "edges"); edges != nullptr && edges->is_array()) {
    for (std::size_t i = 0; i < edges->size(); ++i) {
      const auto& e = (*edges)[i];
      const std::string at = core::num_u(i);
      if (!e.is_object()) return refuse(fill("workflow edges[{}] must be an object", {at}));
      auto src = e.find("src");
      if (src == e.end() || !src->is_string())
        return refuse(fill("workflow edges[{}] requires string 'src'", {at}));
      auto dst = e.find("dst");
      if (dst == e.end() || !dst->is_string())
        return refuse(fill("workflow edges[{}] requires string 'dst'", {at}));
      const auto& s = src->get_ref<const std::string&>();
      const auto& d = dst->get_ref<const std::string&>();
      if (!is_known_node(nodes, s))
        return refuse(fill("workflow edges[{}].src '{}' does not reference a known node", {at, s}));
      if (!is_known_node(nodes, d))
        return refuse(fill("workflow edges[{}].dst '{}' does not reference a known node", {at, d}));
      core::WorkflowEdge edge{s, d, std::nullopt, std::nullopt};
      if (auto c = e.find("cond"); c != e.end() && c->is_string()) edge.cond = c->get<std::string>();
      if (auto m = e.find("max_cycles"); m != e.end()) {
        KELNO_TRY(edge.max_cycles, count_of(*m, "edges[" + at + "].max_cycles"));
      }
      wf.edges.push_back(std::move(edge));
    }
  }
  if (const auto* b = find_key(fields, "bindings"); b != nullptr && b->is_object()) {
    for (const auto& [node, target] : b->items()) {
      if (!is_known_node(nodes, node))
        return refuse(fill("workflow bindings key '{}' does not reference a known node", {node}));
      // The key is checked before the target, so an unknown node is refused even when its target
      // is not a string. A known node with such a target is skipped.
      if (target.is_string()) wf = std::move(wf).bind(node, target.get_ref<const std::string&>());
    }
  }
  if (const auto* r = find_key(fields, "retries"); r != nullptr && r->is_object()) {
    for (const auto& [node, count] : r->items()) {
      if (!is_known_node(nodes, node))
        return refuse(fill("workflow retries key '{}' does not reference a known node", {node}));
      KELNO_TRY(auto n, count_of(count, "retries '" + node + "' count"));
      // A count of 0 is still set, since n tests whether a count is present, not its value.
      if (n) wf = std::move(wf).retry(node, *n);
    }
  }
  return wf;
}

core::Result<core::Fact> build_fact_from_json(const Fields& fields) {
  // Read in this order, so when several texts fail, the error is for the first of them.
  KELNO_TRY(auto subject, require_text(fields, "subject", "fact"));
  KELNO_TRY(auto relation, require_text(fields, "relation", "fact"));
  KELNO_TRY(auto object, require_text(fields, "object", "fact"));
  return core::Fact(std::move(subject), std::move(relation), std::move(object));
}

}  // namespace kelno::cal
