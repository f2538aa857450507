#include "store/doc_stats.hpp"

#include "store/kelno.hpp"
#include "store/recall/posting_cache.hpp"

namespace kelno::store {

namespace {

// The text index's document count and total length, as the engine sums them.
Result<void> count_docs(Db& db, StoreCounters& counters) {
  KELNO_TRY(auto docs, db.query("SELECT COUNT(*), COALESCE(SUM(len),0) FROM fts_doc", {}));
  if (!docs.empty()) {
    counters.doc_count = docs.front().integer(0).value_or(0);
    counters.total_doc_len = docs.front().integer(1).value_or(0);
  }
  return {};
}

struct DocLengths {
  IndexStamp stamp;
  std::vector<std::int64_t> by_seq;
};

// The indexed length of every document, for text search to read postings
// without looking each one's document up (see posting_cache.hpp). None when
// the seqs pass the cache's bound or the engine cannot tell other
// connections' commits. The commit count is read first: a commit made
// while the lengths are read moves it past the stamp, so the first search
// drops them.
//
// The same rows give `counters` the document count and total length (a
// second pass over the table costs as much as this one); a length that is
// neither an integer nor NULL leaves the sum to the engine's own statement.
// With no lengths held, the caller counts the documents itself.
Result<std::optional<DocLengths>> read_doc_lengths(Db& db, StoreCounters& counters) {
  if (counters.next_seq < 0 || static_cast<std::uint64_t>(counters.next_seq) > PostingCache::kMaxLengthSeqs)
    return std::optional<DocLengths>{};
  KELNO_TRY(auto version, db.query_hot("PRAGMA data_version", {}));
  if (version.empty() || !version.front().integer(0)) return std::optional<DocLengths>{};
  DocLengths out;
  out.by_seq.assign(static_cast<std::size_t>(counters.next_seq), PostingCache::kNoDoc);
  KELNO_TRY(auto rows, db.query("SELECT seq, len FROM fts_doc", {}));
  std::int64_t total = 0;
  bool summed = true;
  for (const Row& r : rows) {
    auto seq = r.integer(0);
    // A document past the grains' seqs: the statistics are not what they
    // seem; leave the search to the tables.
    if (!seq || *seq < 0 || *seq >= counters.next_seq) return std::optional<DocLengths>{};
    auto len = r.integer(1);
    // NULL adds nothing to the engine's sum; any other non-integer, or an
    // overflow, leaves the sum to the engine.
    if (len ? __builtin_add_overflow(total, *len, &total) : !r.is_null(1)) summed = false;
    out.by_seq[static_cast<std::size_t>(*seq)] = PostingCache::held_length(len);
  }
  if (summed) {
    counters.doc_count = static_cast<std::int64_t>(rows.size());
    counters.total_doc_len = total;
  } else {
    KELNO_TRY_VOID(count_docs(db, counters));
  }
  out.stamp = IndexStamp{counters.next_seq, counters.next_op_seq, counters.doc_count, counters.total_doc_len,
                         *version.front().integer(0)};
  return std::optional<DocLengths>{std::move(out)};
}

}  // namespace

Result<void> count_docs_when_needed(Kelno& store) {
  StoreCounters& counters = store.counters();
  if (counters.docs_counted) return {};
  Db& db = store.db();
  std::optional<DocLengths> lengths;
  if (store.index_text()) {
    KELNO_TRY(lengths, read_doc_lengths(db, counters));
  }
  if (lengths) {
    store.posting_cache() = std::make_shared<PostingCache>();
    store.posting_cache()->hold_lengths(lengths->stamp, std::move(lengths->by_seq));
  } else {
    KELNO_TRY_VOID(count_docs(db, counters));
  }
  counters.docs_counted = true;
  return {};
}

}  // namespace kelno::store
