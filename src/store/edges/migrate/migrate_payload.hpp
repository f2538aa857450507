#pragma once
// Loading another memory system's export into one namespace. The whole load
// runs with the text index deferred (grains keep their text, postings wait)
// and ends with one rebuild, on success and failure alike, when this call
// took the deferral.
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

}  // namespace kelno::store
