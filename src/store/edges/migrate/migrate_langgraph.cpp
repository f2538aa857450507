// The LangGraph / LangMem store-dump importer: one item per line, each a
// version-keyed fact on ("langgraph/<prefix>/<key>", "langgraph_item").
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "store/edges/migrate/export_lines.hpp"
#include "store/edges/migrate/migrate_payload.hpp"

namespace kelno::store {
namespace {

using nlohmann::json;

std::string prefix_of(const json& item) {
  auto it = item.find("prefix");
  if (it == item.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  std::string out;
  if (it->is_array())
    for (const json& e : *it) {
      if (!e.is_string()) continue;
      if (!out.empty()) out += '/';
      out += e.get<std::string>();
    }
  return out;
}

std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object())
    for (const char* k : {"content", "text", "memory"})
      if (auto it = value.find(k); it != value.end() && it->is_string()) return it->get<std::string>();
  return core::write_sorted(value);
}

}  // namespace

core::Result<MigrateReport> migrate_langgraph(Kelno& store, std::string_view ns, std::string_view text) {
  MigrateReport report;
  for (const auto& [number, line] : export_lines(text)) {
    const std::string at = "line " + std::to_string(number) + ": ";
    auto item = core::parse_json(line, core::DuplicateKeys::KeepLast);
    if (!item) {
      ++report.skipped;
      report.note(at + "not valid JSON");
      continue;
    }
    auto key = item->is_object() ? item->find("key") : item->end();
    if (!item->is_object() || key == item->end() || !key->is_string()) {
      ++report.skipped;
      report.note(at + "missing key");
      continue;
    }
    auto value = item->find("value");
    if (value == item->end()) {
      ++report.skipped;
      report.note(at + "missing value");
      continue;
    }
    const std::string prefix = prefix_of(*item);
    const std::string& k = key->get_ref<const std::string&>();
    const std::string subject = prefix.empty() ? "langgraph/" + k : "langgraph/" + prefix + "/" + k;
    std::optional<std::int64_t> created;
    if (auto t = item->find("created_at"); t != item->end()) created = import_time(*t);
    if (!created)
      if (auto t = item->find("updated_at"); t != item->end()) created = import_time(*t);
    core::Fact f = import_fact(ns, subject, "langgraph_item", text_of(*value), "langgraph",
                               json{{"key", k}, {"prefix", prefix}}, created, std::nullopt, {});
    if (!value->is_string()) (*f.common().context)["value"] = *value;
    KELNO_TRY_VOID(add_dedup(store, f, report));
  }
  return report;
}

}  // namespace kelno::store
