#pragma once
// Line-oriented exports: lines cut at line feeds (a carriage return before
// one dropped), numbered from 1 counting blank lines, each trimmed of white
// space; blank lines are left out of the result but keep their numbers.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "store/edges/migrate/migrate_report.hpp"

namespace kelno::store {

class Kelno;

std::vector<std::pair<std::size_t, std::string_view>> export_lines(std::string_view text);

// One line of a JSON-lines export that holds valid JSON, as an importer's
// step sees it: the grains it makes go to `adds`.
struct ImportLine {
  std::size_t number;
  const nlohmann::json& value;
  DedupBatch& adds;
  MigrateReport& report;

  // Counts the line skipped, noting "line N: <why>".
  void skip(std::string_view why) const;
};
using ImportLineStep = std::function<core::Result<void>(const ImportLine&)>;

// Reads an export one JSON value a line (a repeated key keeps its last
// value): a line that is not valid JSON is skipped with the note "line N:
// not valid JSON", every other line is handed to `per_line`, in order. The
// grains are written a chunk per transaction (DedupBatch); the first error
// of a step or a write ends the import and is returned.
core::Result<MigrateReport> import_json_lines(Kelno& store, std::string_view text, const ImportLineStep& per_line);

}  // namespace kelno::store
