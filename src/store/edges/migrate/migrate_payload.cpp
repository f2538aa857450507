#include "store/edges/migrate/migrate_payload.hpp"

#include "core/json/json_reader.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

core::Result<MigrateReport> dispatch(Kelno& store, std::string_view ns, std::string_view source,
                                     std::string_view payload, std::optional<std::string_view> history) {
  if (source == "jsonl") return migrate_jsonl(store, ns, payload);
  if (source == "zep" || source == "graphiti") {
    KELNO_TRY(auto graph, read_migrate_json(payload));
    return migrate_zep(store, ns, graph);
  }
  if (source == "langgraph" || source == "langmem") return migrate_langgraph(store, ns, payload);
  if (source == "mem0") {
    KELNO_TRY(auto memories, read_migrate_json(payload));
    std::optional<nlohmann::json> events;
    if (history) {
      KELNO_TRY(events, read_migrate_json(*history));
    }
    return migrate_mem0(store, ns, &memories, events ? &*events : nullptr);
  }
  if (source == "mem0-history") {
    KELNO_TRY(auto events, read_migrate_json(payload));
    return migrate_mem0(store, ns, nullptr, &events);
  }
  if (source == "letta") {
    KELNO_TRY(auto agents, read_migrate_json(payload));
    return migrate_letta(store, ns, agents);
  }
  if (source == "letta-archival") return migrate_letta_archival(store, ns, payload);
  return std::unexpected(core::KelnoError::validation(
      "unknown migrate source '" + std::string(source) +
      "' \u2014 mem0, mem0-history, langgraph, letta, letta-archival, zep, jsonl (basic-memory is CLI-only: kelno "
      "migrate)"));
}

}  // namespace

core::Result<nlohmann::json> read_migrate_json(std::string_view text) {
  auto parsed = core::parse_json(text, core::DuplicateKeys::KeepLast);
  if (!parsed) return std::unexpected(core::KelnoError::validation("bad JSON payload: " + parsed.error().to_string()));
  return std::move(*parsed);
}

core::Result<MigrateReport> migrate_payload(Kelno& store, std::string_view ns, std::string_view source,
                                            std::string_view payload, std::optional<std::string_view> history) {
  // A read-only handle writes nothing, so it never takes (and could not end) the deferral.
  const bool took_deferral = store.index_text() && !store.read_only() && !store.text_index_deferred();
  if (took_deferral) store.text_index_deferred() = true;
  auto result = dispatch(store, ns, source, payload, history);
  if (took_deferral) {
    auto rebuilt = store.rebuild_text_index();
    // The deferral must end whatever happened; a failed rebuild leaves it
    // pending, and its error is what the caller must see.
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
  }
  return result;
}

}  // namespace kelno::store
