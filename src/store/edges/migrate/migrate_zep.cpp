// The Zep / Graphiti graph-export importer: edges carrying a fact sentence
// become version-keyed facts on ("zep/<source node>", <edge name>); episodes
// become events. All edges are written before any episode, a chunk per
// transaction. Node names, where the export lists its nodes, are kept in an
// edge's import metadata beside the uuids its subject is made of.
#include <unordered_map>

#include "core/grain/event.hpp"
#include "core/text/trim.hpp"
#include "store/edges/migrate/migrate_payload.hpp"

namespace kelno::store {
namespace {

using nlohmann::json;

// A graph export's nodes by uuid, for the names its edges name by uuid only.
std::unordered_map<std::string, std::string> node_names(const json& payload) {
  std::unordered_map<std::string, std::string> out;
  if (!payload.is_object()) return out;
  auto nodes = payload.find("nodes");
  if (nodes == payload.end() || !nodes->is_array()) return out;
  for (const json& node : *nodes) {
    auto uuid = text_at(node, "uuid");
    auto name = text_at(node, "name");
    if (uuid && name) out.emplace(std::move(*uuid), std::move(*name));
  }
  return out;
}

void add_node_name(json& meta, const std::unordered_map<std::string, std::string>& names,
                   const std::optional<std::string>& uuid, const char* key) {
  if (!uuid) return;
  if (auto it = names.find(*uuid); it != names.end()) meta[key] = it->second;
}

}  // namespace

core::Result<MigrateReport> migrate_zep(Kelno& store, std::string_view ns, const json& payload) {
  std::vector<const json*> edges;
  std::vector<const json*> episodes;
  if (payload.is_array()) {
    for (const json& e : payload) (e.is_object() && e.contains("fact") ? edges : episodes).push_back(&e);
  } else if (payload.is_object()) {
    if (auto it = payload.find("edges"); it != payload.end() && it->is_array())
      for (const json& e : *it) edges.push_back(&e);
    if (auto it = payload.find("episodes"); it != payload.end() && it->is_array())
      for (const json& e : *it) episodes.push_back(&e);
  }
  if (edges.empty() && episodes.empty())
    return std::unexpected(core::KelnoError::validation("zep import: no edges or episodes found in payload"));

  const auto names = node_names(payload);
  MigrateReport report;
  DedupBatch adds(store, report);
  for (const json* edge : edges) {
    auto fact = edge->is_object() ? text_at(*edge, "fact") : std::nullopt;
    if (!fact || core::is_blank(*fact)) {
      report.skip("edge without fact text");
      continue;
    }
    auto id = text_at(*edge, "uuid");
    if (!id) id = text_at(*edge, "id");
    json meta{{"uuid", id.value_or("")}};
    const auto source_node = text_at(*edge, "source_node_uuid");
    const auto target_node = text_at(*edge, "target_node_uuid");
    if (target_node) meta["target_node_uuid"] = *target_node;
    add_node_name(meta, names, source_node, "source_node_name");
    add_node_name(meta, names, target_node, "target_node_name");
    auto name = text_at(*edge, "name");
    const std::string relation = name && !name->empty() ? *name : "zep_fact";
    auto f = std::make_unique<core::Fact>(import_fact(ns, "zep/" + source_node.value_or("graph"), relation, *fact,
                                                      "zep", std::move(meta), time_or(*edge, "created_at", "valid_at"),
                                                      std::nullopt, {}));
    f->common().valid_from = time_at(*edge, "valid_at");
    f->common().valid_to = time_or(*edge, "invalid_at", "expired_at");
    KELNO_TRY_VOID(adds.add(std::move(f)));
  }
  for (const json* episode : episodes) {
    std::optional<std::string> content;
    if (episode->is_object()) {
      content = text_at(*episode, "content");
      if (!content) content = text_at(*episode, "text");
    }
    if (!content || core::is_blank(*content)) {
      report.skip("episode without content");
      continue;
    }
    auto e = std::make_unique<core::Event>(import_event(ns, *content, time_at(*episode, "created_at")));
    // A thread's messages name their thread "thread_uuid".
    if (auto thread = first_text_at(*episode, {"thread_id", "session_id", "thread_uuid"})) e->session_id = "zep/" + *thread;
    if (auto role = text_at(*episode, "role")) e->role = core::parse_role(*role);
    auto id = text_at(*episode, "uuid");
    if (!id) id = text_at(*episode, "id");
    if (id) e->common().context = json{{"import", {{"id", *id}, {"source", "zep"}}}};
    KELNO_TRY_VOID(adds.add(std::move(e)));
  }
  KELNO_TRY_VOID(adds.flush());
  return report;
}

}  // namespace kelno::store
