#include "store/recall/change_feed.hpp"

#include <algorithm>
#include <limits>

#include "core/authz/ns_scope.hpp"
#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/recall/term_names.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kFeedAll =
    "SELECT op_seq, hlc, op, hash, ns FROM oplog WHERE op_seq > ?1 ORDER BY op_seq LIMIT ?2";
constexpr std::string_view kNewest = "SELECT op_seq, hash FROM oplog ORDER BY op_seq DESC LIMIT 1";
constexpr std::string_view kAt = "SELECT hash FROM oplog WHERE op_seq = ?1";
// The grains derived from one parent, in every namespace. The provenance
// index leads with the namespace, so the parent is looked up in each of the
// index's namespaces in turn (found one index probe each, as the op log's
// below) and among rows without one: the cost follows the namespaces and
// the answer, where a lookup by parent alone scans the memory's whole
// provenance.
constexpr std::string_view kDerived =
    "WITH RECURSIVE n(ns) AS (SELECT MIN(ns) FROM prov_idx WHERE ns IS NOT NULL"
    " UNION ALL SELECT (SELECT MIN(ns) FROM prov_idx WHERE ns > n.ns) FROM n WHERE n.ns IS NOT NULL),"
    " hits(seq) AS (SELECT p.seq FROM n JOIN prov_idx p ON p.ns = n.ns AND p.parent = ?1"
    " UNION ALL SELECT seq FROM prov_idx WHERE ns IS NULL AND parent = ?1)"
    " SELECT g.blob, g.hash FROM hits h JOIN grains g ON g.seq = h.seq ORDER BY h.seq DESC";
// The distinct namespace ids of the op log, one index probe each (the
// (ns, op_seq) index), so the cost follows the number of namespaces and not
// the length of the log.
constexpr std::string_view kOplogNamespaces =
    "WITH RECURSIVE n(ns) AS (SELECT MIN(ns) FROM oplog WHERE ns IS NOT NULL"
    " UNION ALL SELECT (SELECT MIN(ns) FROM oplog WHERE ns > n.ns) FROM n WHERE n.ns IS NOT NULL)"
    " SELECT ns FROM n WHERE ns IS NOT NULL";

std::int64_t bound(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

std::string filtered_feed(const std::vector<std::int64_t>& ids, bool with_null) {
  std::string where = ids.empty() ? std::string() : "ns IN (" + seq_csv(ids) + ")";
  if (with_null) where = where.empty() ? "ns IS NULL" : "(" + where + " OR ns IS NULL)";
  return "SELECT op_seq, hlc, op, hash, ns FROM oplog WHERE op_seq > ?1 AND " + where +
         " ORDER BY op_seq LIMIT ?2";
}

// `hot`: the text is a program constant the backend may keep prepared.
core::Result<std::vector<OpRecord>> read_feed(Kelno& store, std::string_view sql, bool hot, std::int64_t cursor,
                                              std::uint64_t limit) {
  KELNO_TRY(auto rows, hot ? store.db().query_hot(sql, {cursor, bound(limit)})
                           : store.db().query(sql, {cursor, bound(limit)}));
  std::vector<OpRecord> out;
  out.reserve(rows.size());
  std::vector<std::optional<std::int64_t>> ns_ids;
  ns_ids.reserve(rows.size());
  for (const Row& row : rows) {
    auto bytes = row.blob(3).value_or(Bytes{});
    if (bytes.size() < 32) {
      return std::unexpected(core::KelnoError::format("hash requires 32 bytes, got " + std::to_string(bytes.size())));
    }
    KELNO_TRY(auto hash, core::Hash::try_from_bytes(std::span<const std::uint8_t>(bytes)));
    out.push_back(OpRecord{row.integer(0).value_or(0), row.integer(1).value_or(0), row.integer(2).value_or(0),
                           hash, std::nullopt});
    ns_ids.push_back(row.integer(4));
  }
  TermNames text_of(store);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!ns_ids[i]) continue;
    KELNO_TRY(out[i].ns, text_of(*ns_ids[i]));
  }
  return out;
}

}  // namespace

