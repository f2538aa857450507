/*
 * Deletes a grain's index and grain rows, and writes the tombstone that outlives them. Each job
 * has two forms, one that executes at once and one that queues statements for a batched send. Both
 * use the same SQL constants, which keeps the deletes and their order alike.
 */
#include "store/write/erase_rows.hpp"

#include <string_view>

#include "store/recall/grain_lookup.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kIndexRowDeletes[] = {
    "DELETE FROM triples WHERE seq=?1",    "DELETE FROM osp WHERE seq=?1",      "DELETE FROM embeddings WHERE seq=?1",
    "DELETE FROM thread_idx WHERE seq=?1", "DELETE FROM prov_idx WHERE seq=?1", "DELETE FROM run_idx WHERE seq=?1",
    "DELETE FROM corpus_idx WHERE seq=?1", "DELETE FROM fts_post WHERE seq=?1", "DELETE FROM fts_doc WHERE seq=?1",
};
constexpr std::string_view kRunLinkDelete = "DELETE FROM run_link_idx WHERE seq=?1";
constexpr std::string_view kGrainDelete = "DELETE FROM grains WHERE seq=?1";
constexpr std::string_view kAppendTombstone = "INSERT INTO oplog(op_seq,hlc,op,hash,ns) VALUES (?1,?2,?3,?4,?5)";

}  // namespace

Result<void> delete_grain_rows(Db& db, std::int64_t seq, bool run_links) {
  // A failure returns at once with the earlier deletes already made, so the caller must roll back.
  for (std::string_view sql : kIndexRowDeletes) KELNO_TRY_VOID(db.execute(sql, {seq}));
  if (run_links) KELNO_TRY_VOID(db.execute(kRunLinkDelete, {seq}));
  KELNO_TRY_VOID(db.execute(kGrainDelete, {seq}));
  return {};
}

void queue_grain_row_deletes(std::vector<HotStatement>& out, std::int64_t seq, bool run_links) {
  // Queues 11 statements with run_links, 10 without: nine index deletes, the optional run link
  // delete, then the grain.
  for (std::string_view sql : kIndexRowDeletes) out.push_back({sql, {seq}});
  if (run_links) out.push_back({kRunLinkDelete, {seq}});
  out.push_back({kGrainDelete, {seq}});
}

Result<void> append_tombstone(Db& db, std::int64_t op_seq, std::int64_t hlc, const core::Hash& hash,
                              std::optional<std::int64_t> ns) {
  // The test is on the optional, not its value: namespace id 0 is stored as 0, and only an absent
  // one as NULL.
  KELNO_TRY_VOID(db.execute(kAppendTombstone,
                            {op_seq, hlc, kOpTombstone, hash_param(hash), ns ? SqlValue{*ns} : SqlValue{nullptr}}));
  return {};
}

void queue_tombstone(std::vector<HotStatement>& out, std::int64_t op_seq, std::int64_t hlc, const core::Hash& hash,
                     std::optional<std::int64_t> ns) {
  out.push_back({kAppendTombstone, {op_seq, hlc, kOpTombstone, hash_param(hash), ns ? SqlValue{*ns} : SqlValue{nullptr}}});
}

}  // namespace kelno::store
