#include "store/edges/bundle_export.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "store/edges/bundle_format.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {
namespace {

core::KelnoError io_error(const std::string& what) {
  return core::KelnoError::storage(what + ": " + std::strerror(errno));
}

core::Result<void> write_replacing(const std::string& path, const Bytes& bytes) {
  const std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(io_error(partial));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      auto err = io_error(partial);
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      return std::unexpected(std::move(err));
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return std::unexpected(core::KelnoError::storage(path + ": " + ec.message()));
  }
  return {};
}

}  // namespace

core::Result<std::int64_t> write_bundle_file(std::string_view path, const Bytes& bytes) {
  const std::string target(path);
  KELNO_TRY_VOID(write_replacing(target, bytes));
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
  KELNO_TRY(out.bytes, write_bundle_file(path, encode_bundle(meta, records)));
  out.ops = static_cast<std::int64_t>(records.size());
  return out;
}

}  // namespace kelno::store
