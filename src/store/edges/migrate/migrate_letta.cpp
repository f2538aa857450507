// The Letta importers. Core-memory blocks become memory-tool files
// ("/memories/letta/<agent>/<label>", "memory_file"), written only where the
// path has no version yet; user and assistant messages become events in the
// session "letta/<agent>". Archival passages, one a line, become events.
// Both write a chunk of grains per transaction.
#include <unordered_map>
#include <unordered_set>

#include "core/grain/event.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"
#include "store/edges/migrate/export_lines.hpp"
#include "store/edges/migrate/migrate_payload.hpp"
#include "store/edges/pair_versions.hpp"
#include "store/edges/version_key.hpp"
#include "store/kelno.hpp"
#include "store/read_hold.hpp"
#include "store/recall/grain_lookup.hpp"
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

// The replies of an assistant turn made in the send_message style: the
// "message" argument of each send_message tool call (the arguments as JSON
// text, or as an object), joined with a line feed. None when it made none.
std::optional<std::string> send_message_reply(const json& m) {
  const json* calls = array_at(m, "tool_calls");
  if (calls == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (const json& call : *calls) {
    if (!call.is_object()) continue;
    const json* fn = &call;
    if (auto it = call.find("function"); it != call.end() && it->is_object()) fn = &*it;
    if (text_at(*fn, "name") != "send_message") continue;
    auto args = fn->find("arguments");
    if (args == fn->end()) continue;
    std::optional<json> parsed;
    if (args->is_string()) {
      auto read = core::parse_json(args->get_ref<const std::string&>(), core::DuplicateKeys::KeepLast);
      if (read) parsed = std::move(*read);
    }
    auto reply = text_at(parsed ? *parsed : *args, "message");
    if (!reply) continue;
    out = out ? *out + "\n" + *reply : *reply;
  }
  return out;
}

// The file's top-level blocks by id (the current agent-file layout keeps
// the blocks there, each agent naming its own in "block_ids").
std::unordered_map<std::string, const json*> file_blocks(const json& payload) {
  std::unordered_map<std::string, const json*> out;
  if (const json* blocks = array_at(payload, "blocks"))
    for (const json& block : *blocks)
      if (auto id = text_at(block, "id")) out.emplace(std::move(*id), &block);
  return out;
}

// The agent's blocks: its own array, or the file's blocks it names in
// "block_ids", in that order. A named block the file does not hold is
// counted and noted.
std::vector<const json*> agent_blocks(const std::unordered_map<std::string, const json*>& by_id, const json& agent,
                                      const std::string& name, MigrateReport& report) {
  std::vector<const json*> out;
  const json* own = array_at(agent, "core_memory");
  if (own == nullptr) own = array_at(agent, "blocks");
  if (own == nullptr)
    if (auto it = agent.find("memory"); it != agent.end()) own = array_at(*it, "blocks");
  if (own != nullptr) {
    for (const json& block : *own) out.push_back(&block);
    return out;
  }
  const json* ids = array_at(agent, "block_ids");
  if (ids == nullptr) return out;
  for (const json& id : *ids) {
    if (!id.is_string()) continue;
    if (auto it = by_id.find(id.get_ref<const std::string&>()); it != by_id.end()) {
      out.push_back(it->second);
      continue;
    }
    report.skip("letta agent " + name + " names block " + id.get<std::string>() + ", which the file does not hold");
  }
  return out;
}

struct LettaImport {
  Kelno& store;
  std::string_view ns;
  // The file's blocks by id; none for a file that is one agent.
  std::unordered_map<std::string, const json*> blocks;
  MigrateReport& report;
  DedupBatch& adds;
  // Paths this import has queued: a chunk not yet written is not in the
  // store's history of the path.
  std::unordered_set<std::string> paths = {};
  // The names agents of this file are kept under, each with the id of the
  // agent that took it (none when it had no id).
  std::unordered_map<std::string, std::optional<std::string>> names = {};
};

// The name an agent's files and session are kept under: its own, unless an
// earlier agent of this file took it and is not the same agent (the same
// id). Two agents of one name would otherwise share their files, and the
// second one's blocks would be skipped as files that exist: it is kept under
// the name followed by " (2)", " (3)", …, the first one free, and noted.
// The choice follows the file's order, so a re-run picks the same names.
std::string agent_key(LettaImport& run, const json& agent, const std::string& name) {
  const std::optional<std::string> id = text_at(agent, "id");
  auto [taken, fresh] = run.names.try_emplace(name, id);
  if (fresh || (id && taken->second == id)) return name;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!run.names.try_emplace(candidate, id).second) continue;
    run.report.note("letta agent " + name + ": an earlier agent has that name; kept as " + candidate);
    return candidate;
  }
}

core::Result<void> note_other_text(LettaImport& run, const std::string& path, std::string_view text,
                                   const std::string& name, const std::string& label) {
  KELNO_TRY(auto head, latest_stored(run.store, run.ns, path, "memory_file"));
  if (!head || head->get_str("object") == version_key(text)) return {};
  run.report.note("letta agent " + name + ": block " + label + " skipped, " + path + " holds another text");
  return {};
}

