#include "store/governance/verify.hpp"

#include <algorithm>

#include "core/record/grain_reader.hpp"
#include "store/governance/append_audit.hpp"
#include "store/governance/audit_chain_check.hpp"
#include "store/governance/audit_members.hpp"
#include "store/governance/imported_audit_chains.hpp"
#include "store/governance/verify_columns.hpp"
#include "store/kelno.hpp"
#include "store/read_hold.hpp"
#include "store/recall/version_links.hpp"
#include "store/write/rebuild_text.hpp"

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

// Vectors of another width than the declared one: written by a build that
// let an embedder of another width in.
Result<void> vector_widths(Kelno& store, VerifyReport& report) {
  const auto& declared = store.declared_embedding();
  if (!declared || store.db().typed_vector_column()) return {};
  const std::string wide = std::to_string(declared->dim);
  KELNO_TRY(auto rows, store.db().query("SELECT COUNT(*) FROM embeddings WHERE vector_dims(vec) IS NOT " + wide, {}));
  report.vectors_of_another_width =
      rows.empty() ? 0 : static_cast<std::uint64_t>(std::max<std::int64_t>(rows.front().integer(0).value_or(0), 0));
  if (report.vectors_of_another_width == 0) return {};
  KELNO_TRY(auto first, store.db().query("SELECT g.hash, vector_dims(e.vec) FROM embeddings e JOIN grains g ON g.seq = "
                                         "e.seq WHERE vector_dims(e.vec) IS NOT " + wide + " ORDER BY e.seq LIMIT 1",
                                         {}));
  std::string note = "the memory declares " + declared->model + "@" + wide;
  if (!first.empty()) {
    const Bytes hash = first.front().blob(0).value_or(Bytes{});
    auto address = core::Hash::try_from_bytes(std::span<const std::uint8_t>(hash));
    const auto width = first.front().integer(1);
    if (address) {
      note += "; grain " + address->to_hex() + " holds one " +
              (width ? std::to_string(*width) + " wide" : std::string("that is no vector"));
    }
  }
  report.other_width_note = std::move(note);
  return {};
}

// A grain with text that the text index does not hold: search never finds
// it. Not damage to the file (reindex_text mends it), so a note.
Result<void> unindexed_grains(Kelno& store, VerifyReport& report) {
  constexpr std::size_t kNamed = 5;
  KELNO_TRY(auto seqs, grains_missing_postings(store, kNamed));
  if (seqs.empty()) return {};
  std::string named;
  for (std::int64_t seq : seqs) named += (named.empty() ? "" : ", ") + std::to_string(seq);
  report.fts_notes.push_back("grains with text but no postings in the text index (seq " + named +
                             (seqs.size() == kNamed ? ", ..." : "") +
                             "): search misses them until reindex_text rebuilds the index");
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
  if (vectors_of_another_width > 0) {
    out += " vectors_of_another_width=" + std::to_string(vectors_of_another_width) + " (" +
           other_width_note.value_or("") + ")";
  }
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
  KELNO_TRY_VOID(unindexed_grains(store, report));
  KELNO_TRY(auto deleted, tombstoned_addresses(store.db()));
  columns.finish(deleted);
  report.column_mismatches = columns.mismatches();
  report.column_problems = columns.problems();
  report.audit_records = chain.records();
  report.audit_break = chain.first_break();
  KELNO_TRY_VOID(vector_widths(store, report));
  return report;
}

}  // namespace kelno::store
