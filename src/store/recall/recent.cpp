/*
 * Turns namespace names into term ids and an optional egress namespace, runs bounded queries over
 * those ids, and hands the surviving rows to one shared exit that decodes them and applies the
 * egress step. Pattern and scope entry points differ only in how they resolve names; after that
 * they share the same ordered or per-session reader. The two relation reads take one exact
 * namespace and build their own statement. No state is kept between calls, and rows stay as
 * undecoded blobs until the limit has been applied.
 */
#include "store/recall/recent.hpp"

#include <algorithm>
#include <limits>

#include "core/authz/ns_scope.hpp"
#include "core/record/grain_reader.hpp"
#include "core/text/fill.hpp"
#include "store/kelno.hpp"
#include "store/recall/egress.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {

namespace {

// The column a row is merged by and the matching ORDER BY text. Both view string literals, so they
// outlive any statement built from them.
struct OrderRow {
  std::string_view key;
  std::string_view order_by;
};

// The SQL order chosen here and the comparator in recent_ids_ordered must agree, since a read of
// one namespace relies on the SQL alone and a read of several re-sorts in memory.
OrderRow order_row(RecentOrder order) {
  switch (order) {
    case RecentOrder::CreatedDesc:
      return {"created_at", "created_at DESC, seq DESC"};
    case RecentOrder::CreatedAsc:
      return {"created_at", "created_at ASC, seq ASC"};
    case RecentOrder::Seq:
      // Seq leaves the switch for the return below, which therefore also answers a value outside
      // the enum.
      break;
  }
  return {"seq", "seq DESC"};
}

// Clamps before the cast to the signed type that is bound: a limit such as 2^64-1 would otherwise
// turn into -1 instead of a very large bound.
std::int64_t bound(std::uint64_t limit) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

// A fetched row before decoding. In reads ordered by seq both numbers hold seq; for the creation
// orders key is created_at and seq breaks ties.
struct Keyed {
  std::int64_t key = 0;
  std::int64_t seq = 0;
  Bytes blob;
  Bytes address;
};

// The first blob that fails to decode fails the whole read, so no partial list is returned. Egress
// runs once, over the complete list, and its failure is passed on too.
core::Result<Grains> decode_and_exit(Kelno& store, std::vector<Keyed>& rows,
                                     std::optional<std::string_view> egress_ns) {
  Grains out;
  out.reserve(rows.size());
  for (Keyed& row : rows) {
    KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(row.blob), std::span<const std::uint8_t>(row.address)));
    out.push_back(std::move(grain));
  }
  KELNO_TRY_VOID(egress_exit(store, egress_ns, out));
  return out;
}

core::Result<Grains> recent_ids_ordered(Kelno& store, const std::vector<std::int64_t>& ids,
                                        std::optional<std::string_view> egress_ns,
                                        std::optional<core::GrainType> type, std::uint64_t limit, bool current_only,
                                        RecentOrder order) {
  if (ids.empty()) return Grains{};
  const OrderRow row = order_row(order);
  // Only fixed text is spliced into the statement; ids, kind and limit are bound as parameters.
  const std::string_view live = current_only ? " AND superseded_by IS NULL" : "";
  const std::string sql =
      type ? core::fill("SELECT {}, seq, blob, hash FROM grains WHERE ns=?1 AND gtype=?2{} ORDER BY {} LIMIT ?3",
                        {row.key, live, row.order_by})
           : core::fill("SELECT {}, seq, blob, hash FROM grains WHERE ns=?1{} ORDER BY {} LIMIT ?2",
                        {row.key, live, row.order_by});
  std::vector<Keyed> rows;
  for (std::int64_t id : ids) {
    Params params{id};
    // The kind takes ?2 and pushes the limit to ?3; without it the limit is ?2. The push order
    // here has to follow the numbering in the chosen SQL.
    if (type) params.emplace_back(static_cast<std::int64_t>(*type));
    params.emplace_back(bound(limit));
    KELNO_TRY(auto found, store.db().query(sql, std::move(params)));
    for (const Row& r : found) {
      auto key = r.integer(0);
      auto seq = r.integer(1);
      auto blob = r.blob(2);
      // A skipped row was already counted by the LIMIT, so the result can be shorter than the
      // limit even when more grains exist.
      if (!key || !seq || !blob) continue;
      rows.push_back(Keyed{*key, *seq, std::move(*blob), r.blob(3).value_or(Bytes{})});
    }
  }
  // One namespace arrives sorted and cut by its statement. With several, each contributes its own
  // best rows, which is enough for a correct merge: at limit 2, seqs 9,4 and 7,6 merge to 9,7,6,4
  // and are cut to 9,7.
  if (ids.size() > 1) {
    const bool ascending = order == RecentOrder::CreatedAsc;
    std::ranges::sort(rows, [&](const Keyed& a, const Keyed& b) {
      // Ties on the key fall to seq in the same direction, as in the SQL, so the order is the same
      // whether one namespace or several are read.
      if (a.key != b.key) return ascending ? a.key < b.key : a.key > b.key;
      return ascending ? a.seq < b.seq : a.seq > b.seq;
    });
    // The cast is reached only when the limit is below rows.size(), so it cannot truncate.
    if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  }
  return decode_and_exit(store, rows, egress_ns);
}

