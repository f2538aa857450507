/*
 * Resolves the namespace and session names to term ids, builds one SELECT from those ids and the
 * listing's flags, then decodes the blobs and puts the grains through egress before they are
 * returned. The listing statement runs only when at least one namespace resolved and the limit is
 * above zero.
 */
#include "store/recall/listing.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "store/kelno.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/egress.hpp"

namespace kelno::store {

core::Result<std::vector<core::DeserializedGrain>> list_grains(Kelno& store, const std::vector<std::string>& namespaces,
                                                               const Listing& listing) {
  std::vector<std::int64_t> ids;
  for (const std::string& name : namespaces) {
    KELNO_TRY(auto id, store.term_lookup(name));
    if (id) ids.push_back(*id);
  }
  if (ids.empty() || listing.limit == 0) return std::vector<core::DeserializedGrain>{};
  // Every value reaching the SQL text is an integer the store produced;
  // texts go in as parameters.
  Params params;
  std::string sql = "SELECT g.blob, g.hash FROM grains g";
  if (listing.session) {
    KELNO_TRY(auto session_id, store.term_lookup(*listing.session));
    // An unknown session has to end here: going on without the join would list grains of other
    // threads too.
    if (!session_id) return std::vector<core::DeserializedGrain>{};
    sql += " JOIN thread_idx t ON t.seq = g.seq AND t.ns = g.ns AND t.session = ?1";
    params.emplace_back(*session_id);
  }
  sql += " WHERE g.ns IN (" + seq_csv(ids) + ")";
  if (listing.grain_type) sql += " AND g.gtype = " + std::to_string(static_cast<int>(*listing.grain_type));
  if (listing.live_only) sql += " AND g.svt IS NULL";
  // Grains created at the same moment are ordered by seq in the same direction, so the LIMIT cuts
  // them at a repeatable place.
  sql += listing.oldest_first ? " ORDER BY g.created_at ASC, g.seq ASC" : " ORDER BY g.created_at DESC, g.seq DESC";
  // A size_t above the int64 maximum would turn negative in the cast, so it is cut down first.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::size_t>(listing.limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  sql += " LIMIT " + std::to_string(limit);
  KELNO_TRY(auto rows, store.db().query(sql, std::move(params)));
  KELNO_TRY(auto grains, decode_blob_rows(rows));
  KELNO_TRY_VOID(egress_exit(store, std::nullopt, grains));
  return grains;
}

}  // namespace kelno::store
