#pragma once
// The rebuild of the store's own full-text index from the stored grains:
// fills the text of every grain row that lacks it, rewrites every posting
// and document length, and resets the handle's BM25 statistics.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace kelno::store {

class Kelno;

// The number of grain rows whose text was filled. The vocabulary is interned
// before the transaction (and stays when the rebuild fails); the backfill
// and the index tables change together at one commit, and the statistics
// are replaced only after it succeeded. STO-E004 on a read-only handle,
// VAL-E001 when the memory does not index text.
Result<std::int64_t> rebuild_text_index(Kelno& store);

// What `index_text_from` wrote before it ended.
struct TextIndexed {
  std::int64_t grains = 0;  // rows given postings
  std::int64_t backfilled = 0;
};

// The postings of the grains written while postings were deferred: every
// grain row from `first_seq` on that has no document row yet, a chunk of
// rows per transaction, the statistics advanced after each commit. Its cost
// follows the number of those rows, not the memory's size, and it holds no
// more than one chunk in memory. Rows of other writers past `first_seq`
// already have their postings and are left alone. On failure the chunks
// committed before stay, and `indexed` says how many rows they covered.
// The deferral ends when every chunk is written; it stays pending on failure.
Result<TextIndexed> index_text_from(Kelno& store, std::int64_t first_seq, TextIndexed* indexed = nullptr);
// Where the rows a deferred load left without postings begin, kept in the
// memory itself (meta "text_unindexed_from"), so that the open after a
// crash, or a retry of the load, indexes them. Stored before the load
// writes its first row and cleared once its index is whole; the full
// rebuild clears it in its own transaction.
inline constexpr std::string_view kTextUnindexedKey = "text_unindexed_from";
Result<std::optional<std::int64_t>> stored_text_unindexed_from(Kelno& store);
Result<void> store_text_unindexed_from(Kelno& store, std::int64_t first_seq);
Result<void> clear_text_unindexed_from(Kelno& store);
// The grains with text but no postings (their seqs, at most `limit`): what
// a load that never finished its index leaves behind.
Result<std::vector<std::int64_t>> grains_missing_postings(Kelno& store, std::size_t limit);

// The first seq the next grain written can take: past every stored row.
Result<std::int64_t> next_grain_seq(Db& db);

}  // namespace kelno::store