// Follows the same fetch, merge and cut as recent_ids_ordered, but starts from the thread index
// and has a single order, highest seq first.
core::Result<Grains> session_ids(Kelno& store, const std::vector<std::int64_t>& ids,
                                 std::optional<std::string_view> egress_ns, std::string_view session,
                                 std::optional<core::GrainType> type, std::uint64_t limit, bool current_only) {
  KELNO_TRY(auto session_id, store.term_lookup(session));
  // A session name with no term id gives an empty result rather than an error.
  if (!session_id || ids.empty()) return Grains{};
  const std::string_view live = current_only ? " AND g.superseded_by IS NULL" : "";
  // Kind and supersession are tested on the joined grain inside the statement, so the LIMIT counts
  // only rows that pass them.
  const std::string sql =
      type ? core::fill("SELECT ti.seq, g.blob, g.hash FROM thread_idx ti JOIN grains g ON g.seq = ti.seq WHERE ti.ns=?1 AND "
                        "ti.session=?2 AND g.gtype=?3{} ORDER BY ti.seq DESC LIMIT ?4",
                        {live})
           : core::fill("SELECT ti.seq, g.blob, g.hash FROM thread_idx ti JOIN grains g ON g.seq = ti.seq WHERE ti.ns=?1 AND "
                        "ti.session=?2{} ORDER BY ti.seq DESC LIMIT ?3",
                        {live});
  std::vector<Keyed> rows;
  for (std::int64_t id : ids) {
    Params params{id, *session_id};
    if (type) params.emplace_back(static_cast<std::int64_t>(*type));
    params.emplace_back(bound(limit));
    KELNO_TRY(auto found, store.db().query(sql, std::move(params)));
    for (const Row& r : found) {
      auto seq = r.integer(0);
      auto blob = r.blob(1);
      if (!seq || !blob) continue;
      rows.push_back(Keyed{*seq, *seq, std::move(*blob), r.blob(2).value_or(Bytes{})});
    }
  }
  if (ids.size() > 1) {
    std::ranges::sort(rows, [](const Keyed& a, const Keyed& b) { return a.seq > b.seq; });
    if (rows.size() > limit) rows.resize(static_cast<std::size_t>(limit));
  }
  return decode_and_exit(store, rows, egress_ns);
}

// The egress namespace is a view of the caller's string, so that string must outlive the read. An
// empty id list is valid and leads to an empty result.
struct Resolved {
  std::vector<std::int64_t> ids;
  std::optional<std::string_view> egress_ns;
};

core::Result<Resolved> resolve_ns(Kelno& store, std::string_view ns) {
  Resolved out;
  KELNO_TRY(out.ids, store.ns_param_ids(ns));
  if (ns.find('*') == std::string_view::npos) out.egress_ns = ns;
  return out;
}

// Stops at the first element that is not exact, while an exact name without a term id is merely
// dropped.
core::Result<Resolved> resolve_scope(Kelno& store, const std::vector<std::string>& scope) {
  Resolved out;
  for (const std::string& element : scope) {
    KELNO_TRY_VOID(core::require_exact_ns("a resolved recall scope element", element));
    KELNO_TRY(auto id, store.term_lookup(element));
    if (id) out.ids.push_back(*id);
  }
  // Tests the size of the scope, not the number of ids found: two names of which one is unknown
  // leave one id but still no egress namespace.
  if (scope.size() == 1) out.egress_ns = scope.front();
  return out;
}

}  // namespace

core::Result<Grains> recent_inner(Kelno& store, std::string_view ns, std::optional<core::GrainType> type,
                                  std::uint64_t limit, bool current_only) {
  return recent_ordered(store, ns, type, limit, current_only, RecentOrder::Seq);
}

core::Result<Grains> recent_ordered(Kelno& store, std::string_view ns, std::optional<core::GrainType> type,
                                    std::uint64_t limit, bool current_only, RecentOrder order) {
  KELNO_TRY(const Resolved r, resolve_ns(store, ns));
  return recent_ids_ordered(store, r.ids, r.egress_ns, type, limit, current_only, order);
}

