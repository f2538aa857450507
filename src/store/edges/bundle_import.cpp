#include "store/edges/bundle_import.hpp"

#include <algorithm>
#include <map>
#include <new>
#include <unordered_set>
#include <vector>

#include "core/anon/anon_policy.hpp"
#include "core/authz/audit_observation.hpp"
#include "core/authz/engine_namespaces.hpp"
#include "core/file/regular_file.hpp"
#include "core/json/debug_quote.hpp"
#include "core/record/field_scan.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/record/grain_reader.hpp"
#include "store/edges/bundle_authors.hpp"
#include "store/edges/bundle_format.hpp"
#include "store/edges/bundle_ingress.hpp"
#include "store/edges/bundle_insert.hpp"
#include "store/edges/run_links.hpp"
#include "store/write/erase_where.hpp"
#include "store/write/forget_grain.hpp"
#include "store/edges/superseded_parents.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/governance/audit_link.hpp"
#include "store/governance/imported_audit_chains.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/grain_prep.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/run_record_erasure.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/legal_hold.hpp"
#include "store/write/stored_hashes.hpp"
#include "store/write/supersede.hpp"

namespace kelno::store {
namespace {

using core::ErrorKind;
using core::Result;

// The addresses this memory's op log holds as erased: their last operation
// here is a tombstone. A bundle never brings one of them back (a backup or a
// replica cut before the erasure would restore the person silently), unless
// the bundle itself erases it first, after which its own records replay the
// source's history.
class ErasedHere {
 public:
  static Result<ErasedHere> load(Db& db) {
    ErasedHere out;
    KELNO_TRY(auto rows, db.query("SELECT hash, op FROM oplog WHERE hash IN (SELECT hash FROM oplog WHERE op = ?1) "
                                  "ORDER BY op_seq",
                                  {kOpTombstone}));
    for (const Row& row : rows) {
      auto bytes = row.blob(0);
      auto op = row.integer(1);
      if (!bytes || !op) continue;
      auto hash = core::Hash::try_from_bytes(*bytes);
      if (!hash) continue;
      if (*op == kOpTombstone) {
        out.hashes_.insert(std::move(*hash));
      } else {
        out.hashes_.erase(*hash);
      }
    }
    return out;
  }

  // Counts the record as skipped when it would store an erased grain.
  bool refuses(const core::Hash& hash, BundleImportReport& report) const {
    if (!hashes_.contains(hash)) return false;
    ++report.skipped;
    ++report.erased_here;
    return true;
  }

  void replayed_tombstone(const core::Hash& hash) { hashes_.erase(hash); }

 private:
  std::unordered_set<core::Hash> hashes_;
};

// Consecutive adds are stored a chunk per transaction. Every other record
// first stores the adds before it, so each record still sees the memory as
// the records before it left it. Whether a chunk's grains are stored here
// already is asked for the whole chunk at once: nothing the chunk's earlier
// records do changes it, as none is stored before the chunk is. While a
// chunk is written, a helper decodes the next one's records.
class PendingAdds {
 public:
  static constexpr std::size_t kChunk = 4096;

  PendingAdds(Kelno& store, JournalRecords journal) : store_(store), journal_(journal) {}

  Result<void> add(BundleRecord& r, BundleImportReport& report, const ErasedHere& erased) {
    records_.push_back(&r);
    // A chunk is written once the next one is known, to be decoded beside it.
    if (records_.size() == 2 * kChunk) return write_chunk(report, erased);
    return {};
  }

  Result<void> flush(BundleImportReport& report, const ErasedHere& erased) {
    while (!records_.empty()) KELNO_TRY_VOID(write_chunk(report, erased));
    return {};
  }

 private:
  using Decoded = std::optional<Result<DecodedGrain>>;

