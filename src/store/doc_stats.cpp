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
  HeldLengths lengths;
};

// Every document row as three integers: its seq (the table's key, always
// one), what its length is (0 an integer, 1 NULL, 2 anything else) and the
// length when it is an integer. Read as plain integers rather than row
// objects: a million rows as rows are some hundred megabytes of small
// blocks, and the heap they leave behind outlives the read.
constexpr std::string_view kDocLengthKinds =
    "SELECT seq, CASE typeof(len) WHEN 'integer' THEN 0 WHEN 'null' THEN 1 ELSE 2 END,\n"
    "       CASE typeof(len) WHEN 'integer' THEN len ELSE 0 END FROM fts_doc";
constexpr std::int64_t kIntegerLength = 0;
constexpr std::int64_t kNullLength = 1;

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
  KELNO_TRY(std::optional<IntRun> flat, db.query_hot_ints(kDocLengthKinds, {}, 3));
  if (!flat) {
    // A backend that answers only rows (every value of them an integer).
    KELNO_TRY(auto as_rows, db.query_hot(kDocLengthKinds, {}));
    flat.emplace();
    flat->reserve(as_rows.size() * 3);
    for (const Row& r : as_rows) {
      for (std::size_t i = 0; i < 3; ++i) flat->push_back(r.integer(i).value_or(-1));
    }
  }
  DocLengths out;
  out.lengths.reserve(static_cast<std::size_t>(counters.next_seq));
  std::int64_t total = 0;
  bool summed = true;
  const IntRun& rows = *flat;
  for (std::size_t at = 0; at + 3 <= rows.size(); at += 3) {
    const std::int64_t seq = rows[at];
    // A document past the grains' seqs: the statistics are not what they
    // seem; leave the search to the tables.
    if (seq < 0 || seq >= counters.next_seq) return std::optional<DocLengths>{};
    const std::optional<std::int64_t> len =
        rows[at + 1] == kIntegerLength ? std::optional<std::int64_t>(rows[at + 2]) : std::nullopt;
    // NULL adds nothing to the engine's sum; any other non-integer, or an
    // overflow, leaves the sum to the engine.
    if (len ? __builtin_add_overflow(total, *len, &total) : rows[at + 1] != kNullLength) summed = false;
    out.lengths.set(seq, PostingCache::held_length(len));
  }
  // Held up to the last seq, as many as the grains have.
  if (counters.next_seq > 0 && out.lengths.size() < static_cast<std::size_t>(counters.next_seq)) {
    out.lengths.set(counters.next_seq - 1, PostingCache::kNoDoc);
  }
  if (summed) {
    counters.doc_count = static_cast<std::int64_t>(rows.size() / 3);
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
    store.posting_cache()->hold_lengths(lengths->stamp, std::optional<HeldLengths>(std::move(lengths->lengths)));
  } else {
    KELNO_TRY_VOID(count_docs(db, counters));
  }
  counters.docs_counted = true;
  return {};
}

}  // namespace kelno::store