// `name` is the agent's own name, `key` the one its files are kept under.
core::Result<void> import_blocks(LettaImport& run, const json& agent, const std::string& name,
                                 const std::string& key) {
  const auto created = time_at(agent, "created_at");
  // The paths are all looked up in one read snapshot, then written.
  std::vector<std::unique_ptr<core::Grain>> files;
  {
    ReadHold hold(run.store.db());
    for (const json* block : agent_blocks(run.blocks, agent, name, run.report)) {
      auto label = first_text_at(*block, {"label", "name"});
      auto text = first_text_at(*block, {"value", "content"});
      if (!label || !text) {
        ++run.report.skipped;
        continue;
      }
      const std::string path = "/memories/letta/" + key + "/" + *label;
      bool exists = run.paths.contains(path);
      if (!exists) {
        KELNO_TRY(auto chain, version_chain(run.store, run.ns, path, "memory_file"));
        exists = !chain.empty();
        // A file is never overwritten; one that holds another text (an
        // agent of that name an earlier import brought) is named, so the
        // block left out is not lost without a word.
        if (exists) KELNO_TRY_VOID(note_other_text(run, path, *text, name, *label));
      }
      if (exists) {
        ++run.report.skipped;
        continue;
      }
      run.paths.insert(path);
      files.push_back(std::make_unique<core::Fact>(import_fact(run.ns, path, "memory_file", *text, "letta",
                                                               json{{"agent", name}, {"block", *label}}, created,
                                                               std::nullopt, {})));
    }
  }
  for (auto& file : files) KELNO_TRY_VOID(run.adds.add(std::move(file)));
  return {};
}

core::Result<void> import_messages(LettaImport& run, const json& agent, const std::string& name) {
  const json* messages = array_at(agent, "messages");
  if (messages == nullptr) return {};
  for (const json& m : *messages) {
    auto role = text_at(m, "role");
    if (!role || (*role != "user" && *role != "assistant")) continue;
    auto text = message_text(m);
    // The reply the user saw is the turn; the inner thought stays beside it.
    // A reply with no words leaves the thought the turn, as a turn that
    // sent no message.
    std::optional<std::string> thought;
    if (*role == "assistant")
      if (auto reply = send_message_reply(m); reply && !core::is_blank(*reply)) {
        if (text && !core::is_blank(*text)) thought = std::move(text);
        text = std::move(reply);
      }
    if (!text || core::is_blank(*text)) continue;
    auto e = std::make_unique<core::Event>(import_event(run.ns, *text, time_at(m, "created_at")));
    if (thought) e->common().context = json{{"import", {{"source", "letta"}, {"thought", *thought}}}};
    e->session_id = "letta/" + name;
    e->role = core::parse_role(*role);
    KELNO_TRY_VOID(run.adds.add(std::move(e)));
  }
  return {};
}

// An archival passage: an event with the passage's tags, its id kept.
core::Result<void> import_passage(const ImportLine& line, std::string_view ns) {
  const json& passage = line.value;
  auto body = first_text_at(passage, {"text", "content", "memory"});
  if (!body) {
    line.skip("no passage text");
    return {};
  }
  auto e = std::make_unique<core::Event>(import_event(ns, *body, time_at(passage, "created_at")));
  if (const json* tags = array_at(passage, "tags"))
    for (const json& t : *tags)
      if (t.is_string()) e->common().structural_tags.push_back(t.get<std::string>());
  if (auto id = text_at(passage, "id")) e->common().context = json{{"import", {{"id", *id}, {"source", "letta"}}}};
  return line.adds.add(std::move(e));
}

core::Result<void> import_agent(LettaImport& run, const json& agent) {
  const std::string name = first_text_at(agent, {"name", "id"}).value_or("agent");
  const std::string key = agent_key(run, agent, name);
  KELNO_TRY_VOID(import_blocks(run, agent, name, key));
  return import_messages(run, agent, key);
}

}  // namespace

core::Result<MigrateReport> migrate_letta(Kelno& store, std::string_view ns, const json& payload) {
  MigrateReport report;
  DedupBatch adds(store, report);
  if (const json* agents = array_at(payload, "agents")) {
    LettaImport run{store, ns, file_blocks(payload), report, adds};
    for (const json& agent : *agents)
      if (agent.is_object()) KELNO_TRY_VOID(import_agent(run, agent));
  } else if (payload.is_object()) {
    LettaImport run{store, ns, {}, report, adds};
    KELNO_TRY_VOID(import_agent(run, payload));
  }
  KELNO_TRY_VOID(adds.flush());
  return report;
}

core::Result<MigrateReport> migrate_letta_archival(Kelno& store, std::string_view ns, std::string_view text) {
  return import_json_lines(store, text, [ns](const ImportLine& line) { return import_passage(line, ns); });
}

}  // namespace kelno::store
