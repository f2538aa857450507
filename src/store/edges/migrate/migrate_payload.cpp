#include "store/edges/migrate/migrate_payload.hpp"

#include <algorithm>

#include "core/json/json_reader.hpp"
#include "store/kelno.hpp"
#include "store/write/rebuild_text.hpp"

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

// The index's error, with what the import kept: its grains are stored
// whatever the index did, but search finds only those it indexed.
core::KelnoError unindexed_error(core::KelnoError cause, const core::Result<MigrateReport>& result,
                                 const TextIndexed& indexed) {
  std::string kept;
  if (result) {
    kept = "the import stored its grains (added " + std::to_string(result->added) + ", superseded " +
           std::to_string(result->superseded) + ", forgotten " + std::to_string(result->forgotten) + ")";
  } else {
    kept = "the import stopped (" + result.error().to_string() + ") and the grains it wrote before stay stored";
  }
  std::string text = cause.payload() + " \u2014 " + kept + ", but the text index covers only " +
                     std::to_string(indexed.grains) +
                     " of them, so search may miss the rest until reindex_text rebuilds it";
  return core::KelnoError(cause.kind(), std::move(text));
}

}  // namespace

core::Result<nlohmann::json> read_migrate_json(std::string_view text) {
  auto parsed = core::parse_json(text, core::DuplicateKeys::KeepLast);
  if (!parsed) return std::unexpected(core::KelnoError::validation("bad JSON payload: " + parsed.error().to_string()));
  return std::move(*parsed);
}

core::Result<MigrateReport> migrate_payload(Kelno& store, std::string_view ns, std::string_view source,
                                            std::string_view payload, std::optional<std::string_view> history) {
  // A read-only handle writes nothing, so it never takes (and could not end)
  // the deferral. One left pending by an import whose index failed is this
  // import's to end.
  const bool took_deferral = store.index_text() && !store.read_only() &&
                             (!store.text_index_deferred() || store.text_unindexed_from().has_value());
  if (!took_deferral) return dispatch(store, ns, source, payload, history);
  // Every grain the import writes lies past this seq: the closing index
  // covers those rows only, so its cost follows the import, not the memory.
  // An earlier import on this handle whose closing index failed left rows
  // without postings: this one's index starts there, so a retry of that
  // import (which skips every grain it already stored) still indexes them.
  KELNO_TRY(std::int64_t first_seq, next_grain_seq(store.db()));
  if (const auto& unindexed = store.text_unindexed_from()) first_seq = std::min(first_seq, *unindexed);
  // Where the rows without postings begin is stored before the first of
  // them, so that a crash anywhere past here leaves the open (or this
  // import run again) a place to index from.
  KELNO_TRY(auto marked, stored_text_unindexed_from(store));
  if (marked) first_seq = std::min(first_seq, *marked);
  KELNO_TRY_VOID(store_text_unindexed_from(store, first_seq));
  store.text_index_deferred() = true;
  auto result = dispatch(store, ns, source, payload, history);
  TextIndexed indexed;
  auto finished = index_text_from(store, first_seq, &indexed);
  if (finished) {
    if (auto cleared = clear_text_unindexed_from(store); !cleared) finished = std::unexpected(cleared.error());
  }
  if (!finished) {
    // A failed index leaves the deferral pending (nothing that needs the
    // whole index runs), remembers where the rows left short begin, and
    // tells the caller what was kept.
    store.text_unindexed_from() = first_seq;
    return std::unexpected(unindexed_error(std::move(finished).error(), result, indexed));
  }
  store.text_unindexed_from().reset();
  return result;
}

}  // namespace kelno::store
