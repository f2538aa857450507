// The mem0 importer: every mem0 memory becomes a chain of version-keyed
// facts on ("mem0/<id>", "mem0_memory"). The history export is replayed in
// time order first (ADD/UPDATE write a version, DELETE forgets them all);
// then the memories export fills in the memories the history did not cover,
// and lends its scope (users, metadata, categories) to those it did.
#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <unordered_set>

#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"
#include "core/text/trim.hpp"
#include "store/write/forget_grain.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/edges/pair_versions.hpp"
#include "store/kelno.hpp"
#include "store/read_hold.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/write_versions.hpp"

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

// The time of a history entry. mem0 writes the memory's creation time into
// every row's created_at and the event's own time into updated_at, so
// updated_at decides where it gives a time; otherwise created_at when
// present, else nothing (a present but unusable created_at does not fall
// back).
std::optional<std::int64_t> entry_time(const json& e) {
  if (!e.is_object()) return std::nullopt;
  if (auto t = time_at(e, "updated_at")) return t;
  if (auto it = e.find("created_at"); it != e.end()) return import_time(*it);
  return std::nullopt;
}

// What the memories export says about one memory: its scope and metadata
// (beside the id), its user and its categories.
struct Mem0Scope {
  json meta = json::object();
  std::optional<std::string> user;
  std::vector<std::string> tags;
};

Mem0Scope item_scope(const json& item) {
  Mem0Scope out;
  for (const char* scope : {"user_id", "agent_id", "run_id", "app_id"}) {
    if (auto v = first_text_at(item, {scope})) {
      if (!out.user) out.user = *v;
      out.meta[scope] = *v;
    }
  }
  if (auto m = item.find("metadata"); m != item.end() && !m->is_null()) out.meta["metadata"] = *m;
  if (auto c = item.find("categories"); c != item.end() && c->is_array())
    for (const json& e : *c)
      if (e.is_string()) out.tags.push_back(e.get<std::string>());
  return out;
}

std::optional<std::string> item_text(const json& item) { return first_text_at(item, {"memory", "content", "text"}); }

std::string item_id(const json& item, const std::string& text) {
  if (auto id = first_text_at(item, {"id"})) return *id;
  const auto digest = core::sha256(text);
  return core::lower_hex(std::span<const std::uint8_t>(digest.data(), 6));
}

// The memories export, read once for the history replay and the import
// after it: each item's text (none when it has none) and id, in order, and
// the scope of each memory by id (its first item's).
struct Mem0Export {
  struct Item {
    const json* value;
    std::optional<std::string> text;
    std::string id;  // empty without a text
  };
  std::vector<Item> items;
  std::map<std::string, Mem0Scope> scopes;
};

Mem0Export read_export(const json* memories) {
  Mem0Export out;
  const json* list = memories == nullptr ? nullptr : first_array(*memories, {"results", "memories"});
  if (list == nullptr) return out;
  for (const json& item : *list) {
    auto text = item_text(item);
    std::string id = text ? item_id(item, *text) : std::string();
    if (text && !out.scopes.contains(id)) out.scopes.emplace(id, item_scope(item));
    out.items.push_back({&item, std::move(text), std::move(id)});
  }
  return out;
}

struct Mem0Entry {
  const json* value;
  std::string id;
  std::string event;
  std::optional<std::string> text;
};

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

// One replay of a history export. Planning reads the groups in order (the
// probe, the skips and their notes); the writes then go out in waves, each
// wave taking the next step of every group, so that a chunk of versions is
// one transaction and a group's steps keep their order.
class HistoryReplay {
 public:
  HistoryReplay(Kelno& store, std::string_view ns, const std::map<std::string, Mem0Scope>& scopes,
                MigrateReport& report)
      : store_(store), ns_(ns), scopes_(scopes), report_(report) {}

  core::Result<void> run(const json& history, std::set<std::string>& handled) {
    collect(history);
    if (order_.empty()) return {};
    {
      // Planning only reads: one snapshot for all of it.
      ReadHold hold(store_.db());
      KELNO_TRY(auto added_before, ever_added(store_));
      for (const std::string& id : order_) {
        KELNO_TRY_VOID(plan(id, added_before));
        handled.insert(id);
      }
    }
    return execute();
  }

