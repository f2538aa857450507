#pragma once
// Loading another memory system's export into one namespace. The whole load
// runs with the text index deferred (grains keep their text, postings wait)
// and ends, on success and failure alike, when this call took the deferral,
// by indexing the rows the load wrote (and only those, with the rows an
// earlier load on this handle left without postings when its index failed).
// Every importer writes a chunk of grains per transaction.
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "store/edges/migrate/migrate_report.hpp"

namespace kelno::store {

class Kelno;

core::Result<MigrateReport> migrate_payload(Kelno& store, std::string_view ns, std::string_view source,
                                            std::string_view payload, std::optional<std::string_view> history);

// One JSON object per line: a fact triple, or a free-text memory.
core::Result<MigrateReport> migrate_jsonl(Kelno& store, std::string_view ns, std::string_view text);

// A Zep or Graphiti graph export: edges with fact sentences, episodes.
core::Result<MigrateReport> migrate_zep(Kelno& store, std::string_view ns, const nlohmann::json& payload);

// A Letta agent export (blocks become memory-tool files, messages events),
// and Letta archival passages, one a line.
core::Result<MigrateReport> migrate_letta(Kelno& store, std::string_view ns, const nlohmann::json& payload);
core::Result<MigrateReport> migrate_letta_archival(Kelno& store, std::string_view ns, std::string_view text);

// A LangGraph or LangMem store dump: one {prefix, key, value} item a line.
core::Result<MigrateReport> migrate_langgraph(Kelno& store, std::string_view ns, std::string_view text);

// mem0's memories export and/or history export (at least one).
core::Result<MigrateReport> migrate_mem0(Kelno& store, std::string_view ns, const nlohmann::json* memories,
                                         const nlohmann::json* history);
// Whether a mem0 history export holds a DELETE event: replaying it erases
// grains, so the caller needs the delete right as well as write.
bool mem0_history_deletes(const nlohmann::json& history);

// The payloads of the JSON sources, read before anything is written.
core::Result<nlohmann::json> read_migrate_json(std::string_view text);

}  // namespace kelno::store