core::Result<std::vector<OpRecord>> changes_since_inner(Kelno& store, std::int64_t cursor,
                                                        std::span<const std::string> namespaces,
                                                        std::uint64_t limit) {
  if (namespaces.empty()) return read_feed(store, kFeedAll, true, cursor, limit);
  std::vector<std::int64_t> ids;
  for (const std::string& ns : namespaces) {
    KELNO_TRY_VOID(core::require_exact_ns("changes_since", ns));
    KELNO_TRY(auto id, store.term_lookup(ns));
    if (id) ids.push_back(*id);
  }
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // A filter naming only unknown namespaces never widens to the whole feed.
  if (ids.empty()) return std::vector<OpRecord>{};
  return read_feed(store, filtered_feed(ids, false), false, cursor, limit);
}

core::Result<std::optional<OpPlace>> newest_change(Kelno& store) {
  KELNO_TRY(auto rows, store.db().query_hot(kNewest, {}));
  if (rows.empty()) return std::optional<OpPlace>{};
  auto seq = rows.front().integer(0);
  auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(rows.front().blob(1).value_or(Bytes{})));
  // A damaged newest entry gives no place to resume from; verify() names it.
  if (!seq || !hash) return std::optional<OpPlace>{};
  return std::optional<OpPlace>{OpPlace{*seq, *hash}};
}

core::Result<std::optional<core::Hash>> change_at(Kelno& store, std::int64_t op_seq) {
  KELNO_TRY(auto rows, store.db().query_hot(kAt, {op_seq}));
  if (rows.empty()) return std::optional<core::Hash>{};
  auto bytes = rows.front().blob(0).value_or(Bytes{});
  auto hash = core::Hash::try_from_bytes(std::span<const std::uint8_t>(bytes));
  // An entry whose address does not read names no grain a cursor could.
  if (!hash) return std::optional<core::Hash>{};
  return std::optional<core::Hash>{*hash};
}

core::Result<std::vector<OpRecord>> changes_since_readable(Kelno& store, std::int64_t cursor,
                                                           const NamespaceFilter& readable, std::uint64_t limit) {
  KELNO_TRY(auto rows, store.db().query(kOplogNamespaces, {}));
  std::vector<std::int64_t> ids;
  TermNames text_of(store);
  for (const Row& row : rows) {
    auto id = row.integer(0);
    if (!id) continue;
    KELNO_TRY(auto name, text_of(*id));
    if (name && readable(*name)) ids.push_back(*id);
  }
  std::ranges::sort(ids);
  const bool with_null = readable("");
  if (ids.empty() && !with_null) return std::vector<OpRecord>{};
  return read_feed(store, filtered_feed(ids, with_null), false, cursor, limit);
}

core::Result<std::vector<core::DeserializedGrain>> decode_blob_rows(const std::vector<Row>& rows) {
  std::vector<core::DeserializedGrain> grains;
  grains.reserve(rows.size());
  for (const Row& row : rows) {
    auto bytes = row.blob(0);
    if (!bytes) continue;
    if (row.values.size() > 1) {
      KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(*bytes),
                                          std::span<const std::uint8_t>(row.blob(1).value_or(Bytes{}))));
      grains.push_back(std::move(grain));
      continue;
    }
    KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(*bytes)));
    grains.push_back(std::move(grain));
  }
  return grains;
}

core::Result<std::vector<core::DeserializedGrain>> grains_derived_from(Kelno& store, const core::Hash& parent) {
  KELNO_TRY(auto rows, store.db().query(kDerived, {hash_param(parent)}));
  KELNO_TRY(auto grains, decode_blob_rows(rows));
  KELNO_TRY_VOID(egress_exit(store, std::nullopt, grains));
  return grains;
}

}  // namespace kelno::store
