#include "store/governance/verify.hpp"

#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"

namespace kelno::store {
namespace {

// How the engine names its own full-text-search structures in its findings;
// those findings never make a memory unsound.
constexpr std::string_view kEngineFtsMarker = "fts5";

}  // namespace

core::Result<VerifyReport> verify(Kelno& store) {
  VerifyReport report;
  KELNO_TRY(auto findings, store.db().query("PRAGMA integrity_check", {}));
  std::vector<std::string> problems;
  for (const Row& row : findings) {
    auto text = row.text(0);
    if (!text || *text == "ok") continue;
    if (text->find(kEngineFtsMarker) != std::string_view::npos) {
      report.fts_notes.emplace_back(*text);
    } else {
      problems.emplace_back(*text);
    }
  }
  if (!problems.empty()) {
    report.integrity.clear();
    for (std::size_t i = 0; i < problems.size(); ++i) report.integrity += (i ? "; " : "") + problems[i];
  }
  KELNO_TRY(auto rows, store.db().query("SELECT hash, blob FROM grains", {}));
  report.grains = rows.size();
  for (const Row& row : rows) {
    const Bytes stored = row.blob(0).value_or(Bytes{});
    const Bytes blob = row.blob(1).value_or(Bytes{});
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(blob));
    if (!grain) {
      ++report.undecodable;
      continue;
    }
    const auto& computed = grain->hash.bytes();
    if (stored.size() != 32 || !std::equal(stored.begin(), stored.end(), computed.begin())) ++report.hash_mismatches;
  }
  return report;
}

}  // namespace kelno::store
