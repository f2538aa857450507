#include "store/recall/run_link_index.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "store/kelno.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/run_link_stamp.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kBeforeSql =
    "SELECT l.seq, l.created_at, g.blob, g.hash FROM run_link_idx l LEFT JOIN grains g ON g.seq = l.seq AND g.ns = ?1 "
    "WHERE l.seq < ?2 ORDER BY l.seq DESC LIMIT ?3";
constexpr std::string_view kSinceSql =
    "SELECT l.seq, l.created_at, g.blob, g.hash FROM run_link_idx l LEFT JOIN grains g ON g.seq = l.seq AND g.ns = ?1 "
    "WHERE l.created_at >= ?2 AND l.seq < ?3 ORDER BY l.seq DESC";

core::Result<std::vector<RunLinkRow>> read_rows(Kelno& store, std::string_view sql, Params params) {
  std::vector<RunLinkRow> out;
  KELNO_TRY(auto found, store.db().query(sql, std::move(params)));
  out.reserve(found.size());
  std::vector<core::DeserializedGrain> grains;
  std::vector<std::size_t> with_grain;
  for (const Row& r : found) {
    auto seq = r.integer(0);
    auto at = r.integer(1);
    if (!seq || !at) continue;
    RunLinkRow row{*seq, *at, std::nullopt};
    if (auto blob = r.blob(2)) {
      KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(*blob),
                                          std::span<const std::uint8_t>(r.blob(3).value_or(Bytes{}))));
      with_grain.push_back(out.size());
      grains.push_back(std::move(grain));
    }
    out.push_back(std::move(row));
  }
  KELNO_TRY_VOID(egress_exit(store, kRunLinkNamespace, grains));
  for (std::size_t i = 0; i < with_grain.size(); ++i) out[with_grain[i]].grain = std::move(grains[i]);
  return out;
}

core::Result<std::int64_t> runs_namespace_id(Kelno& store) {
  KELNO_TRY(auto id, store.term_lookup(kRunLinkNamespace));
  // A namespace no grain ever named: no row joins a grain.
  return id.value_or(-1);
}

}  // namespace

core::Result<bool> run_links_complete(Kelno& store) {
  if (!store.keeps_run_links()) return false;
  KELNO_TRY(auto stamp, store.meta_get(kLinkIndexStampKey));
  return stamp == kLinkIndexStamp;
}

core::Result<std::vector<RunLinkRow>> run_links_before(Kelno& store, std::optional<std::int64_t> below,
                                                       std::uint64_t limit) {
  KELNO_TRY(const std::int64_t ns, runs_namespace_id(store));
  const auto bound = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return read_rows(store, kBeforeSql, {ns, below.value_or(std::numeric_limits<std::int64_t>::max()), bound});
}

core::Result<std::vector<RunLinkRow>> run_links_since(Kelno& store, std::int64_t at, std::int64_t below) {
  KELNO_TRY(const std::int64_t ns, runs_namespace_id(store));
  return read_rows(store, kSinceSql, {ns, at, below});
}

}  // namespace kelno::store
