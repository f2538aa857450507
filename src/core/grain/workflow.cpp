/*
 * Builds workflow plans, writes them to record fields and reads them from decoded grains. bind and
 * retry fill the per-node maps, write_fields turns lists and maps into message values, and
 * to_workflow collects the parts whose types fit. Nothing here checks that edges, bindings or
 * retries name an existing node. step_action_node stands apart: it cuts the node id out of a
 * relation text.
 */
#include "core/grain/workflow.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

Workflow::Workflow(std::vector<std::string> nodes) : nodes(std::move(nodes)) {}

// Works on an expiring workflow and moves it into the result, so calls can be chained on a
// temporary. A named workflow must be passed with std::move and not be relied on afterwards.
Workflow Workflow::bind(std::string_view node, std::string_view target) && {
  bindings.insert_or_assign(std::string(node), std::string(target));
  return std::move(*this);
}

Workflow Workflow::retry(std::string_view node, std::uint32_t count) && {
  retries.insert_or_assign(std::string(node), count);
  return std::move(*this);
}

Result<void> Workflow::write_fields(GrainBody& body) const {
  body.put_text_list("nodes", nodes);  // always, also when empty
  if (!edges.empty()) {
    MsgArray list;
    list.reserve(edges.size());
    for (const WorkflowEdge& e : edges) {
      // src and dst are written even when empty; the optional parts add an entry only when
      // present. The list keeps the order of edges.
      std::vector<std::pair<std::string, MsgValue>> entries;
      entries.emplace_back("src", body.text(e.src));
      entries.emplace_back("dst", body.text(e.dst));
      if (e.cond) entries.emplace_back("cond", body.text(*e.cond));
      if (e.max_cycles) entries.emplace_back("mxc", MsgValue::uint(*e.max_cycles));
      list.push_back(GrainBody::record(std::move(entries)));
    }
    body.put("edges", MsgValue::array(std::move(list)));
  }
  if (!bindings.empty()) {
    std::vector<std::pair<std::string, MsgValue>> entries;
    for (const auto& [node, target] : bindings) entries.emplace_back(node, body.text(target));
    body.put("bindings", body.data_keyed_map(std::move(entries)));
  }
  if (!retries.empty()) {
    std::vector<std::pair<std::string, MsgValue>> entries;
    // A count of 0 is written too, so an explicit zero stays distinct from a node with no entry.
    for (const auto& [node, count] : retries) entries.emplace_back(node, MsgValue::uint(count));
    body.put("retries", body.data_keyed_map(std::move(entries)));
  }
  return {};
}

std::optional<std::string_view> step_action_node(std::string_view relation) {
  constexpr std::string_view kPrefix = "mg:step_action:";
  // The size test uses <=, so the bare prefix gives no value instead of an empty id.
  // "mg:step_action:build" gives "build", a view into the argument that is valid only as long as
  // its text.
  if (relation.size() <= kPrefix.size() || !relation.starts_with(kPrefix)) return std::nullopt;
  return relation.substr(kPrefix.size());
}

}  // namespace kelno::core

namespace kelno::core {

Result<Workflow> to_workflow(const DeserializedGrain& g) {
  if (g.grain_type != GrainType::Workflow)
    return std::unexpected(KelnoError::validation("not a Workflow grain"));
  std::vector<std::string> nodes;
  if (const auto* n = g.find("nodes"); n != nullptr && n->is_array())
    for (const auto& e : *n)
      if (e.is_string()) nodes.push_back(e.get<std::string>());
  Workflow wf(std::move(nodes));
  // Stored counts were written from 32-bit values; the low 32 bits of a
  // foreign larger number are what the record format defines as its read.
  auto count = [](const nlohmann::json& v) -> std::optional<std::uint32_t> {
    // Negative numbers, fractions and non-numbers give no value. For larger ones the mask keeps
    // the low half: 4294967299 is 2^32 + 3 and reads as 3.
    if (!v.is_number_unsigned()) return std::nullopt;
    return static_cast<std::uint32_t>(v.get<std::uint64_t>() & 0xFFFFFFFFull);
  };
  if (const auto* edges = g.find("edges"); edges != nullptr && edges->is_array()) {
    for (const auto& e : *edges) {
      if (!e.is_object()) continue;
      auto src = e.find("src");
      auto dst = e.find("dst");
      // An edge without two text ends is dropped whole, while an ill-typed cond costs only the
      // condition and the edge stays.
      if (src == e.end() || dst == e.end() || !src->is_string() || !dst->is_string()) continue;
      WorkflowEdge edge{src->get<std::string>(), dst->get<std::string>(), std::nullopt, std::nullopt};
      if (auto c = e.find("cond"); c != e.end() && c->is_string()) edge.cond = c->get<std::string>();
      if (auto m = e.find("max_cycles"); m != e.end()) edge.max_cycles = count(*m);
      wf.edges.push_back(std::move(edge));
    }
  }
  if (const auto* b = g.find("bindings"); b != nullptr && b->is_object())
    for (auto it = b->begin(); it != b->end(); ++it)
      if (it->is_string()) wf.bindings.insert_or_assign(it.key(), it->get<std::string>());
  if (const auto* r = g.find("retries"); r != nullptr && r->is_object())
    for (auto it = r->begin(); it != r->end(); ++it)
      if (auto n = count(*it)) wf.retries.insert_or_assign(it.key(), *n);
  g.fill_common_scalars(wf.common());
  return wf;
}

}  // namespace kelno::core
