#include "core/grain/workflow.hpp"

#include "core/record/grain_body.hpp"

namespace kelno::core {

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
    for (const auto& [node, count] : retries) entries.emplace_back(node, MsgValue::uint(count));
    body.put("retries", body.data_keyed_map(std::move(entries)));
  }
  return {};
}

std::optional<std::string_view> step_action_node(std::string_view relation) {
  constexpr std::string_view kPrefix = "mg:step_action:";
  if (relation.size() <= kPrefix.size() || !relation.starts_with(kPrefix)) return std::nullopt;
  return relation.substr(kPrefix.size());
}

}  // namespace kelno::core
