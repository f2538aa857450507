// The mem0 importer: every mem0 memory becomes a chain of version-keyed
// facts on ("mem0/<id>", "mem0_memory"). The history export is replayed in
// time order first (ADD/UPDATE write a version, DELETE forgets them all);
// then the memories export fills in the memories the history did not cover.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "core/text/trim.hpp"
#include "store/write/forget_grain.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/edges/pair_versions.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"

namespace kelno::store {
namespace {

using nlohmann::json;

constexpr std::string_view kRelation = "mem0_memory";
constexpr std::string_view kSource = "mem0";

const json* first_array(const json& v, std::initializer_list<const char*> keys) {
  if (v.is_array()) return &v;
  if (!v.is_object()) return nullptr;
  for (const char* k : keys)
    if (auto it = v.find(k); it != v.end() && it->is_array()) return &*it;
  return nullptr;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string subject_of(const std::string& id) { return "mem0/" + id; }

// The time of a history entry: created_at when present, else updated_at,
// without falling back from an unusable present value.
std::optional<std::int64_t> entry_time(const json& e) {
  if (!e.is_object()) return std::nullopt;
  if (auto it = e.find("created_at"); it != e.end()) return import_time(*it);
  if (auto it = e.find("updated_at"); it != e.end()) return import_time(*it);
  return std::nullopt;
}

struct Mem0Entry {
  const json* value;
  std::string id;
  std::string event;
  std::optional<std::string> text;
};

core::Fact history_version(std::string_view ns, const Mem0Entry& e) {
  return import_fact(ns, subject_of(e.id), kRelation, *e.text, kSource, json{{"id", e.id}, {"event", e.event}},
                     entry_time(*e.value), std::nullopt, {});
}

bool writable_text(const Mem0Entry& e) {
  return (e.event == "ADD" || e.event == "UPDATE") && e.text && !core::is_blank(*e.text);
}

core::Result<std::unordered_set<core::Hash>> ever_added(Kelno& store) {
  KELNO_TRY(auto rows, store.db().query("SELECT hash FROM oplog WHERE op = 1", {}));
  std::unordered_set<core::Hash> out;
  for (const Row& row : rows)
    if (auto b = row.blob(0))
      if (auto h = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*b))) out.insert(*h);
  return out;
}

core::Result<void> replay_history(Kelno& store, std::string_view ns, const json& history, MigrateReport& report,
                                  std::set<std::string>& handled) {
  std::vector<Mem0Entry> entries;
  if (const json* list = first_array(history, {"results", "history", "memories"})) {
    std::vector<std::pair<std::int64_t, const json*>> ordered;
    for (const json& e : *list) ordered.emplace_back(entry_time(e).value_or(0), &e);
    std::ranges::stable_sort(ordered, {}, &std::pair<std::int64_t, const json*>::first);
    for (const auto& [_, e] : ordered) {
      auto id = first_text_at(*e, {"memory_id"});
      if (!id) id = first_text_at(*e, {"id"});
      if (!id) {
        ++report.skipped;
        report.note("history event without memory_id");
        continue;
      }
      auto event = first_text_at(*e, {"event"});
      if (!event) event = first_text_at(*e, {"action"});
      entries.push_back({e, *id, event ? upper(*event) : std::string(), first_text_at(*e, {"new_memory", "new_value", "memory"})});
    }
  }
  // Groups in order of first appearance.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Mem0Entry*>> groups;
  for (const Mem0Entry& e : entries) {
    auto [it, fresh] = groups.try_emplace(e.id);
    if (fresh) order.push_back(e.id);
    it->second.push_back(&e);
  }
  if (order.empty()) return {};
  KELNO_TRY(auto added_before, ever_added(store));

  for (const std::string& id : order) {
    const auto& group = groups[id];
    const std::string subject = subject_of(id);
    bool already = false;
    for (const Mem0Entry* e : group) {
      if (!writable_text(*e)) continue;
      auto record = history_version(ns, *e).serialize_dyn();
      if (record && added_before.contains(record->hash)) already = true;
      break;
    }
    if (!already) {
      KELNO_TRY(auto chain, version_chain(store, ns, subject, kRelation));
      already = !chain.empty();
    }
    if (already) {
      report.skipped += group.size();
      report.note("mem0 " + id + ": already imported \u2014 skipped");
      handled.insert(id);
      continue;
    }
    std::optional<core::Hash> current;
    for (const Mem0Entry* e : group) {
      if (e->event.empty() || e->event == "NOOP") continue;
      if (e->event == "ADD" || e->event == "UPDATE") {
        if (!writable_text(*e)) {
          ++report.skipped;
          report.note(e->event + " event for " + id + " without new text");
          continue;
        }
        core::Fact version = history_version(ns, *e);
        if (current) {
          KELNO_TRY(current, supersede(store, *current, version));
          ++report.superseded;
        } else {
          KELNO_TRY(current, add(store, version));
          ++report.added;
        }
      } else if (e->event == "DELETE") {
        KELNO_TRY(auto chain, version_chain(store, ns, subject, kRelation));
        for (const core::Hash& h : chain) {
          KELNO_TRY_VOID(forget(store, h));
          ++report.forgotten;
        }
        current.reset();
      } else {
        ++report.skipped;
        report.note("unknown mem0 history event '" + e->event + "' for " + id);
      }
    }
    handled.insert(id);
  }
  return {};
}

core::Result<void> import_memories(Kelno& store, std::string_view ns, const json& memories, MigrateReport& report,
                                   std::set<std::string>& handled) {
  const json* list = first_array(memories, {"results", "memories"});
  if (list == nullptr) return {};
  for (const json& item : *list) {
    auto text = first_text_at(item, {"memory", "content", "text"});
    if (!text) {
      ++report.skipped;
      report.note("export item without memory text");
      continue;
    }
    auto id = first_text_at(item, {"id"});
    if (!id) {
      const auto digest = core::sha256(*text);
      id = core::lower_hex(std::span<const std::uint8_t>(digest.data(), 6));
    }
    if (handled.contains(*id)) continue;
    KELNO_TRY(auto chain, version_chain(store, ns, subject_of(*id), kRelation));
    if (!chain.empty()) {
      ++report.skipped;
      continue;
    }
    json meta{{"id", *id}};
    std::optional<std::string> user;
    for (const char* scope : {"user_id", "agent_id", "run_id", "app_id"}) {
      if (auto v = first_text_at(item, {scope})) {
        if (!user) user = *v;
        meta[scope] = *v;
      }
    }
    if (auto m = item.find("metadata"); m != item.end() && !m->is_null()) meta["metadata"] = *m;
    std::vector<std::string> tags;
    if (auto c = item.find("categories"); c != item.end() && c->is_array())
      for (const json& e : *c)
        if (e.is_string()) tags.push_back(e.get<std::string>());
    std::optional<std::int64_t> created;
    if (auto t = item.find("created_at"); t != item.end()) created = import_time(*t);
    if (!created)
      if (auto t = item.find("updated_at"); t != item.end()) created = import_time(*t);
    core::Fact f = import_fact(ns, subject_of(*id), kRelation, *text, kSource, std::move(meta), created,
                               std::move(user), std::move(tags));
    KELNO_TRY_VOID(add(store, f));
    ++report.added;
    handled.insert(*id);
  }
  return {};
}

}  // namespace

core::Result<MigrateReport> migrate_mem0(Kelno& store, std::string_view ns, const json* memories, const json* history) {
  if (memories == nullptr && history == nullptr)
    return std::unexpected(
        core::KelnoError::validation("mem0 import needs an export payload, a history payload, or both"));
  MigrateReport report;
  std::set<std::string> handled;
  if (history != nullptr) KELNO_TRY_VOID(replay_history(store, ns, *history, report, handled));
  if (memories != nullptr) KELNO_TRY_VOID(import_memories(store, ns, *memories, report, handled));
  return report;
}

bool mem0_history_deletes(const json& history) {
  const json* list = first_array(history, {"results", "history", "memories"});
  if (list == nullptr) return false;
  for (const json& e : *list) {
    auto event = first_text_at(e, {"event"});
    if (!event) event = first_text_at(e, {"action"});
    if (event && upper(*event) == "DELETE") return true;
  }
  return false;
}

}  // namespace kelno::store