  Result<void> write_chunk(BundleImportReport& report, const ErasedHere& erased) {
    const std::size_t n = std::min(kChunk, records_.size());
    const std::span<BundleRecord* const> records(records_.data(), n);
    std::vector<core::Hash> hashes;
    hashes.reserve(n);
    for (const BundleRecord* r : records) hashes.push_back(r->hash);
    KELNO_TRY(auto stored, stored_hashes(store_.db(), hashes));
    std::unordered_set<core::Hash> taken;
    std::vector<IncomingBlob> chunk;
    chunk.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      BundleRecord& r = *records[k];
      const bool here = stored.contains(r.hash);
      if (!here && !r.blob.empty() && erased.refuses(r.hash, report)) continue;
      if (here || r.blob.empty() || !taken.insert(r.hash).second) {
        ++report.skipped;
        continue;
      }
      Decoded decoded;
      if (k < decoded_.size()) decoded = std::move(decoded_[k]);
      chunk.push_back(IncomingBlob{std::move(r.blob), r.hash, kOpAdd, r.hlc, std::move(decoded)});
    }
    const std::span<BundleRecord* const> next(records_.data() + n, std::min(kChunk, records_.size() - n));
    std::vector<Decoded> ahead(next.size());
    const bool count_tokens = counts_tokens(store_);
    const std::function<void()> decode_next = [&] { decode_ahead(next, count_tokens, ahead); };
    const std::uint64_t applied = chunk.size();
    std::optional<MachineryWrite> machinery;
    if (journal_ == JournalRecords::Restore) machinery.emplace();
    KELNO_TRY_VOID(insert_blobs(store_, std::move(chunk), &decode_next));
    report.applied += applied;
    records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(n));
    decoded_ = std::move(ahead);
    return {};
  }

  // Touches only the records' bytes and `out`. A record that cannot be
  // decoded now (no memory for it) is decoded again when it is stored,
  // which reports what fails.
  static void decode_ahead(std::span<BundleRecord* const> records, bool count_tokens, std::vector<Decoded>& out) {
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (records[k]->blob.empty()) continue;
      try {
        out[k] = decode_for_prep(std::span<const std::uint8_t>(records[k]->blob), count_tokens);
      } catch (const std::bad_alloc&) {
        out[k].reset();
      }
    }
  }

  Kelno& store_;
  JournalRecords journal_;
  // The records not yet written, in file order; the bundle owns them.
  std::vector<BundleRecord*> records_;
  // The decodes of the first of them, made while the chunk before was
  // written; empty when none was.
  std::vector<Decoded> decoded_;
};

Result<void> apply_supersede(Kelno& store, BundleRecord& r, BundleImportReport& report, JournalRecords journal,
                             const ErasedHere& erased) {
  Db& db = store.db();
  KELNO_TRY(bool stored, has_grain(db, r.hash));
  if (!stored && erased.refuses(r.hash, report)) return {};
  Bytes blob;
  bool inserted = false;
  if (r.blob.empty()) {
    if (stored) {
      KELNO_TRY(auto own, blob_by_hash(db, r.hash));
      if (own) blob = std::move(*own);
    }
    if (blob.empty()) {
      ++report.skipped;
      return {};
    }
  } else {
    blob = r.blob;
  }
  std::vector<core::Hash> parents;
  bool machinery_successor = false;
  if (auto grain = core::deserialize_blob(std::span<const std::uint8_t>(blob))) {
    parents = superseded_parents(*grain);
    machinery_successor = machinery_record(*grain).has_value();
  }
  // A successor the source's machinery wrote gives a record its new version
  // as it did there; any other successor of a machinery record is refused,
  // before anything of the record is stored (a host write could not have
  // stored it).
  const bool restored = journal == JournalRecords::Restore && machinery_successor;
  if (!restored) {
    for (const core::Hash& parent : parents) KELNO_TRY_VOID(require_replaceable(store, parent));
  }
  std::optional<MachineryWrite> machinery;
  if (journal == JournalRecords::Restore) machinery.emplace();
  if (!r.blob.empty() && !stored) {
    KELNO_TRY_VOID(insert_blob(store, std::move(r.blob), r.hash, kOpSupersede, r.hlc));
    inserted = true;
  }
  bool flipped = false;
  for (const core::Hash& parent : parents) {
    KELNO_TRY(bool done, apply_supersede_flip(store, parent, r.hash));
    flipped = flipped || done;
  }
  if (inserted) {
    ++report.applied;
  } else if (flipped) {
    KELNO_TRY_VOID(log_op(store, r.hash, r.hlc));
    ++report.applied;
  } else {
    ++report.skipped;
  }
  return {};
}

