#include "store/edges/bundle_export.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>

#include "store/blob/blob_file.hpp"
#include "store/edges/bundle_format.hpp"
#include "store/edges/run_links.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/machinery_record.hpp"

namespace kelno::store {
namespace {

// The mode a file created by open(2) with 0666 gets under the process's
// umask, read without changing it (umask(2) itself sets it, for every
// thread at once).
mode_t default_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    try {
      return static_cast<mode_t>(0666 & ~std::stoi(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      break;
    }
  }
  return 0644;
}

// The manifest links of the runs whose records the stretch carries without
// their link (an increment cut after a run started), as records of their
// own: an import needs a run's link to know which run the records are of.
// A link the importing memory holds already is skipped there.
core::Result<std::vector<BundleRecord>> links_of_named_runs(Kelno& store,
                                                            const std::vector<BundleRecord>& records) {
  std::set<std::string> named;
  std::set<core::Hash> carried;
  for (const BundleRecord& r : records) {
    if (r.blob.empty()) continue;
    auto record = machinery_record_in(r.blob);
    if (!record || record->run_id.empty()) continue;
    if (is_manifest_link(*record)) carried.insert(r.hash);
    named.insert(record->run_id);
  }
  std::vector<core::Hash> missing;
  for (const std::string& run_id : named) {
    KELNO_TRY(auto links, held_manifest_links(store, run_id));
    for (const core::Hash& link : links)
      if (carried.insert(link).second) missing.push_back(link);
  }
  std::vector<BundleRecord> out;
  if (missing.empty()) return out;
  // Each link is sent as the entry that stored it, with its clock value.
  // The op log has no index by address: one pass per chunk finds them.
  constexpr std::size_t kChunk = 500;
  std::set<core::Hash> sent;
  for (std::size_t first = 0; first < missing.size(); first += kChunk) {
    const std::size_t count = std::min(kChunk, missing.size() - first);
    std::string sql = "SELECT hash, hlc, op FROM oplog WHERE op <> 3 AND hash IN (";
    Params params;
    for (std::size_t i = 0; i < count; ++i) {
      sql += (i ? ",?" : "?") + std::to_string(i + 1);
      params.push_back(hash_param(missing[first + i]));
    }
    sql += ") ORDER BY op_seq";
    KELNO_TRY(auto entries, store.db().query(sql, std::move(params)));
    for (const Row& row : entries) {
      auto bytes = row.blob(0);
      if (!bytes) continue;
      auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*bytes));
      if (!hash || !sent.insert(*hash).second) continue;
      KELNO_TRY(auto blob, checked_blob_by_hash(store.db(), *hash));
      if (!blob) continue;
      BundleRecord r;
      r.op = static_cast<std::uint8_t>(row.integer(2).value_or(1));
      r.hlc = row.integer(1).value_or(0);
      r.hash = *hash;
      r.blob = std::move(*blob);
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

core::Result<std::int64_t> write_bundle_file(std::string_view path, const Bytes& bytes, bool owner_only) {
  const std::string target(path);
  // A sealed memory's bundle stays owner-only (it holds the memory's words
  // in the clear); another gets the mode the process's umask gives. The
  // file layer places it whole and durable, or leaves the name as it was.
  std::optional<mode_t> mode;
  if (!owner_only) mode = default_file_mode();
  KELNO_TRY_VOID(replace_file_durably(target, std::span<const std::uint8_t>(bytes), ".partial-", mode));
  std::error_code ec;
  const auto size = std::filesystem::file_size(target, ec);
  return ec ? 0 : static_cast<std::int64_t>(size);
}

core::Result<BundleWritten> bundle_since(Kelno& store, std::int64_t since, std::string_view path) {
  Db& db = store.db();
  KELNO_TRY(auto entries, db.query("SELECT op_seq, hlc, op, hash FROM oplog WHERE op_seq > ?1 ORDER BY op_seq", {since}));

  std::map<std::string, std::string> meta;
  for (std::string_view prefix : replicated_meta_prefixes()) {
    KELNO_TRY(auto rows, store.meta_scan(prefix));
    for (auto& [rest, value] : rows) meta.insert_or_assign(std::string(prefix) + rest, normalise_meta_value(value));
  }

  std::vector<BundleRecord> records;
  records.reserve(entries.size());
  BundleWritten out{0, 0, since};
  for (const Row& row : entries) {
    auto hash_bytes = row.blob(3);
    if (!hash_bytes) continue;
    auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(*hash_bytes));
    if (!hash) continue;
    BundleRecord r;
    r.op = static_cast<std::uint8_t>(row.integer(2).value_or(0));
    r.hlc = row.integer(1).value_or(0);
    r.hash = *hash;
    if (r.op != 3) {
      KELNO_TRY(auto blob, checked_blob_by_hash(db, r.hash));
      if (blob) r.blob = std::move(*blob);
    }
    out.cursor = row.integer(0).value_or(out.cursor);
    records.push_back(std::move(r));
  }
  KELNO_TRY(auto links, links_of_named_runs(store, records));
  records.insert(records.begin(), std::make_move_iterator(links.begin()), std::make_move_iterator(links.end()));
  KELNO_TRY(out.bytes, write_bundle_file(path, encode_bundle(meta, records), store.blob_key().has_value()));
  out.ops = static_cast<std::int64_t>(records.size());
  return out;
}

}  // namespace kelno::store
