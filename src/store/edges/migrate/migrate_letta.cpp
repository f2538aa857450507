// The Letta importers. Core-memory blocks become memory-tool files
// ("/memories/letta/<agent>/<label>", "memory_file"), written only where the
// path has no version yet; user and assistant messages become events in the
// session "letta/<agent>". Archival passages, one a line, become events.
#include "core/grain/event.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "store/edges/migrate/export_lines.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/edges/pair_versions.hpp"
#include "store/write/add_batch.hpp"

namespace kelno::store {
namespace {

using nlohmann::json;

const json* array_at(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? &*it : nullptr;
}

std::optional<std::string> message_text(const json& m) {
  if (auto it = m.find("content"); it != m.end()) {
    if (it->is_string()) return it->get<std::string>();
    if (it->is_array()) {
      std::string out;
      bool any = false;
      for (const json& part : *it) {
        auto t = text_at(part, "text");
        if (!t) continue;
        if (any) out += '\n';
        out += *t;
        any = true;
      }
      return out;
    }
  }
  return text_at(m, "text");
}

core::Result<void> import_agent(Kelno& store, std::string_view ns, const json& agent, MigrateReport& report) {
  const std::string name = first_text_at(agent, {"name", "id"}).value_or("agent");
  const json* blocks = array_at(agent, "core_memory");
  if (blocks == nullptr) blocks = array_at(agent, "blocks");
  if (blocks == nullptr)
    if (auto it = agent.find("memory"); it != agent.end()) blocks = array_at(*it, "blocks");
  const auto created = time_at(agent, "created_at");
  if (blocks != nullptr) {
    for (const json& block : *blocks) {
      auto label = first_text_at(block, {"label", "name"});
      auto text = first_text_at(block, {"value", "content"});
      if (!label || !text) {
        ++report.skipped;
        continue;
      }
      const std::string path = "/memories/letta/" + name + "/" + *label;
      KELNO_TRY(auto chain, version_chain(store, ns, path, "memory_file"));
      if (!chain.empty()) {
        ++report.skipped;
        continue;
      }
      core::Fact f = import_fact(ns, path, "memory_file", *text, "letta", json{{"agent", name}, {"block", *label}},
                                 created, std::nullopt, {});
      KELNO_TRY_VOID(add(store, f));
      ++report.added;
    }
  }
  if (const json* messages = array_at(agent, "messages")) {
    for (const json& m : *messages) {
      auto role = text_at(m, "role");
      if (!role || (*role != "user" && *role != "assistant")) continue;
      auto text = message_text(m);
      if (!text || core::is_blank(*text)) continue;
      core::Event e(*text);
      e.common().namespace_ = std::string(ns);
      e.common().source_type = "import";
      e.common().created_at = time_at(m, "created_at");
      e.session_id = "letta/" + name;
      e.role = core::parse_role(*role);
      KELNO_TRY_VOID(add_dedup(store, e, report));
    }
  }
  return {};
}

}  // namespace

core::Result<MigrateReport> migrate_letta(Kelno& store, std::string_view ns, const json& payload) {
  MigrateReport report;
  if (const json* agents = array_at(payload, "agents")) {
    for (const json& agent : *agents)
      if (agent.is_object()) KELNO_TRY_VOID(import_agent(store, ns, agent, report));
  } else if (payload.is_object()) {
    KELNO_TRY_VOID(import_agent(store, ns, payload, report));
  }
  return report;
}

core::Result<MigrateReport> migrate_letta_archival(Kelno& store, std::string_view ns, std::string_view text) {
  MigrateReport report;
  for (const auto& [number, line] : export_lines(text)) {
    const std::string at = "line " + std::to_string(number) + ": ";
    auto passage = core::parse_json(line, core::DuplicateKeys::KeepLast);
    if (!passage) {
      ++report.skipped;
      report.note(at + "not valid JSON");
      continue;
    }
    auto body = first_text_at(*passage, {"text", "content", "memory"});
    if (!body) {
      ++report.skipped;
      report.note(at + "no passage text");
      continue;
    }
    core::Event e(*body);
    e.common().namespace_ = std::string(ns);
    e.common().source_type = "import";
    e.common().created_at = time_at(*passage, "created_at");
    if (const json* tags = array_at(*passage, "tags"))
      for (const json& t : *tags)
        if (t.is_string()) e.common().structural_tags.push_back(t.get<std::string>());
    if (auto id = text_at(*passage, "id")) e.common().context = json{{"import", {{"id", *id}, {"source", "letta"}}}};
    KELNO_TRY_VOID(add_dedup(store, e, report));
  }
  return report;
}

}  // namespace kelno::store
