#include "store/governance/verify.hpp"

#include "core/record/grain_reader.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_chain_check.hpp"
#include "store/governance/audit_members.hpp"
#include "store/governance/imported_audit_chains.hpp"
#include "store/governance/verify_columns.hpp"
#include "store/kelno.hpp"
#include "store/read_hold.hpp"
#include "store/recall/version_links.hpp"

namespace kelno::store {
namespace {

// How the engine names its own full-text-search structures in its findings;
// those findings never make a memory unsound.
constexpr std::string_view kEngineFtsMarker = "fts5";

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

Result<void> engine_integrity(Kelno& store, VerifyReport& report) {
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
  if (!problems.empty()) report.integrity = joined(problems);
  return {};
}

}  // namespace

std::string VerifyReport::failure_text() const {
  std::string out = "verification failed: integrity=" + integrity + " mismatches=" + std::to_string(hash_mismatches) +
                    " undecodable=" + std::to_string(undecodable);
  if (column_mismatches > 0) {
    out += " column_mismatches=" + std::to_string(column_mismatches) + " (" + joined(column_problems) + ")";
  }
  if (audit_break) out += " audit chain broken at " + *audit_break;
  return out;
}

core::Result<VerifyReport> verify(Kelno& store) {
  VerifyReport report;
  KELNO_TRY_VOID(engine_integrity(store, report));
  // The head, the records and the tombstones as of one moment: without it
  // a first record committed between the head's read and the records'
  // would show as a chain with no head.
  const ReadHold snapshot(store.db(), ReadHold::Snapshot{});
  KELNO_TRY(auto head, store.meta_get(kAuditHeadKey));
  KELNO_TRY(auto imported, store.meta_scan(kImportedChainPrefix));
  KELNO_TRY(auto start, store.meta_get(kAuditStartKey));
  AuditChainCheck chain(std::move(head), std::move(imported), chain_start_place(start));
  ColumnCheck columns;
  KELNO_TRY(auto rows, store.db().query(kVerifiedRows, {}));
  report.grains = rows.size();
  for (const Row& row : rows) {
    const Bytes stored = row.blob(0).value_or(Bytes{});
    const Bytes blob = row.blob(1).value_or(Bytes{});
    if (stored.size() == 32) {
      if (auto address = core::Hash::try_from_bytes(std::span<const std::uint8_t>(stored))) columns.stored(*address);
    }
    auto grain = core::deserialize_blob(std::span<const std::uint8_t>(blob));
    if (!grain) {
      ++report.undecodable;
      continue;
    }
    const auto& computed = grain->hash.bytes();
    if (stored.size() != 32 || !std::equal(stored.begin(), stored.end(), computed.begin())) {
      ++report.hash_mismatches;
    } else {
      columns.note(row, *grain);
    }
    // The chain is recomputed from the bytes as stored, so an altered
    // record breaks it whether or not its row was re-addressed to match.
    chain.note(*grain);
  }
  KELNO_TRY(auto deleted, tombstoned_addresses(store.db()));
  columns.finish(deleted);
  report.column_mismatches = columns.mismatches();
  report.column_problems = columns.problems();
  report.audit_records = chain.records();
  report.audit_break = chain.first_break();
  return report;
}

}  // namespace kelno::store