Result<void> apply_tombstone(Kelno& store, const BundleRecord& r, BundleImportReport& report) {
  KELNO_TRY(auto stored, blob_by_hash(store.db(), r.hash));
  if (!stored) {
    ++report.skipped;
    return {};
  }
  if (auto grain = core::deserialize_blob(std::span<const std::uint8_t>(*stored))) {
    KELNO_TRY(const bool chained, is_chained_audit_record(store, *grain));
    if (chained) {
      ++report.skipped;
      return {};
    }
  }
  KELNO_TRY_VOID(store.check_writable("import a bundle"));
  // Erased as the source's erasure left it: the dictionary entries, words,
  // blobs and telemetry only this grain used go with it.
  auto forgotten = erase_where(store, HashScope{{r.hash}});
  if (forgotten) {
    if (!forgotten->cleanup_failures.empty())
      return std::unexpected(core::KelnoError::storage("the grain " + r.hash.to_hex() +
                                                       " is erased, but its cleanup failed: " +
                                                       forgotten->cleanup_failures.front()));
    ++(forgotten->grains_erased > 0 ? report.applied : report.skipped);
    return {};
  }
  switch (forgotten.error().kind()) {
    case ErrorKind::LegalHold:
      ++report.skipped;
      ++report.held_tombstones;
      return {};
    default:
      return std::unexpected(std::move(forgotten).error());
  }
}

// Whether the record's grain (the one it carries, else the one stored here)
// lies in the rights namespace.
Result<bool> names_rights(Kelno& store, const BundleRecord& r) {
  Bytes stored;
  if (r.blob.empty()) {
    KELNO_TRY(auto own, blob_by_hash(store.db(), r.hash));
    if (!own) return false;
    stored = std::move(*own);
  }
  auto grain = core::deserialize_blob(std::span<const std::uint8_t>(r.blob.empty() ? stored : r.blob));
  return grain && grain->get_str("namespace").value_or("shared") == kUnattestedRightsNamespace;
}

core::KelnoError journal_record_refused(std::size_t index, const core::Hash& hash, const MachineryRecord& record) {
  std::string message = "bundle record " + std::to_string(index) + " (" + hash.to_hex() + ") is ";
  message.append(record.what);
  if (!record.run_id.empty()) {
    message.append(" of run ");
    core::append_quote_debug(message, record.run_id);
  }
  message.append(
      ", which only the run machinery writes: only a memory's own backup brings one, through import_bundle "
      "\u2014 refusing the whole bundle, nothing was imported");
  return core::KelnoError::authorization_denied(std::move(message));
}

core::KelnoError two_runs_refused(const std::string& run_id, const core::Hash& carried, const core::Hash& held) {
  std::string message = "the bundle carries run ";
  core::append_quote_debug(message, run_id);
  message.append(" under the manifest link " + carried.to_hex() +
                 ", but this memory holds another run of that id, under the manifest link " + held.to_hex() +
                 ": importing it would mix two runs under one id \u2014 restore it into a memory without that run; "
                 "refusing the whole bundle, nothing was imported");
  return core::KelnoError::validation(std::move(message));
}

core::KelnoError unlinked_run_refused(std::size_t index, const core::Hash& hash, const MachineryRecord& record) {
  std::string message = "bundle record " + std::to_string(index) + " (" + hash.to_hex() + ") is ";
  message.append(record.what);
  message.append(" of run ");
  core::append_quote_debug(message, record.run_id);
  message.append(
      ", but the bundle carries no manifest link of that run, so nothing says which run it belongs to: it could "
      "act on a run of that id this memory holds \u2014 cut the bundle again with this version, which carries the "
      "link of every run its records name; refusing the whole bundle, nothing was imported");
  return core::KelnoError::validation(std::move(message));
}

core::KelnoError foreign_erasure_refused(std::size_t index, const core::Hash& hash, const std::string& run_id,
                                         const core::Hash& held) {
  std::string message = "bundle record " + std::to_string(index) + " (" + hash.to_hex() +
                        ") is the record of an erasure of records of run ";
  core::append_quote_debug(message, run_id);
  message.append(", but of another run of that id than the one this memory holds under the manifest link " +
                 held.to_hex() +
                 ": importing it would make this memory's run report erasures it never had \u2014 restore it into a "
                 "memory without that run; refusing the whole bundle, nothing was imported");
  return core::KelnoError::validation(std::move(message));
}

// Whether an erasure record names the run this memory holds under `held`:
// by the links it names, or, written before erasure records named links,
// by the bundle bringing a held link of the run or by this memory having
// held every record it names.
Result<bool> names_held_run(Kelno& store, const RunErasureNote& note, const std::vector<core::Hash>& held,
                            const std::map<std::string, std::vector<core::Hash>>& carried) {
  auto is_held = [&](const core::Hash& link) { return std::find(held.begin(), held.end(), link) != held.end(); };
  if (note.links) return std::any_of(note.links->begin(), note.links->end(), is_held);
  if (auto it = carried.find(note.run_id); it != carried.end() && std::any_of(it->second.begin(), it->second.end(), is_held))
    return true;
  std::vector<core::Hash> named;
  for (const auto& [what, hash] : note.records) named.push_back(hash);
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  KELNO_TRY(auto stored, ever_stored(store, named));
  return stored.size() == named.size();
}

