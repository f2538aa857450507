#include "store/edges/migrate/migrate_payload.hpp"

#include <array>

#include "core/json/json_reader.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

// Sources whose importers this build does not have yet: refused by name
// rather than passed off as an unknown source.
constexpr std::array<std::string_view, 8> kPendingSources{"mem0",  "mem0-history",   "zep",       "graphiti",
                                                         "letta", "letta-archival", "langgraph", "langmem"};

core::Result<MigrateReport> dispatch(Kelno& store, std::string_view ns, std::string_view source,
                                     std::string_view payload) {
  if (source == "jsonl") return migrate_jsonl(store, ns, payload);
  for (std::string_view pending : kPendingSources) {
    if (source != pending) continue;
    return std::unexpected(core::KelnoError::validation(
        "migrate source '" + std::string(source) +
        "' is not available in this build yet — export the records as JSON lines and use source 'jsonl'"));
  }
  return std::unexpected(core::KelnoError::validation(
      "unknown migrate source '" + std::string(source) +
      "' \u2014 mem0, mem0-history, langgraph, letta, letta-archival, zep, jsonl (basic-memory is CLI-only: kelno "
      "migrate)"));
}

}  // namespace

core::Result<MigrateReport> migrate_payload(Kelno& store, std::string_view ns, std::string_view source,
                                            std::string_view payload, std::optional<std::string_view> /*history*/) {
  // A read-only handle writes nothing, so it never takes (and could not end) the deferral.
  const bool took_deferral = store.index_text() && !store.read_only() && !store.text_index_deferred();
  if (took_deferral) store.text_index_deferred() = true;
  auto result = dispatch(store, ns, source, payload);
  if (took_deferral) {
    auto rebuilt = store.rebuild_text_index();
    // The deferral must end whatever happened; a failed rebuild leaves it
    // pending, and its error is what the caller must see.
    if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
  }
  return result;
}

}  // namespace kelno::store
