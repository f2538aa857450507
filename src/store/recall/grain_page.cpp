/*
 * Reads the grains of one type in one namespace in descending seq order, either as decoded pages
 * the caller asks for one by one or as raw rows passed to a callback. Both ways select seqs first
 * and fetch the records by seq afterwards. Decoded pages check each record against its address,
 * while the callback receives rows that have not been checked.
 */
#include "store/recall/grain_page.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/record/grain_reader.hpp"
#include "store/kelno.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {

core::Result<GrainPage> grains_of_type_page(Kelno& store, std::string_view ns, core::GrainType type,
                                            std::optional<std::int64_t> before_seq, std::size_t limit) {
  GrainPage page;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  // The empty page has no next_before, so a caller looping on it stops.
  if (!ns_id || limit == 0) return page;
  // Without a cursor the bound is the largest int64, so the `seq<?3` test starts from the newest
  // row.
  const std::int64_t before = before_seq.value_or(std::numeric_limits<std::int64_t>::max());
  // At most 1,048,576 rows per page, which also keeps the cast to a signed value in range. The end
  // test below compares with this cap, not with `limit`, so a larger request still gets a cursor.
  const auto cap = static_cast<std::int64_t>(std::min<std::size_t>(limit, 1u << 20));
  // The page's seqs are chosen first and its records read after: sorting
  // the records themselves would read every older record of the type again
  // for each page, so paging through them all would cost their square.
  KELNO_TRY(auto rows, store.db().query_hot("SELECT seq, blob, hash FROM grains WHERE seq IN "
                                            "(SELECT seq FROM grains WHERE ns=?1 AND gtype=?2 AND seq<?3 "
                                            "ORDER BY seq DESC LIMIT ?4) ORDER BY seq DESC",
                                            {*ns_id, static_cast<std::int64_t>(type), before, cap}));
  for (const Row& row : rows) {
    auto seq = row.integer(0);
    auto blob = row.blob(1);
    if (!seq || !blob) continue;
    page.next_before = *seq;
    KELNO_TRY(auto grain, decode_stored(std::span<const std::uint8_t>(*blob),
                                        std::span<const std::uint8_t>(row.blob(2).value_or(Bytes{}))));
    page.grains.push_back(std::move(grain));
  }
  // A short result means nothing older is left. With seqs 1 to 5 and a limit of 2, the pages are
  // 5,4 then 3,2 then 1, and the last has no cursor. With seqs 1 to 4 the second page is full and
  // keeps cursor 1, so a third, empty page ends the scan.
  if (rows.size() < static_cast<std::size_t>(cap)) page.next_before.reset();
  return page;
}

core::Result<void> each_row_of_type(Kelno& store, std::string_view ns, core::GrainType type,
                                    const std::function<core::Result<void>(const StoredRow&)>& each) {
  constexpr std::size_t kBatch = 512;
  KELNO_TRY(auto ns_id, store.term_lookup(ns));
  if (!ns_id) return {};
  KELNO_TRY(auto seq_rows, store.db().query("SELECT seq FROM grains WHERE ns=?1 AND gtype=?2 ORDER BY seq DESC",
                                            {*ns_id, static_cast<std::int64_t>(type)}));
  std::vector<std::int64_t> seqs;
  seqs.reserve(seq_rows.size());
  for (const Row& row : seq_rows)
    if (auto seq = row.integer(0)) seqs.push_back(*seq);
  seq_rows.clear();
  // 1300 seqs are read as batches of 512, 512 and 276. The list is fixed by now, so grains stored
  // during the pass are not visited.
  for (std::size_t first = 0; first < seqs.size(); first += kBatch) {
    const std::size_t count = std::min(kBatch, seqs.size() - first);
    std::string sql = "SELECT seq, blob, hash FROM grains WHERE seq IN (";
    Params params;
    params.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      sql += (i ? ",?" : "?") + std::to_string(i + 1);
      params.push_back(pi(seqs[first + i]));
    }
    // IN does not keep the order of its list, so each batch is sorted again; as the seqs were
    // already descending, the batches join into one descending run.
    sql += ") ORDER BY seq DESC";
    KELNO_TRY(auto rows, store.db().query(sql, std::move(params)));
    for (Row& row : rows) {
      auto seq = row.integer(0);
      auto* record = std::get_if<Bytes>(&row.values[1]);
      if (!seq || record == nullptr) continue;
      StoredRow stored{*seq, std::move(*record), row.blob(2).value_or(Bytes{})};
      // An error from the callback ends the pass and is returned as it is.
      KELNO_TRY_VOID(each(stored));
    }
  }
  return {};
}

}  // namespace kelno::store
