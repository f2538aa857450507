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

// Each row's grain is looked up by its seq alone, and its namespace
// compared here: a planner offered the namespace in the join may read the
// whole namespace to join a page of rows. The rows from a time on are found
// by time, in no order: an order by seq, or the seq bound offered as a key,
// has a planner walk every older row by seq instead.
constexpr std::string_view kBeforeSql =
    "SELECT l.seq, l.created_at, g.blob, g.hash, g.ns FROM run_link_idx l LEFT JOIN grains g ON g.seq = l.seq "
    "WHERE l.seq < ?1 ORDER BY l.seq DESC LIMIT ?2";
constexpr std::string_view kSinceSql =
    "SELECT l.seq, l.created_at, g.blob, g.hash, g.ns FROM run_link_idx l LEFT JOIN grains g ON g.seq = l.seq "
    "WHERE l.created_at >= ?1 AND +l.seq < ?2";

core::Result<std::vector<RunLinkRow>> read_rows(Kelno& store, std::string_view sql, Params params) {
  std::vector<RunLinkRow> out;
  KELNO_TRY(auto ns, store.term_lookup(kRunLinkNamespace));
  KELNO_TRY(auto found, store.db().query_hot(sql, std::move(params)));
  out.reserve(found.size());
  std::vector<core::DeserializedGrain> grains;
  std::vector<std::size_t> with_grain;
  for (const Row& r : found) {
    auto seq = r.integer(0);
    auto at = r.integer(1);
    if (!seq || !at) continue;
    RunLinkRow row{*seq, *at, std::nullopt};
    if (auto blob = r.blob(2); blob && ns && r.integer(4) == *ns) {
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

}  // namespace

core::Result<bool> run_links_complete(Kelno& store) {
  if (!store.keeps_run_links()) return false;
  KELNO_TRY(auto stamp, store.meta_get(kLinkIndexStampKey));
  return stamp == kLinkIndexStamp;
}

core::Result<std::vector<RunLinkRow>> run_links_before(Kelno& store, std::optional<std::int64_t> below,
                                                       std::uint64_t limit) {
  const auto bound = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return read_rows(store, kBeforeSql, {below.value_or(std::numeric_limits<std::int64_t>::max()), bound});
}

core::Result<std::vector<RunLinkRow>> run_links_since(Kelno& store, std::int64_t at, std::int64_t below) {
  return read_rows(store, kSinceSql, {at, below});
}

}  // namespace kelno::store
