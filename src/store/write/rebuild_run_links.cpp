/*
 * Refills run_link_idx from the stored grains and then records that the memory has it. The inner
 * step empties the table, picks candidate rows by namespace and relation id, and decodes each blob
 * to decide whether it is listed. The outer step wraps this in a transaction, and stamps the
 * memory only after the commit.
 */
#include "store/write/rebuild_run_links.hpp"

#include <string_view>

#include "core/record/grain_reader.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/index_view.hpp"
#include "store/write/machinery_record.hpp"
#include "store/write/run_link_stamp.hpp"

namespace kelno::store {

namespace {

// Every manifest link names the relation as a full triple, so the grains
// read are those of the relation in the runs' namespace.
constexpr std::string_view kLinkGrainsSql =
    "SELECT seq, created_at, blob FROM grains WHERE ns = ?1 AND p = ?2 ORDER BY seq";
constexpr std::string_view kInsertSql = "INSERT INTO run_link_idx(seq, created_at) VALUES (?1, ?2)";

}  // namespace

Result<std::uint64_t> rewrite_run_links(Kelno& store) {
  Db& db = store.db();
  KELNO_TRY_VOID(db.execute("DELETE FROM run_link_idx", {}));
  KELNO_TRY(auto ns, store.term_lookup(kRunLinkNamespace));
  KELNO_TRY(auto relation, store.term_lookup(kRunLinkRelation));
  // Without both ids no stored row can match, so the emptied table is already the full result.
  if (!ns || !relation) return 0;
  KELNO_TRY(auto rows, db.query(kLinkGrainsSql, {*ns, *relation}));
  std::uint64_t written = 0;
  for (const Row& row : rows) {
    auto seq = row.integer(0);
    auto at = row.integer(1);
    auto blob = row.blob(2);
    if (!seq || !at || !blob) continue;
    KELNO_TRY(auto grain, core::deserialize_blob(std::span<const std::uint8_t>(*blob)));
    // The query narrows by ids alone; the decoded record decides, so `written` can be lower than
    // the rows read.
    if (!is_listed_run_link(extract_view(grain).namespace_, machinery_record(grain))) continue;
    KELNO_TRY_VOID(db.execute(kInsertSql, {*seq, *at}));
    ++written;
  }
  return written;
}

Result<std::uint64_t> rebuild_run_links(Kelno& store) {
  KELNO_TRY_VOID(store.check_writable("reindex the run links"));
  Db& db = store.db();
  KELNO_TRY_VOID(db.begin());
  // The lambda catches KELNO_TRY's early returns, so a failure reaches the rollback below instead
  // of leaving the transaction open.
  auto written = [&]() -> Result<std::uint64_t> {
    // As every write: under the writers' lock where the memory is shared.
    KELNO_TRY_VOID(db.reserve_write(0, 0, 0, hlc_now(), 0));
    return rewrite_run_links(store);
  }();
  if (!written) return std::unexpected(rollback_with(db, std::move(written.error())));
  KELNO_TRY_VOID(db.commit());
  // If this write fails the new rows stay committed; a repeat starts from an empty table, so it
  // adds no duplicates.
  KELNO_TRY_VOID(store.meta_put(kLinkIndexStampKey, kLinkIndexStamp));
  return *written;
}

}  // namespace kelno::store
