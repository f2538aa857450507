/*
 * Keeps one entity_latest row per (ns, s, p) key in step with the rows in heads. Removal deletes
 * the departing seq from both tables and then picks the newest remaining head, either by a query
 * and an upsert here or by a single upsert that selects its own row. Arrival compares the newcomer
 * with the current latest and writes only if it wins. Both ways order by created_at and then by
 * hash, so they must change together.
 */
#include "store/write/head_repair.hpp"

#include <algorithm>

namespace kelno::store {

namespace {

// The join to triples supplies the object, so a head without a matching triple is passed over.
// recompute_latest reads the columns by position.
constexpr std::string_view kBestHead =
    "SELECT t.o, h.seq, h.hash, h.created_at\n"
    "                     FROM heads h JOIN triples t\n"
    "                       ON t.seq=h.seq AND t.ns=h.ns AND t.s=h.s AND t.p=h.p\n"
    "                     WHERE h.ns=?1 AND h.s=?2 AND h.p=?3\n"
    "                     ORDER BY h.created_at DESC, h.hash DESC LIMIT 1";

// Because of the join, a latest row whose seq is no longer in heads yields nothing, and
// raise_latest then treats the key as having no latest.
constexpr std::string_view kCurrentLatest =
    "SELECT h.created_at, h.hash FROM heads h JOIN entity_latest e\n"
    "                         ON e.ns=h.ns AND e.s=h.s AND e.p=h.p AND e.seq=h.seq\n"
    "                         WHERE e.ns=?1 AND e.s=?2 AND e.p=?3";

constexpr std::string_view kDeleteHead = "DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4";
constexpr std::string_view kDeleteLatest = "DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4";

// kBestHead's row, upserted as kUpsertLatestSql would upsert it; no row
// when no head remains.
constexpr std::string_view kUpsertBestHead =
    "INSERT OR REPLACE INTO entity_latest(ns,s,p,o,seq,hash)\n"
    "                     SELECT h.ns, h.s, h.p, t.o, h.seq, h.hash\n"
    "                     FROM heads h JOIN triples t\n"
    "                       ON t.seq=h.seq AND t.ns=h.ns AND t.s=h.s AND t.p=h.p\n"
    "                     WHERE h.ns=?1 AND h.s=?2 AND h.p=?3\n"
    "                     ORDER BY h.created_at DESC, h.hash DESC LIMIT 1";

}  // namespace

Result<void> raise_latest(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p, std::int64_t o, std::int64_t seq,
                          std::span<const std::uint8_t> hash, std::int64_t created_at) {
  KELNO_TRY(auto cur, db.query_hot(kCurrentLatest, {ns, s, p}));
  bool wins = cur.empty();
  if (!wins) {
    const std::int64_t latest_at = cur.front().integer(0).value_or(0);
    const Bytes latest_hash = cur.front().blob(1).value_or(Bytes{});
    // Bytewise over the shorter length, then the longer value is greater.
    wins = created_at > latest_at ||
           (created_at == latest_at &&
            std::lexicographical_compare(latest_hash.begin(), latest_hash.end(), hash.begin(), hash.end()));
  }
  // With created_at 100 on both sides, a hash starting 0b beats one starting 0a. The same time and
  // hash is no win, so repeating a grain writes nothing.
  if (!wins) return {};
  KELNO_TRY_VOID(db.execute_hot(kUpsertLatestSql, {ns, s, p, o, seq, pb(hash)}));
  return {};
}

Result<void> repair_head_key(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p, std::int64_t removed_seq) {
  KELNO_TRY_VOID(db.execute_hot(kDeleteHead, {ns, s, p, removed_seq}));
  KELNO_TRY_VOID(db.execute_hot(kDeleteLatest, {ns, s, p, removed_seq}));
  return recompute_latest(db, ns, s, p);
}

void append_head_key_repair(std::vector<HotStatement>& out, std::int64_t ns, std::int64_t s, std::int64_t p,
                            std::int64_t removed_seq) {
  // Order matters: the upsert reads heads, so a removed grain still listed there could be chosen
  // again.
  out.push_back({kDeleteHead, {ns, s, p, removed_seq}});
  out.push_back({kDeleteLatest, {ns, s, p, removed_seq}});
  out.push_back({kUpsertBestHead, {ns, s, p}});
}

Result<void> recompute_latest(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p) {
  KELNO_TRY(auto rows, db.query_hot(kBestHead, {ns, s, p}));
  // Any existing latest row is left alone here; repair_head_key has already deleted the one for
  // the removed seq.
  if (rows.empty()) return {};
  const Row& best = rows.front();
  KELNO_TRY_VOID(db.execute_hot(kUpsertLatestSql, {ns, s, p, best.integer(0).value_or(0), best.integer(1).value_or(0),
                                       SqlValue{best.blob(2).value_or(Bytes{})}}));
  return {};
}

}  // namespace kelno::store