 private:
  struct Group {
    std::string id;
    std::vector<const Mem0Entry*> steps;  // writes and deletes, in order
    std::optional<core::Hash> current;
  };

  core::Fact version(const Mem0Entry& e) const {
    json meta{{"id", e.id}, {"event", e.event}};
    std::optional<std::string> user;
    std::vector<std::string> tags;
    if (auto it = scopes_.find(e.id); it != scopes_.end()) {
      meta.update(it->second.meta);
      user = it->second.user;
      tags = it->second.tags;
    }
    return import_fact(ns_, subject_of(e.id), kRelation, *e.text, kSource, std::move(meta), entry_time(*e.value),
                       std::move(user), std::move(tags));
  }

  // Sorted by time (stably), rows without a memory id noted, a row listed
  // again under the same row id replayed once, grouped by memory id.
  void collect(const json& history) {
    const json* list = first_array(history, {"results", "history", "memories"});
    if (list == nullptr) return;
    std::vector<std::pair<std::int64_t, const json*>> ordered;
    for (const json& e : *list) ordered.emplace_back(entry_time(e).value_or(0), &e);
    std::ranges::stable_sort(ordered, {}, &std::pair<std::int64_t, const json*>::first);
    std::set<std::string> rows;
    for (const auto& [_, e] : ordered) {
      auto memory_id = first_text_at(*e, {"memory_id"});
      auto row_id = first_text_at(*e, {"id"});
      auto id = memory_id ? memory_id : row_id;
      if (!id) {
        report_.skip("history event without memory_id");
        continue;
      }
      if (memory_id && row_id && !rows.insert(*row_id).second) {
        report_.skip("mem0 history row " + *row_id + " listed twice \u2014 replayed once");
        continue;
      }
      auto event = first_text_at(*e, {"event"});
      if (!event) event = first_text_at(*e, {"action"});
      entries_.push_back(
          {e, *id, event ? upper(*event) : std::string(), first_text_at(*e, {"new_memory", "new_value", "memory"})});
    }
    std::map<std::string, std::vector<const Mem0Entry*>> by_id;
    for (const Mem0Entry& e : entries_) {
      auto [it, fresh] = by_id.try_emplace(e.id);
      if (fresh) order_.push_back(e.id);
      it->second.push_back(&e);
    }
    members_ = std::move(by_id);
  }

  core::Result<void> plan(const std::string& id, const std::unordered_set<core::Hash>& added_before) {
    const auto& members = members_[id];
    bool already = false;
    for (const Mem0Entry* e : members) {
      if (!writable_text(*e)) continue;
      auto record = version(*e).serialize_dyn();
      if (record && added_before.contains(record->hash)) already = true;
      break;
    }
    if (!already) {
      KELNO_TRY(auto chain, version_chain(store_, ns_, subject_of(id), kRelation));
      already = !chain.empty();
    }
    if (already) {
      report_.skipped += members.size();
      report_.note("mem0 " + id + ": already imported \u2014 skipped");
      return {};
    }
    Group group{id, {}, std::nullopt};
    for (const Mem0Entry* e : members) {
      if (e->event.empty() || e->event == "NOOP") continue;
      if (e->event == "ADD" || e->event == "UPDATE") {
        if (!writable_text(*e)) {
          report_.skip(e->event + " event for " + id + " without new text");
          continue;
        }
        group.steps.push_back(e);
      } else if (e->event == "DELETE") {
        group.steps.push_back(e);
      } else {
        report_.skip("unknown mem0 history event '" + e->event + "' for " + id);
      }
    }
    if (!group.steps.empty()) groups_.push_back(std::move(group));
    return {};
  }

  core::Result<void> execute() {
    for (std::size_t wave = 0;; ++wave) {
      std::vector<Group*> writes;
      std::vector<Group*> deletes;
      for (Group& g : groups_) {
        if (wave >= g.steps.size()) continue;
        (g.steps[wave]->event == "DELETE" ? deletes : writes).push_back(&g);
      }
      if (writes.empty() && deletes.empty()) return {};
      for (std::size_t at = 0; at < writes.size(); at += DedupBatch::kChunk)
        KELNO_TRY_VOID(write_chunk(std::span(writes).subspan(at, std::min(DedupBatch::kChunk, writes.size() - at)),
                                   wave));
      for (Group* g : deletes) KELNO_TRY_VOID(forget_all(*g));
    }
  }

