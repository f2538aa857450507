#include "store/recall/thread_tail.hpp"

#include <algorithm>
#include <limits>

#include "core/authz/ns_scope.hpp"
#include "store/kelno.hpp"
#include "store/recall/change_feed.hpp"
#include "store/recall/egress.hpp"

namespace kelno::store {
namespace {

constexpr std::string_view kThreadTail =
    "SELECT g.blob, g.hash FROM thread_idx ti JOIN grains g ON g.seq = ti.seq\n"
    "              WHERE ti.ns=?1 AND ti.session=?2 ORDER BY ti.seq DESC LIMIT ?3";

}  // namespace

core::Result<std::vector<core::DeserializedGrain>> thread_tail(Kelno& store, std::string_view ns,
                                                               std::string_view session, std::uint64_t n) {
  KELNO_TRY_VOID(core::require_exact_ns("thread_tail", ns));
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  KELNO_TRY(auto session_id, store.term_lookup(session));
  std::vector<core::DeserializedGrain> turns;
  if (!ns_id || !session_id) return turns;
  // SQLite reads a negative LIMIT as no limit; n past the signed range means
  // the same.
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
  KELNO_TRY(auto rows, store.db().query(kThreadTail, {*ns_id, *session_id, limit}));
  // Newest first from the index; the thread reads oldest first.
  std::reverse(rows.begin(), rows.end());
  KELNO_TRY(turns, decode_blob_rows(rows));
  KELNO_TRY_VOID(egress_exit(store, ns, turns));
  return turns;
}

}  // namespace kelno::store