// The record's grain when it is an observation in the audit namespace (the
// only place an audit record or a per-run erasure record can be), decoded;
// nothing for any other record, which a header scan tells without decoding.
std::optional<core::DeserializedGrain> audit_observation_in(const BundleRecord& r) {
  if (r.blob.empty()) return std::nullopt;
  const std::span<const std::uint8_t> bytes(r.blob);
  if (auto scan = core::FieldScan::read(bytes)) {
    if (scan->grain_type() != core::GrainType::Observation ||
        scan->get_str("namespace") != std::optional(core::kAuditNamespace))
      return std::nullopt;
  }
  auto grain = core::deserialize_blob(bytes);
  if (!grain) return std::nullopt;
  return std::move(*grain);
}

// The erasure records of runs' records the bundle carries, each held
// against the run of its id this memory holds: one of another memory's run
// of the same id would have this memory's run report erasures it never had.
Result<void> check_erasure_records(Kelno& store, const Bundle& bundle,
                                   const std::map<std::string, std::vector<core::Hash>>& carried) {
  for (std::size_t i = 0; i < bundle.records.size(); ++i) {
    const BundleRecord& r = bundle.records[i];
    auto grain = audit_observation_in(r);
    if (!grain) continue;
    auto note = run_erasure_note(*grain);
    if (!note) continue;
    KELNO_TRY(auto held, held_manifest_links(store, note->run_id));
    if (held.empty()) continue;
    KELNO_TRY(bool own, names_held_run(store, *note, held, carried));
    if (!own) return std::unexpected(foreign_erasure_refused(i, r.hash, note->run_id, held.front()));
  }
  return {};
}

core::KelnoError engine_namespace_refused(std::size_t index, const core::Hash& hash, std::string_view ns,
                                          bool erases) {
  std::string message = "bundle record " + std::to_string(index) + " (" + hash.to_hex() + ") ";
  message.append(erases ? "erases a grain in " : "is a grain in ");
  message.append("the engine's namespace ");
  core::append_quote_debug(message, ns);
  message.append(
      ", which only the engine writes: only a memory's own backup brings its records, through import_bundle "
      "\u2014 refusing the whole bundle, nothing was imported");
  return core::KelnoError::authorization_denied(std::move(message));
}

// A third party's bundle neither stores nor erases a grain in the engine's
// namespaces: a grant, an audit record or a loop record it brought would be
// believed as the engine's own.
Result<void> check_engine_namespaces(Kelno& store, const Bundle& bundle) {
  for (std::size_t i = 0; i < bundle.records.size(); ++i) {
    const BundleRecord& r = bundle.records[i];
    std::optional<Bytes> held;
    if (r.blob.empty()) {
      if (r.op != kOpTombstone) continue;
      KELNO_TRY(held, blob_by_hash(store.db(), r.hash));
      if (!held) continue;
    }
    const std::span<const std::uint8_t> bytes(r.blob.empty() ? *held : r.blob);
    auto grain = core::deserialize_blob(bytes);
    if (!grain) continue;
    const std::string_view ns = grain->get_str("namespace").value_or("shared");
    if (core::is_engine_namespace(ns)) return std::unexpected(engine_namespace_refused(i, r.hash, ns, r.blob.empty()));
  }
  return {};
}

