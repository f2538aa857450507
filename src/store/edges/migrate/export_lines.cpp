/*
 * Cuts an export into numbered lines and hands each parsed one to an importer's step, with a
 * single batch and report shared by the whole run.
 */
#include "store/edges/migrate/export_lines.hpp"

#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"

namespace kelno::store {
namespace {

std::string line_note(std::size_t number, std::string_view why) {
  return "line " + std::to_string(number) + ": " + std::string(why);
}

}  // namespace

// The views point into `text`, which must outlive the result.
std::vector<std::pair<std::size_t, std::string_view>> export_lines(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  std::size_t number = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim_white_space(line);
    if (!line.empty()) out.emplace_back(number, line);
  }
  return out;
}

void ImportLine::skip(std::string_view why) const {
  report.skip(line_note(number, why));
}

core::Result<MigrateReport> import_json_lines(Kelno& store, std::string_view text, const ImportLineStep& per_line) {
  MigrateReport report;
  DedupBatch adds(store, report);
  for (const auto& [number, line] : export_lines(text)) {
    auto value = core::parse_json(line, core::DuplicateKeys::KeepLast);
    if (!value) {
      report.skip(line_note(number, "not valid JSON"));
      continue;
    }
    // `value` dies with this iteration, so a step must not keep the reference.
    KELNO_TRY_VOID(per_line(ImportLine{number, *value, adds, report}));
  }
  // Grains still queued after the last line are written here; an error above returns before it.
  KELNO_TRY_VOID(adds.flush());
  return report;
}

}  // namespace kelno::store