core::Result<Grains> recent_of_relation(Kelno& store, std::string_view ns, core::GrainType type,
                                        std::string_view relation, std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("a namespace read by relation", ns));
  KELNO_TRY(auto ns_ids, store.ns_param_ids(ns));
  KELNO_TRY(auto relation_id, store.term_lookup(relation));
  // An unknown relation can end the read here because only the kept grains are returned, not the
  // size of the window. The check also guards front() below.
  if (ns_ids.empty() || !relation_id) return Grains{};
  // The window is the newest `limit` grains of the kind, as recent_inner's;
  // only the rows kept from it have their blobs read.
  static constexpr std::string_view kSql =
      "SELECT g.seq, g.blob, g.hash FROM (SELECT seq, p FROM grains WHERE ns=?1 AND gtype=?2 ORDER BY seq DESC "
      "LIMIT ?3) w JOIN grains g ON g.seq = w.seq WHERE w.p = ?4 ORDER BY w.seq DESC";
  // The relation is matched outside the limited subquery. With limit 3 over seqs 9,8,7,5, where 8
  // and 5 carry the relation, only 8 is returned.
  KELNO_TRY(auto found, store.db().query(kSql, {ns_ids.front(), static_cast<std::int64_t>(type), bound(limit), *relation_id}));
  std::vector<Keyed> rows;
  rows.reserve(found.size());
  for (const Row& r : found) {
    auto seq = r.integer(0);
    auto blob = r.blob(1);
    if (!seq || !blob) continue;
    rows.push_back(Keyed{*seq, *seq, std::move(*blob), r.blob(2).value_or(Bytes{})});
  }
  return decode_and_exit(store, rows, ns);
}

core::Result<RelationWindow> recent_of_relation_every_kind(Kelno& store, std::string_view ns,
                                                           std::string_view relation, std::uint64_t limit) {
  KELNO_TRY_VOID(core::require_exact_ns("a namespace read by relation", ns));
  KELNO_TRY(auto ns_ids, store.ns_param_ids(ns));
  if (ns_ids.empty()) return RelationWindow{};
  KELNO_TRY(auto relation_id, store.term_lookup(relation));
  // A relation no grain ever named: the window is still counted.
  const std::int64_t wanted = relation_id ? *relation_id : -1;
  // The window is the newest `limit` grains of the namespace, read from the
  // index alone; a record is read only for a row kept from it.
  static constexpr std::string_view kSql =
      "SELECT w.seq, g.blob, g.hash FROM (SELECT seq, p FROM grains WHERE ns=?1 ORDER BY seq DESC LIMIT ?2) w "
      "LEFT JOIN grains g ON g.seq = w.seq AND w.p = ?3 ORDER BY w.seq DESC";
  // The LEFT JOIN keeps a row for each grain in the window and leaves its blob null where the
  // relation differs. With limit 3 and one match among 9,8,7, three rows return and one has a
  // blob.
  KELNO_TRY(auto found, store.db().query(kSql, {ns_ids.front(), bound(limit), wanted}));
  RelationWindow out;
  // Counted from the fetched rows, before the loop drops those without a blob. A count below the
  // limit means the namespace's oldest grain was reached.
  out.window = found.size();
  std::vector<Keyed> rows;
  for (const Row& r : found) {
    auto seq = r.integer(0);
    auto blob = r.blob(1);
    if (!seq || !blob) continue;
    rows.push_back(Keyed{*seq, *seq, std::move(*blob), r.blob(2).value_or(Bytes{})});
  }
  KELNO_TRY(out.kept, decode_and_exit(store, rows, ns));
  return out;
}

core::Result<Grains> recent_in_session(Kelno& store, std::string_view ns, std::string_view session,
                                       std::optional<core::GrainType> type, std::uint64_t limit, bool current_only) {
  KELNO_TRY(const Resolved r, resolve_ns(store, ns));
  return session_ids(store, r.ids, r.egress_ns, session, type, limit, current_only);
}

core::Result<Grains> recent_scoped_inner(Kelno& store, const std::vector<std::string>& scope,
                                         std::optional<core::GrainType> type, std::uint64_t limit,
                                         bool current_only) {
  return recent_ordered_scoped(store, scope, type, limit, current_only, RecentOrder::Seq);
}

core::Result<Grains> recent_ordered_scoped(Kelno& store, const std::vector<std::string>& scope,
                                           std::optional<core::GrainType> type, std::uint64_t limit,
                                           bool current_only, RecentOrder order) {
  // An empty scope resolves to no ids, so the read returns no grains instead of reading every
  // namespace.
  KELNO_TRY(const Resolved r, resolve_scope(store, scope));
  return recent_ids_ordered(store, r.ids, r.egress_ns, type, limit, current_only, order);
}

core::Result<Grains> recent_in_session_scoped(Kelno& store, const std::vector<std::string>& scope,
                                              std::string_view session, std::optional<core::GrainType> type,
                                              std::uint64_t limit, bool current_only) {
  KELNO_TRY(const Resolved r, resolve_scope(store, scope));
  return session_ids(store, r.ids, r.egress_ns, session, type, limit, current_only);
}

}  // namespace kelno::store