// The run machinery's records the bundle carries, checked before anything
// is written: from a pack, any one refuses the bundle. From a backup, every
// record naming a run must come with that run's manifest link (the writer
// sends the links of the runs an increment's records name), and a link of
// a run this memory holds under another link refuses the bundle: either
// would let one memory's records act on another's run of the same id.
Result<void> check_journal_records(Kelno& store, const Bundle& bundle, JournalRecords journal) {
  std::map<std::string, std::vector<core::Hash>> links;
  // The first record naming each run, for the refusal.
  std::map<std::string, std::pair<std::size_t, MachineryRecord>> named;
  for (std::size_t i = 0; i < bundle.records.size(); ++i) {
    const BundleRecord& r = bundle.records[i];
    if (r.blob.empty()) continue;
    // parse_bundle decoded every blob already.
    auto record = machinery_record_in(r.blob);
    if (!record) continue;
    if (journal == JournalRecords::Refuse) return std::unexpected(journal_record_refused(i, r.hash, *record));
    if (is_manifest_link(*record)) links[record->run_id].push_back(r.hash);
    if (!record->run_id.empty()) named.try_emplace(record->run_id, i, *record);
  }
  // With no run's records in it, a third party's bundle still brings none
  // of the engine's other records.
  if (journal == JournalRecords::Refuse) KELNO_TRY_VOID(check_engine_namespaces(store, bundle));
  for (const auto& [run_id, first] : named) {
    if (!links.contains(run_id))
      return std::unexpected(unlinked_run_refused(first.first, bundle.records[first.first].hash, first.second));
  }
  for (const auto& [run_id, carried] : links) {
    KELNO_TRY(auto held, held_manifest_links(store, run_id));
    for (const core::Hash& link : held) {
      if (std::find(carried.begin(), carried.end(), link) == carried.end())
        return std::unexpected(two_runs_refused(run_id, carried.front(), link));
    }
  }
  return check_erasure_records(store, bundle, links);
}

// The chain links of the chained audit records the bundle carries.
std::vector<AuditLink> carried_audit_links(const Bundle& bundle) {
  std::vector<AuditLink> out;
  for (const BundleRecord& r : bundle.records) {
    auto grain = audit_observation_in(r);
    if (!grain) continue;
    if (auto link = audit_link(*grain)) out.push_back(std::move(*link));
  }
  return out;
}

// A non-negative integer "updated_at", else 0.
std::uint64_t updated_at(const core::Json& v) {
  if (!v.is_object()) return 0;
  auto it = v.find("updated_at");
  return it != v.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// Why a travelling declaration would not read here, or nothing. The
// memory's own readers of these rows would refuse it later, failing every
// read or forget in its namespace, so the whole bundle is refused instead
// of the row being dropped while the import reports success.
std::optional<std::string> unreadable_declaration(std::string_view key, std::string_view value) {
  if (key.starts_with("anon:")) {
    auto policy = core::anon::AnonPolicy::from_json(value);
    if (!policy) return policy.error().to_string();
    return std::nullopt;
  }
  if (key.starts_with("hold:") || key.starts_with("retention_floor:")) {
    auto parsed = core::parse_json(value);
    if (!parsed) return parsed.error().to_string();
  }
  return std::nullopt;
}

// Rows this import would consider: the replicated prefixes, and with
// `until` only legal holds.
bool considered(std::string_view key, std::optional<std::int64_t> until) {
  if (until && !key.starts_with("hold:")) return false;
  return is_replicated_meta_key(key);
}

// A declaration keyed by namespace is written under the namespace's NFC
// form, the form its grains are stored under.
std::string namespace_key_in_nfc(const std::string& key) {
  for (std::string_view prefix : {std::string_view("hold:"), std::string_view("retention_floor:"),
                                  std::string_view("anon:")}) {
    if (key.starts_with(prefix)) return std::string(prefix) + key_namespace(std::string_view(key).substr(prefix.size()));
  }
  return key;
}

Result<bool> apply_meta_row(Kelno& store, const std::string& key, const std::string& value,
                            std::optional<std::int64_t> until) {
  if (!considered(key, until)) return false;
  if (key.starts_with("hold:")) {
    return placing_hold(store, [&]() -> Result<bool> {
      KELNO_TRY(auto held, store.meta_get(key));
      if (held) return false;
      KELNO_TRY_VOID(store.meta_put(key, value));
      return true;
    });
  }
  KELNO_TRY(auto local, store.meta_get(key));
  if (!local) {
    KELNO_TRY_VOID(store.meta_put(key, value));
    return true;
  }
  if (!key.starts_with("qry:") && !key.starts_with("tpl:")) return false;
  auto incoming = core::parse_json(value, core::DuplicateKeys::KeepLast);
  if (!incoming) return false;
  auto mine = core::parse_json(*local, core::DuplicateKeys::KeepLast);
  const core::Json local_value = mine ? *mine : core::Json();
  if (updated_at(*incoming) <= updated_at(local_value)) return false;
  if (local_value.is_object() && incoming->is_object()) {
    if (auto it = local_value.find("last_run_at"); it != local_value.end() && !it->is_null())
      (*incoming)["last_run_at"] = *it;
  }
  KELNO_TRY_VOID(store.meta_put(key, core::write_sorted(*incoming)));
  return true;
}

}  // namespace