  // The next version of each group: added where the group has no current
  // version, else superseding it.
  core::Result<void> write_chunk(std::span<Group* const> chunk, std::size_t wave) {
    std::vector<core::Fact> facts;
    facts.reserve(chunk.size());
    for (const Group* g : chunk) facts.push_back(version(*g->steps[wave]));
    const bool adds_only = std::ranges::none_of(chunk, [](const Group* g) { return g->current.has_value(); });
    std::vector<core::Hash> hashes;
    if (adds_only) {
      // First versions only: the plain batch write, which has nothing to retire.
      std::vector<const core::AddableDyn*> batch;
      batch.reserve(facts.size());
      for (const core::Fact& f : facts) batch.push_back(&f);
      KELNO_TRY(hashes, add_batch_inner(store_, batch));
    } else {
      std::vector<NextVersion> versions;
      versions.reserve(chunk.size());
      for (std::size_t i = 0; i < chunk.size(); ++i) versions.push_back({chunk[i]->current, &facts[i]});
      KELNO_TRY(hashes, write_versions(store_, versions));
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      ++(chunk[i]->current ? report_.superseded : report_.added);
      chunk[i]->current = hashes[i];
    }
    return {};
  }

  core::Result<void> forget_all(Group& g) {
    KELNO_TRY(auto chain, version_chain(store_, ns_, subject_of(g.id), kRelation));
    for (const core::Hash& h : chain) {
      KELNO_TRY_VOID(forget(store_, h));
      ++report_.forgotten;
    }
    g.current.reset();
    return {};
  }

  Kelno& store_;
  std::string_view ns_;
  const std::map<std::string, Mem0Scope>& scopes_;
  MigrateReport& report_;
  std::vector<Mem0Entry> entries_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<const Mem0Entry*>> members_;
  std::vector<Group> groups_;
};

// Only an id's first item can be written: a later one finds the id handled,
// or its version chain as the first found it (nothing is written until all
// are read). So the scope it takes is the first item's, and is taken once.
core::Result<void> import_memories(Kelno& store, std::string_view ns, Mem0Export& exported, MigrateReport& report,
                                   std::set<std::string>& handled) {
  if (exported.items.empty()) return {};
  // Which items to write is read in one snapshot; they are written after it.
  std::vector<std::unique_ptr<core::Grain>> items;
  {
    ReadHold hold(store.db());
    for (const Mem0Export::Item& item : exported.items) {
      if (!item.text) {
        report.skip("export item without memory text");
        continue;
      }
      if (handled.contains(item.id)) continue;
      KELNO_TRY(auto chain, version_chain(store, ns, subject_of(item.id), kRelation));
      if (!chain.empty()) {
        ++report.skipped;
        continue;
      }
      Mem0Scope& scope = exported.scopes.at(item.id);
      json meta{{"id", item.id}};
      meta.update(scope.meta);
      items.push_back(std::make_unique<core::Fact>(
          import_fact(ns, subject_of(item.id), kRelation, *item.text, kSource, std::move(meta),
                      time_or(*item.value, "created_at", "updated_at"), std::move(scope.user), std::move(scope.tags))));
      handled.insert(item.id);
    }
  }
  DedupBatch adds(store, report);
  for (auto& item : items) KELNO_TRY_VOID(adds.add(std::move(item)));
  return adds.flush();
}

}  // namespace

core::Result<MigrateReport> migrate_mem0(Kelno& store, std::string_view ns, const json* memories, const json* history) {
  if (memories == nullptr && history == nullptr)
    return std::unexpected(
        core::KelnoError::validation("mem0 import needs an export payload, a history payload, or both"));
  MigrateReport report;
  std::set<std::string> handled;
  Mem0Export exported = read_export(memories);
  if (history != nullptr) KELNO_TRY_VOID(HistoryReplay(store, ns, exported.scopes, report).run(*history, handled));
  KELNO_TRY_VOID(import_memories(store, ns, exported, report, handled));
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
