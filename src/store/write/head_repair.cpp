#include "store/write/head_repair.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kBestHead =
    "SELECT t.o, h.seq, h.hash, h.created_at\n"
    "                     FROM heads h JOIN triples t\n"
    "                       ON t.seq=h.seq AND t.ns=h.ns AND t.s=h.s AND t.p=h.p\n"
    "                     WHERE h.ns=?1 AND h.s=?2 AND h.p=?3\n"
    "                     ORDER BY h.created_at DESC, h.hash DESC LIMIT 1";

}  // namespace

Result<void> repair_head_key(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p, std::int64_t removed_seq) {
  KELNO_TRY_VOID(
      db.execute("DELETE FROM heads WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4", {ns, s, p, removed_seq}));
  KELNO_TRY_VOID(
      db.execute("DELETE FROM entity_latest WHERE ns=?1 AND s=?2 AND p=?3 AND seq=?4", {ns, s, p, removed_seq}));
  return recompute_latest(db, ns, s, p);
}

Result<void> recompute_latest(Db& db, std::int64_t ns, std::int64_t s, std::int64_t p) {
  KELNO_TRY(auto rows, db.query(kBestHead, {ns, s, p}));
  if (rows.empty()) return {};
  const Row& best = rows.front();
  KELNO_TRY_VOID(db.execute(kUpsertLatestSql, {ns, s, p, best.integer(0).value_or(0), best.integer(1).value_or(0),
                                       SqlValue{best.blob(2).value_or(Bytes{})}}));
  return {};
}

}  // namespace kelno::store
