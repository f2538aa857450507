/*
 * Gathers what a store holds about one identity, as decoded grains or as a bundle file. Both entry
 * points normalize namespace and subject to NFC, pass the identity request check, turn the
 * namespace into its term id and let select_identity pick sequences, which become the IN list of
 * one query. The report also takes in the selection of the ingress alias; the bundle joins the op
 * log instead. A row that decode_row refuses fails the whole call, so neither hands back a partial
 * result.
 */
#include "store/governance/subject_report.hpp"

#include "core/grain/grain_type.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/fill.hpp"
#include "core/text/unicode.hpp"
#include "store/anon_gate.hpp"
#include "store/edges/bundle_export.hpp"
#include "store/edges/bundle_format.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/identity_selection.hpp"

namespace kelno::store {

namespace {

// Tombstones never travel in a subject's bundle.
constexpr std::int64_t kOpTombstone = 3;

}  // namespace

core::Json report_grain_json(const core::DeserializedGrain& grain) {
  core::Json fields = core::Json::object();
  for (const auto& [name, value] : grain.fields) fields[name] = value;
  return core::Json{
      {"fields", std::move(fields)}, {"hash", grain.hash.to_hex()}, {"type", core::as_str(grain.grain_type)}};
}

core::Result<SubjectReport> subject_report_with(Kelno& store, std::string_view ns_given,
                                                std::string_view subject_given, bool text_mentions) {
  KELNO_TRY(const std::string ns, core::to_nfc(ns_given));
  KELNO_TRY(const std::string subject, core::to_nfc(subject_given));
  KELNO_TRY_VOID(check_identity_request(store, "subject_report", ns, subject, text_mentions));
  SubjectReport out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return out;
  KELNO_TRY(IdentitySelection selection, select_identity(store, *ns_id, subject, text_mentions));
  out.identity_names = std::move(selection.identity_names);
  std::vector<std::int64_t> seqs = std::move(selection.seqs);
  // Looked up with the normalized names. The alias then goes through the same selection as if it
  // were the subject, and its names and sequences are appended to the first ones.
  KELNO_TRY(auto alias, store.anon().ingress_alias(ns, subject));
  if (alias) {
    KELNO_TRY(IdentitySelection aliased, select_identity(store, *ns_id, *alias, text_mentions));
    out.identity_names.insert(out.identity_names.end(), aliased.identity_names.begin(), aliased.identity_names.end());
    seqs.insert(seqs.end(), aliased.seqs.begin(), aliased.seqs.end());
  }
  // Both selections can pick the same grain. IN would return its row once anyway; this keeps the
  // list free of repeats.
  seqs = unique_seqs(std::move(seqs));
  // identity_names is already filled, so a report can name identities and still hold no grains.
  if (seqs.empty()) return out;
  // The sequences are integers from the store, so they are written into the statement; the
  // subject's text never is.
  KELNO_TRY(auto rows, store.db().query(
                           core::fill("SELECT blob, hash FROM grains WHERE seq IN ({}) ORDER BY seq", {seq_csv(seqs)}),
                           {}));
  out.grains.reserve(rows.size());
  for (const Row& row : rows) {
    auto blob = row.blob(0);
    if (!blob) continue;
    // A subject is shown what is stored about them: a record altered since
    // it was written is refused, never reported as theirs.
    KELNO_TRY(auto grain, decode_row(std::span<const std::uint8_t>(*blob),
                                     std::span<const std::uint8_t>(row.blob(1).value_or(Bytes{}))));
    out.grains.push_back(std::move(grain));
  }
  return out;
}

core::Result<SubjectBundleWritten> subject_bundle_with(Kelno& store, std::string_view ns_given,
                                                       std::string_view subject_given, bool text_mentions,
                                                       std::string_view path) {
  KELNO_TRY(const std::string ns, core::to_nfc(ns_given));
  KELNO_TRY(const std::string subject, core::to_nfc(subject_given));
  KELNO_TRY_VOID(check_identity_request(store, "subject_bundle", ns, subject, text_mentions));
  std::vector<BundleRecord> records;
  SubjectBundleWritten out;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (ns_id) {
    KELNO_TRY(IdentitySelection selection, select_identity(store, *ns_id, subject, text_mentions));
    const std::vector<std::int64_t> seqs = unique_seqs(std::move(selection.seqs));
    if (!seqs.empty()) {
      // Gives one row per op-log entry, not per grain: a grain with two entries that are not
      // tombstones becomes two records with the same hash and blob, and counts twice in ops.
      KELNO_TRY(auto rows, store.db().query(core::fill("SELECT o.op_seq, o.hlc, o.op, g.hash, g.blob FROM oplog o "
                                                       "JOIN grains g ON g.hash = o.hash WHERE g.seq IN ({}) "
                                                       "AND o.op != ?1 ORDER BY o.op_seq",
                                                       {seq_csv(seqs)}),
                                            {SqlValue{kOpTombstone}}));
      for (const Row& row : rows) {
        auto op_seq = row.integer(0);
        auto hlc = row.integer(1);
        auto op = row.integer(2);
        auto hash_bytes = row.blob(3);
        auto blob = row.blob(4);
        // A row lacking one of these values is left out and does not fail the bundle; ops counts
        // only what was added.
        if (!op_seq || !hlc || !op || !hash_bytes || !blob) continue;
        auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*hash_bytes));
        if (!hash) continue;
        // The bundle carries each record under its address; one altered
        // since it was written would travel as what it never was.
        if (!blob->empty()) {
          // Only the check matters here, the decoded grain is dropped. An empty blob skips it and
          // still becomes a record.
          KELNO_TRY_VOID(decode_row(std::span<const std::uint8_t>(*blob), std::span<const std::uint8_t>(*hash_bytes)));
        }
        // The blob is moved out last, after the check that reads it.
        records.push_back(BundleRecord{static_cast<std::uint8_t>(*op & 0xff), *hlc, *hash, std::move(*blob)});
        // Rows ascend by op_seq, so the last assignment is the highest one exported.
        out.last_op_seq = static_cast<std::uint64_t>(*op_seq);
      }
    }
  }
  // Runs for an unknown namespace or an empty selection too, which yields a bundle of no records.
  // The writer is told whether the store has a blob key, not the key.
  KELNO_TRY(std::int64_t bytes, write_bundle_file(path, encode_bundle({}, records), store.blob_key().has_value()));
  out.ops = records.size();
  out.bytes = static_cast<std::uint64_t>(bytes);
  return out;
}

}  // namespace kelno::store
