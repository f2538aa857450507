// The LangGraph / LangMem store-dump importer: one item per line, each a
// version-keyed fact on ("langgraph/<prefix>/<key>", "langgraph_item"),
// written a chunk per transaction. The prefix is the item's namespace path,
// a "/" inside one of its labels escaped (path_label).
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "store/edges/migrate/export_lines.hpp"
#include "store/edges/migrate/migrate_payload.hpp"

namespace kelno::store {
namespace {

using nlohmann::json;

// One label of an array namespace as it reads in the path. A label that
// holds "/" has it written "%2F" (and "%" written "%25"), so ["a/b", "c"]
// and ["a", "b/c"] stay two paths; every other label is written as it is.
std::string path_label(const std::string& label) {
  if (label.find('/') == std::string::npos) return label;
  std::string out;
  for (const char ch : label) {
    if (ch == '/') {
      out += "%2F";
    } else if (ch == '%') {
      out += "%25";
    } else {
      out += ch;
    }
  }
  return out;
}

// The item's namespace: "prefix", or the store's own item dump's
// "namespace" where an item has no "prefix". `path` is it as the subject
// and the import record name it: a string as it is, an array's string
// labels joined with "/"; `labels` is it as the export gave it (the string
// cut at "/", or the array's string labels).
struct ItemNamespace {
  std::string path;
  std::vector<std::string> labels;
};

ItemNamespace prefix_of(const json& item) {
  ItemNamespace out;
  auto it = item.find("prefix");
  if (it == item.end()) it = item.find("namespace");
  if (it == item.end()) return out;
  if (it->is_string()) {
    out.path = it->get<std::string>();
    for (std::size_t at = 0; !out.path.empty();) {
      const std::size_t slash = out.path.find('/', at);
      out.labels.push_back(out.path.substr(at, slash - at));
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
    return out;
  }
  if (it->is_array())
    for (const json& e : *it) {
      if (!e.is_string()) continue;
      if (!out.labels.empty()) out.path += '/';
      out.labels.push_back(e.get<std::string>());
      out.path += path_label(out.labels.back());
    }
  return out;
}

// The namespaces this import has met, by path. A path that two namespaces
// share (a label written with "%2F" next to one holding "/") is noted: the
// items of both land on the same subjects.
using SeenNamespaces = std::unordered_map<std::string, std::vector<std::string>>;

void note_shared_path(const ImportLine& line, SeenNamespaces& seen, const ItemNamespace& prefix) {
  auto [first, fresh] = seen.try_emplace(prefix.path, prefix.labels);
  if (fresh || first->second == prefix.labels) return;
  line.report.note("line " + std::to_string(line.number) + ": namespace " + core::write_sorted(json(prefix.labels)) +
                   " shares the path " + prefix.path + " with namespace " + core::write_sorted(json(first->second)));
}

// The memory text of an object value. A memory manager nests the memory
// one level down ({"kind": "Memory", "content": {"content": …}}), so an
// object "content" is looked into, a few levels at most.
std::optional<std::string> object_text(const json& value, int depth = 0) {
  for (const char* k : {"content", "text", "memory"})
    if (auto it = value.find(k); it != value.end() && it->is_string()) return it->get<std::string>();
  if (auto it = value.find("content"); depth < 4 && it != value.end() && it->is_object())
    return object_text(*it, depth + 1);
  return std::nullopt;
}

std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object())
    if (auto text = object_text(value)) return *text;
  return core::write_sorted(value);
}

// A store that keeps values as JSON text (a SQL store's row) dumps the
// value as that text: an object inside it holding a memory text is read as
// the value itself. Any other string stays the value as written.
std::optional<json> value_inside_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text[start] != '{') return std::nullopt;
  auto inner = core::parse_json(text, core::DuplicateKeys::KeepLast);
  if (!inner || !inner->is_object() || !object_text(*inner)) return std::nullopt;
  return std::move(*inner);
}

core::Result<void> import_item(const ImportLine& line, std::string_view ns, SeenNamespaces& seen) {
  const json& item = line.value;
  auto key = item.is_object() ? item.find("key") : item.end();
  if (!item.is_object() || key == item.end() || !key->is_string()) {
    line.skip("missing key");
    return {};
  }
  auto value = item.find("value");
  if (value == item.end()) {
    line.skip("missing value");
    return {};
  }
  auto unwrapped = value_inside_text(*value);
  const json& stored = unwrapped ? *unwrapped : *value;
  const ItemNamespace item_ns = prefix_of(item);
  note_shared_path(line, seen, item_ns);
  const std::string& prefix = item_ns.path;
  const std::string& k = key->get_ref<const std::string&>();
  const std::string subject = prefix.empty() ? "langgraph/" + k : "langgraph/" + prefix + "/" + k;
  auto f = std::make_unique<core::Fact>(import_fact(ns, subject, "langgraph_item", text_of(stored), "langgraph",
                                                    json{{"key", k}, {"prefix", prefix}},
                                                    time_or(item, "created_at", "updated_at"), std::nullopt, {}));
  if (!stored.is_string()) (*f->common().context)["value"] = stored;
  return line.adds.add(std::move(f));
}

}  // namespace

core::Result<MigrateReport> migrate_langgraph(Kelno& store, std::string_view ns, std::string_view text) {
  SeenNamespaces seen;
  return import_json_lines(store, text,
                           [ns, &seen](const ImportLine& line) { return import_item(line, ns, seen); });
}

}  // namespace kelno::store