Result<Bundle> load_bundle(std::string_view path) {
  const std::string file(path);
  // Parsing copies every blob out of the file's bytes: a bundle that fits
  // once may not fit twice.
  try {
    auto bytes = core::read_regular_bytes(file, kMaxBundleFile);
    if (!bytes) return std::unexpected(core::KelnoError::storage(file + ": " + bytes.error()));
    return parse_bundle(*bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(core::KelnoError::storage(
        file + ": the bundle could not be held in memory while it was checked; nothing was imported"));
  }
}

Result<BundleImportReport> import_bundle_until(Kelno& store, std::string_view path, std::optional<std::int64_t> until,
                                               JournalRecords journal) {
  KELNO_TRY(Bundle bundle, load_bundle(path));
  return apply_bundle(store, std::move(bundle), until, journal);
}

Result<AuthorCounts> check_bundle(Kelno& store, const Bundle& bundle, std::optional<std::int64_t> until,
                                  JournalRecords journal) {
  for (const auto& [key, value] : bundle.meta) {
    if (!considered(key, until)) continue;
    if (auto why = unreadable_declaration(key, value)) {
      return std::unexpected(core::KelnoError::format("bundle meta row " + key + " does not read: " + *why +
                                                      " \u2014 refusing the whole bundle, nothing was imported"));
    }
  }
  KELNO_TRY_VOID(check_journal_records(store, bundle, journal));
  KELNO_TRY_VOID(check_bundle_ingress(store, bundle));
  return check_bundle_authors(store, bundle);
}

Result<void> check_bundle_writable(Kelno& store, const Bundle& bundle) {
  if (!store.read_only()) return {};
  for (const BundleRecord& r : bundle.records) {
    KELNO_TRY(bool held, has_grain(store.db(), r.hash));
    // A grain to store, or a held one to erase: the import writes there.
    const bool writes = r.op == kOpTombstone ? held : !held && !r.blob.empty();
    if (writes) return store.check_writable("import a bundle");
  }
  for (const auto& [key, value] : bundle.meta) {
    if (!considered(key, std::nullopt)) continue;
    KELNO_TRY(auto local, store.meta_get(key));
    if (!local) return store.check_writable("import a bundle");
  }
  return {};
}

Result<BundleImportReport> apply_bundle(Kelno& store, Bundle bundle, std::optional<std::int64_t> until,
                                        JournalRecords journal) {
  KELNO_TRY(AuthorCounts authors, check_bundle(store, bundle, until, journal));
  const std::vector<AuditLink> audit_links = carried_audit_links(bundle);
  KELNO_TRY(ErasedHere erased, ErasedHere::load(store.db()));
  BundleImportReport report;
  PendingAdds adds(store, journal);
  report.attested = authors.attested;
  report.signed_unknown = authors.signed_unknown;
  report.unsigned_ = authors.unsigned_;
  for (BundleRecord& r : bundle.records) {
    if (until && r.hlc > *until) {
      ++report.skipped;
      continue;
    }
    if (authors.required) {
      KELNO_TRY(bool rights, names_rights(store, r));
      if (rights) {
        ++report.skipped;
        continue;
      }
    }
    if (r.op == kOpAdd) {
      KELNO_TRY_VOID(adds.add(r, report, erased));
      continue;
    }
    KELNO_TRY_VOID(adds.flush(report, erased));
    switch (r.op) {
      case kOpSupersede:
        KELNO_TRY_VOID(apply_supersede(store, r, report, journal, erased));
        break;
      default:  // parse_bundle admits only the three codes
        erased.replayed_tombstone(r.hash);
        KELNO_TRY_VOID(apply_tombstone(store, r, report));
        break;
    }
  }

  KELNO_TRY_VOID(adds.flush(report, erased));
  // The audit records brought here keep the chain they were written in.
  KELNO_TRY_VOID(note_imported_audit_chains(store, audit_links));

  bool policies_changed = false;
  for (const auto& [given_key, value] : bundle.meta) {
    const std::string key = namespace_key_in_nfc(given_key);
    KELNO_TRY(bool written, apply_meta_row(store, key, value, until));
    if (!written) {
      ++report.meta_skipped;
      continue;
    }
    ++report.meta_written;
    report.meta_changed.push_back(key);
    policies_changed = policies_changed || key.starts_with("anon:");
  }
  if (policies_changed) KELNO_TRY_VOID(reload_anon_policies(store));
  return report;
}

}  // namespace kelno::store
