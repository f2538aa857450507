#include "store/recall/text_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "store/ddl.hpp"
#include "store/doc_stats.hpp"
#include "store/kelno.hpp"
#include "store/recall/bm25.hpp"
#include "store/recall/posting_cache.hpp"
#include "store/text/tokenizer.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/write/insert_prepped.hpp"

namespace kelno::store {

namespace {

// The term is bound, so it is not read back: one text value less per posting.
constexpr std::string_view kPerTermPostings =
    "SELECT p.seq, p.tf, d.len FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             JOIN fts_doc d ON d.seq = p.seq\n"
    "             WHERE v.term = ?1 AND p.ns = ?2";

// The same rows read by rowid ranges (see `Db::query_split`): the ranges
// follow the index order, so their concatenation is the plain answer.
constexpr std::string_view kPerTermPostingRange =
    "SELECT p.seq, p.tf, d.len FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             JOIN fts_doc d ON d.seq = p.seq\n"
    "             WHERE v.term = ?1 AND p.ns = ?2 AND p.rowid BETWEEN ?3 AND ?4";
constexpr std::string_view kLastPostingRowid = "SELECT MAX(rowid) FROM fts_post";
// Where the postings index holds seq and tf (see ddl.hpp), the same lists
// in seq ranges, each one range of that index, concatenated in its order.
constexpr std::string_view kPerTermPostingSeqRange =
    "SELECT p.seq, p.tf, d.len FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             JOIN fts_doc d ON d.seq = p.seq\n"
    "             WHERE v.term = ?1 AND p.ns = ?2 AND p.seq BETWEEN ?3 AND ?4";
constexpr std::string_view kPerTermSeqTfSeqRange =
    "SELECT p.seq, p.tf FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             WHERE v.term = ?1 AND p.ns = ?2 AND p.seq BETWEEN ?3 AND ?4";
constexpr std::string_view kLastPostingSeq = "SELECT MAX(seq) FROM fts_post";
// The same lists without each posting's document length, for a handle that
// holds the lengths (see posting_cache.hpp).
constexpr std::string_view kPerTermSeqTf =
    "SELECT p.seq, p.tf FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             WHERE v.term = ?1 AND p.ns = ?2";
constexpr std::string_view kPerTermSeqTfRange =
    "SELECT p.seq, p.tf FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             WHERE v.term = ?1 AND p.ns = ?2 AND p.rowid BETWEEN ?3 AND ?4";
// The first read of a long list is bound by one table lookup per posting,
// each on a page of its own; split over the handle's threads it takes a
// fraction of the time. Below this many posting rows per range the split
// costs more than it saves.
constexpr std::int64_t kMinPostingRowsPerRange = 1 << 16;
// A list shorter than this is read faster by the calling connection alone
// than the extra connections take to start; the count stops there, and
// reads only the index.
constexpr std::int64_t kMinSplitPostings = 1024;
constexpr std::string_view kPostingsUpTo =
    "SELECT COUNT(*) FROM (SELECT 1 FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             WHERE v.term = ?1 AND p.ns = ?2 LIMIT ?3)";

// Past this many new seqs the lists are read again rather than caught up
// (the held lengths are caught up whatever the count).
constexpr std::int64_t kMaxCatchUpSeqs = 4096;

// Op-log entries other than adds and supersessions in a range.
constexpr std::string_view kOtherOps =
    "SELECT COUNT(*) FROM oplog WHERE op_seq >= ?1 AND op_seq < ?2 AND (op IS NULL OR op NOT IN (?3, ?4))";
constexpr std::string_view kAddedDocs =
    "SELECT COUNT(*), COALESCE(SUM(len), 0) FROM fts_doc WHERE seq >= ?1 AND seq < ?2";
constexpr std::string_view kAddedDocLengths = "SELECT seq, len FROM fts_doc WHERE seq >= ?1 AND seq < ?2";
// Rows of the new seqs, joined as the postings statement joins them.
constexpr std::string_view kAddedPostings =
    "SELECT v.term, p.ns, p.seq, p.tf, d.len FROM fts_post p\n"
    "             JOIN fts_vocab v ON v.id = p.term\n"
    "             JOIN fts_doc d ON d.seq = p.seq\n"
    "             WHERE p.seq >= ?1 AND p.seq < ?2";

// Liveness of a short window of ranked seqs goes through one prepared
// statement of a fixed number of keys; a shorter window repeats its last
// key, which changes nothing in an IN list.
constexpr std::size_t kLiveKeys = 32;

std::string live_keys_text(std::string_view columns) {
  std::string out = "SELECT " + std::string(columns) + " FROM grains WHERE svt IS NULL AND seq IN (";
  for (std::size_t i = 1; i <= kLiveKeys; ++i) out += (i > 1 ? ",?" : "?") + std::to_string(i);
  return out + ")";
}

std::string_view live_keys_sql() {
  static const std::string sql = live_keys_text("seq");
  return sql;
}

// The same with each current grain's record and row address.
std::string_view live_records_sql() {
  static const std::string sql = live_keys_text("seq, blob, hash");
  return sql;
}

// Past this many namespaces a postings statement names them in its text.
constexpr std::size_t kMaxBoundNamespaces = 256;

std::string placeholder_list(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i > 0 ? ",?" : "?") + std::to_string(first + i);
  return out;
}

// The postings of several terms over the namespaces `ns_in` (an IN list),
// the terms bound from `?first_term` on: (term, seq, tf, len), or without
// the length for a handle that holds the lengths.
std::string postings_in_text(std::string_view ns_in, std::size_t first_term, std::size_t term_keys,
                             bool with_len) {
  return std::string(with_len ? "SELECT v.term, p.seq, p.tf, d.len FROM fts_post p\n"
                                "             JOIN fts_vocab v ON v.id = p.term\n"
                                "             JOIN fts_doc d ON d.seq = p.seq\n"
                              : "SELECT v.term, p.seq, p.tf FROM fts_post p\n"
                                "             JOIN fts_vocab v ON v.id = p.term\n") +
         "             WHERE p.ns IN (" + std::string(ns_in) + ") AND v.term IN (" +
         placeholder_list(first_term, term_keys) + ")";
}

std::string postings_in_text(std::string_view ns_in, std::size_t term_keys, bool with_len) {
  return postings_in_text(ns_in, 1, term_keys, with_len);
}

// The same with `ns_keys` bound namespaces then `term_keys` bound terms.
// Made once per form and kept for the life of the process (hot-statement
// keys must stay put).
std::string_view postings_in_sql(std::size_t ns_keys, std::size_t term_keys, bool with_len) {
  static std::mutex mu;
  static std::map<std::tuple<std::size_t, std::size_t, bool>, std::string> made;
  std::lock_guard lock(mu);
  auto [it, fresh] = made.try_emplace({ns_keys, term_keys, with_len});
  if (fresh) it->second = postings_in_text(placeholder_list(1, ns_keys), ns_keys + 1, term_keys, with_len);
  return it->second;
}

Result<std::unordered_set<std::int64_t>> live_window(Db& db, std::span<const std::int64_t> seqs,
                                                     LiveRecords* records) {
  if (seqs.empty() || seqs.size() > kLiveKeys) return live_seqs(db, seqs);
  Params keys;
  keys.reserve(kLiveKeys);
  for (std::size_t i = 0; i < kLiveKeys; ++i) keys.emplace_back(seqs[std::min(i, seqs.size() - 1)]);
  KELNO_TRY(auto rows, db.query_hot(records != nullptr ? live_records_sql() : live_keys_sql(), std::move(keys)));
  std::unordered_set<std::int64_t> out;
  for (Row& row : rows) {
    auto s = row.integer(0);
    if (!s) continue;
    out.insert(*s);
    if (records == nullptr) continue;
    if (auto blob = row.blob(1)) records->insert_or_assign(*s, LiveRecord{std::move(*blob), row.blob(2).value_or(Bytes{})});
  }
  return out;
}

bool stopped(const StopAt& stop_at) { return stop_at && std::chrono::steady_clock::now() >= *stop_at; }

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

// The held length of `seq`'s document; none when it has no document (the
// join with the document table leaves such a posting out).
std::optional<std::int64_t> held_length_of(const HeldLengths& lengths, std::int64_t seq) {
  const std::int64_t len = lengths.at(seq);
  if (len == PostingCache::kNoDoc) return std::nullopt;
  return len;
}

// Rows of one term come in runs: the list is looked up once per run.
class TermRuns {
 public:
  TermRuns(Bm25Postings& postings, std::size_t rows) : postings_(postings), rows_(rows) {}
  PostingList& list(std::string_view term) {
    if (list_ == nullptr || term != term_) {
      auto [it, inserted] = postings_.try_emplace(std::string(term));
      list_ = &it->second;
      term_ = it->first;
      if (inserted) list_->reserve(rows_);
    }
    return *list_;
  }

 private:
  Bm25Postings& postings_;
  std::size_t rows_;
  PostingList* list_ = nullptr;
  std::string_view term_;
};

void collect(const std::vector<Row>& rows, Bm25Postings& postings) {
  TermRuns runs(postings, rows.size());
  for (const Row& row : rows) {
    if (row.size() < 4) continue;
    auto term = row.text(0);
    auto seq = row.integer(1);
    auto tf = row.integer(2);
    auto len = row.integer(3);
    if (!term || !seq || !tf || !len) continue;
    runs.list(*term).push_back(Bm25Posting::of(*seq, *tf, std::max<std::int64_t>(*len, 1)));
  }
}

// Rows of (term, seq, tf), with the lengths by seq: a seq without a
// document is left out, as the join with the document table leaves it out.
void collect(const std::vector<Row>& rows, const HeldLengths& lengths, Bm25Postings& postings) {
  TermRuns runs(postings, rows.size());
  for (const Row& row : rows) {
    if (row.size() < 3) continue;
    auto term = row.text(0);
    auto seq = row.integer(1);
    auto tf = row.integer(2);
    if (!term || !seq || !tf) continue;
    if (auto len = held_length_of(lengths, *seq)) runs.list(*term).push_back(Bm25Posting::of(*seq, *tf, *len));
  }
}

// Rows of (seq, tf), all of one term, with the lengths by seq: a seq
// without a document is left out, as the join with the document table
// leaves it out.
void collect_term(const std::vector<Row>& rows, const HeldLengths& lengths, PostingList& list) {
  list.reserve(list.size() + rows.size());
  for (const Row& row : rows) {
    if (row.size() < 2) continue;
    auto seq = row.integer(0);
    auto tf = row.integer(1);
    if (!seq || !tf) continue;
    if (auto len = held_length_of(lengths, *seq)) list.push_back(Bm25Posting::of(*seq, *tf, *len));
  }
}

// The same rows as plain integers, (seq, tf) with the lengths by seq or
// (seq, tf, len) without.
void collect_term_ints(std::span<const std::int64_t> values, const HeldLengths* lengths, PostingList& list) {
  if (lengths == nullptr) {
    list.reserve(list.size() + values.size() / 3);
    for (std::size_t at = 0; at + 3 <= values.size(); at += 3) {
      list.push_back(Bm25Posting::of(values[at], values[at + 1], std::max<std::int64_t>(values[at + 2], 1)));
    }
    return;
  }
  list.reserve(list.size() + values.size() / 2);
  for (std::size_t at = 0; at + 2 <= values.size(); at += 2) {
    if (auto len = held_length_of(*lengths, values[at])) list.push_back(Bm25Posting::of(values[at], values[at + 1], *len));
  }
}

// Rows of (seq, tf, len), all of one term.
void collect_term(const std::vector<Row>& rows, PostingList& list) {
  list.reserve(list.size() + rows.size());
  for (const Row& row : rows) {
    if (row.size() < 3) continue;
    auto seq = row.integer(0);
    auto tf = row.integer(1);
    auto len = row.integer(2);
    if (!seq || !tf || !len) continue;
    list.push_back(Bm25Posting::of(*seq, *tf, std::max<std::int64_t>(*len, 1)));
  }
}

// The stamp of the index state, or none when the backend cannot tell
// commits made by other connections (the cache stays unused then).
std::optional<IndexStamp> index_stamp(Kelno& store) {
  auto version = store.db().commit_version();
  if (!version || !*version) return std::nullopt;
  const StoreCounters& c = store.counters();
  return IndexStamp{c.next_seq, c.next_op_seq, c.doc_count, c.total_doc_len, **version};
}

// Whether the index went from `from` to `to` by adds alone, and if so the
// postings (`with_postings`) and document lengths (`with_lengths`) of the
// added grains. Adds alone means: no other connection committed, the only
// op-log entries since are adds and supersessions (neither touches an older
// grain's postings), and the document count and total length moved by
// exactly the documents of the new seqs. Any doubt, including a failing
// statement, answers none and the lists and lengths are dropped.
struct Added {
  std::vector<AddedPosting> postings;
  // (seq, length) of the new documents; read only for a cache that holds
  // lengths.
  std::vector<std::pair<std::int64_t, std::int64_t>> docs;
};

std::optional<Added> added_since(Db& db, const IndexStamp& from, const IndexStamp& to, bool with_lengths,
                                 bool with_postings) {
  if (from.data_version != to.data_version || to.next_seq < from.next_seq || to.next_op_seq < from.next_op_seq) {
    return std::nullopt;
  }
  auto ops = db.query_hot(kOtherOps, {from.next_op_seq, to.next_op_seq, kOpAdd, kOpSupersede});
  if (!ops || ops->empty() || ops->front().integer(0) != std::optional<std::int64_t>{0}) return std::nullopt;
  auto docs = db.query_hot(kAddedDocs, {from.next_seq, to.next_seq});
  if (!docs || docs->empty() || docs->front().integer(0) != std::optional{to.doc_count - from.doc_count} ||
      docs->front().integer(1) != std::optional{to.total_doc_len - from.total_doc_len}) {
    return std::nullopt;
  }
  Added out;
  if (with_lengths) {
    auto lengths = db.query_hot(kAddedDocLengths, {from.next_seq, to.next_seq});
    if (!lengths) return std::nullopt;
    for (const Row& row : *lengths) {
      auto seq = row.integer(0);
      if (!seq) return std::nullopt;
      out.docs.emplace_back(*seq, PostingCache::held_length(row.integer(1)));
    }
  }
  if (!with_postings) return out;
  auto rows = db.query_hot(kAddedPostings, {from.next_seq, to.next_seq});
  if (!rows) return std::nullopt;
  std::vector<AddedPosting>& added = out.postings;
  added.reserve(rows->size());
  for (const Row& row : *rows) {
    if (row.size() < 5) continue;
    auto term = row.text(0);
    auto ns = row.integer(1);
    auto seq = row.integer(2);
    auto tf = row.integer(3);
    auto len = row.integer(4);
    if (!term || !ns || !seq || !tf || !len) continue;
    const std::int64_t one[] = {*ns};
    added.push_back({seq_csv(one), std::string(*term), Bm25Posting::of(*seq, *tf, std::max<std::int64_t>(*len, 1))});
  }
  return out;
}

PostingCache* synced_cache(Kelno& store) {
  auto stamp = index_stamp(store);
  if (!stamp) return nullptr;
  auto& cache = store.posting_cache();
  if (!cache) cache = std::make_shared<PostingCache>();
  if (const auto& held = cache->stamp();
      held && *held != *stamp && (cache->lists() > 0 || cache->lengths() != nullptr)) {
    // Past a burst of adds the lists are read again, but the lengths still
    // follow: one row a new document. A handle that seeds its lengths only
    // at open would otherwise look every posting's length up from then on.
    const bool lists_too = stamp->next_seq - held->next_seq <= kMaxCatchUpSeqs;
    const bool lengths = cache->lengths() != nullptr;
    if (lists_too || lengths) {
      if (auto added = added_since(store.db(), *held, *stamp, lengths, lists_too)) {
        if (lists_too) {
          cache->advance(*stamp, added->postings, added->docs);
        } else {
          cache->advance_lengths(*stamp, added->docs);
        }
        return cache.get();
      }
    }
  }
  cache->sync(*stamp);
  return cache.get();
}

// Every document's length, for a backend whose open reads none (a server
// schema), a memory too large for the open to read them, or a handle that
// dropped them for a commit made elsewhere: without them each posting read
// costs a lookup in the document table, which is most of a first read of a
// common word's list. Read in seq ranges, so that no more than one range's
// rows are held at once beside the lengths; nothing when the seqs pass the
// bound.
constexpr std::string_view kLastDocSeq = "SELECT COALESCE(MAX(seq), 0) FROM fts_doc";
constexpr std::string_view kDocLengthRange = "SELECT seq, len FROM fts_doc WHERE seq >= ?1 AND seq < ?2";
constexpr std::int64_t kDocLengthSeqsPerRead = 1 << 20;

// Reading every length costs about as much as a quarter as many joined
// postings. The lengths are read once the postings joined under one stamp
// have cost that much, so a handle whose stamp keeps moving (it writes
// between searches) pays at most twice what the joins alone would cost,
// and a handle that searches a memory at rest soon reads no join at all.
constexpr std::uint64_t kJoinedPerLength = 4;

// Holds one document's length; false when its seq is out of bounds.
bool hold_length(HeldLengths& lengths, std::int64_t seq, std::optional<std::int64_t> len) {
  if (seq < 0 || static_cast<std::uint64_t>(seq) >= PostingCache::kMaxSoughtLengthSeqs) return false;
  lengths.set(seq, PostingCache::held_length(len));
  return true;
}

// The lengths of every document, read in ranges as integers; none when a
// read fails or a seq is out of bounds. A row whose length is not an
// integer is left out, so its seq holds no document: the joined statements
// drop its postings alike.
std::optional<HeldLengths> read_lengths(Db& db) {
  auto last = db.query_hot(kLastDocSeq, {});
  if (!last || last->empty()) return std::nullopt;
  const std::optional<std::int64_t> end = last->front().integer(0);
  if (!end || *end < 0 || static_cast<std::uint64_t>(*end) >= PostingCache::kMaxSoughtLengthSeqs) return std::nullopt;
  HeldLengths lengths;
  lengths.reserve(static_cast<std::size_t>(*end) + 1);
  for (std::int64_t from = 0; from <= *end; from += kDocLengthSeqsPerRead) {
    const std::int64_t to = from + kDocLengthSeqsPerRead;
    auto flat = db.query_hot_ints(kDocLengthRange, {from, to}, 2);
    if (!flat) return std::nullopt;
    if (*flat) {
      for (std::size_t at = 0; at + 2 <= (*flat)->size(); at += 2) {
        if (!hold_length(lengths, (**flat)[at], (**flat)[at + 1])) return std::nullopt;
      }
      continue;
    }
    // A backend that answers only rows.
    auto rows = db.query_hot(kDocLengthRange, {from, to});
    if (!rows) return std::nullopt;
    for (const Row& row : *rows) {
      const std::optional<std::int64_t> seq = row.integer(0);
      if (!seq || !hold_length(lengths, *seq, row.integer(1))) return std::nullopt;
    }
  }
  // Held up to the last document, whatever its length.
  if (lengths.size() <= static_cast<std::size_t>(*end)) lengths.set(*end, PostingCache::kNoDoc);
  return lengths;
}

// Reads the lengths into a cache that holds none, at most once per stamp.
// They are read after the stamp, as the lists are: a commit in between
// only makes the next search drop both. A failing read leaves the lists to
// the joined statements.
void seek_lengths(Db& db, PostingCache& cache, std::int64_t doc_count) {
  const auto worth = static_cast<std::uint64_t>(std::max<std::int64_t>(doc_count, 0)) / kJoinedPerLength;
  if (cache.lengths() != nullptr || cache.lengths_sought() || !cache.stamp() ||
      cache.joined() < worth) {
    return;
  }
  cache.mark_lengths_sought();
  auto lengths = read_lengths(db);
  if (!lengths) return;
  cache.hold_lengths(*cache.stamp(), std::move(lengths));
}

// Whether a term's list is one range of the postings index (see ddl.hpp):
// then it is split by seq, which that index serves as ranges, rather than
// by rowid, which it does not. Only a memory file asks.
bool index_covers_postings(Db& db, PostingCache& cache) {
  if (db.prefers_batched_reads()) return false;
  if (!cache.covering()) {
    auto columns = db.query_hot(kPostingIndexColumns, {});
    cache.set_covering(columns && !columns->empty() && columns->front().integer(0) == std::optional<std::int64_t>(4));
  }
  return *cache.covering();
}

// The shortest list that a search looks up rather than reads (see
// top_by_lookups); only such a list's shape keeps its repeated seqs, and
// only while they are at most this share of it (past that they would
// hardly narrow the lookups).
constexpr std::size_t kMinLookedUpPostings = 4096;
constexpr std::size_t kMaxRepeatedShare = 8;

// The shape of a list read whole, under the mean document length `avgdl`.
ListShape shape_of(const PostingList& list, double avgdl) {
  ListShape shape;
  shape.length = list.size();
  shape.in_line = true;
  double largest = 0.0;
  std::size_t repeats = 0;
  for (const Bm25Posting& p : list) {
    if (p.tf < 0 || p.len < 0 || p.seq <= shape.last_seq) shape.in_line = false;
    shape.last_seq = p.seq;
    largest = std::max(largest, bm25_weight(p.tf, p.len, 1.0, avgdl));
    if (p.tf > 1) ++repeats;
  }
  if (!shape.in_line) return shape;
  shape.avgdl = avgdl;
  shape.unit_weight = largest;
  if (list.size() >= kMinLookedUpPostings && repeats <= list.size() / kMaxRepeatedShare) {
    auto repeated = std::make_shared<SeqRun>();
    repeated->reserve(repeats);
    for (const Bm25Posting& p : list) {
      if (p.tf > 1) repeated->push_back(p.seq);
    }
    shape.repeated = std::move(repeated);
  }
  return shape;
}

// Tells the backend, however the scope is left, that the seeks its last
// read-ahead hint announced are done.
struct SeeksDone {
  Db& db;
  ~SeeksDone() { db.index_seeks_done(); }
};

// A list read whole walks its leaves one after another; when they are not
// in memory, asking for all of them first lets the disk fetch them side by
// side. Only a hint: a word the look-up cannot find is still read. A server
// reads ahead itself, and the look-up would cost it a round trip.
void ask_for_whole_list_ahead(Kelno& store, const std::string& token, std::int64_t ns) {
  Db& db = store.db();
  if (db.prefers_batched_reads()) return;
  auto term = fts_term_lookup(store, token);
  if (!term || !*term) return;
  const IndexKeyRange whole{.low = {**term, ns, 0, 0}, .high = {**term, ns, 0, 0}};
  db.read_ahead_index("idx_fts_post", std::span(&whole, 1), 2);
}

// Each missing list read by a statement of its own, in one namespace; false
// when the stop came first.
Result<bool> read_lists_one_by_one(Kelno& store, std::int64_t ns, const std::vector<std::string>& distinct,
                                   std::span<const std::size_t> missing, PostingCache* cache,
                                   std::vector<std::shared_ptr<PostingList>>& read, const StopAt& stop_at) {
  Db& db = store.db();
  const HeldLengths* lengths = cache != nullptr ? cache->lengths() : nullptr;
  const bool covering = cache != nullptr && index_covers_postings(db, *cache);
  const SplitRead split{covering ? kLastPostingSeq : kLastPostingRowid, VectorCache::kMaxHelpers + 1,
                        kMinPostingRowsPerRange, [&store] { return handle_scan_pool(store); }, kPostingsUpTo,
                        kMinSplitPostings};
  const std::string_view seq_tf_range = covering ? kPerTermSeqTfSeqRange : kPerTermSeqTfRange;
  const std::string_view posting_range = covering ? kPerTermPostingSeqRange : kPerTermPostingRange;
  for (std::size_t i : missing) {
    if (stopped(stop_at)) return false;
    const Params params{pt(distinct[i]), ns};
    ask_for_whole_list_ahead(store, distinct[i], ns);
    const SeeksDone seeks_done{db};
    const std::size_t width = lengths != nullptr ? 2 : 3;
    read[i] = std::make_shared<PostingList>();
    auto collect_ints = [&](std::span<const std::int64_t> flat) {
      collect_term_ints(flat, lengths, *read[i]);
      if (lengths == nullptr && cache != nullptr) cache->note_joined(flat.size() / width);
    };
    KELNO_TRY(auto split_flat, db.query_split_ints(lengths != nullptr ? seq_tf_range : posting_range, params, split,
                                                   width));
    if (split_flat) {
      collect_ints(*split_flat);
      continue;
    }
    const std::string_view sql = lengths != nullptr ? kPerTermSeqTf : kPerTermPostings;
    KELNO_TRY(auto flat, db.query_hot_ints(sql, params, width));
    if (flat) {
      collect_ints(*flat);
      continue;
    }
    KELNO_TRY(auto rows, db.query_hot(sql, params));
    if (lengths != nullptr) {
      collect_term(rows, *lengths, *read[i]);
    } else {
      collect_term(rows, *read[i]);
      if (cache != nullptr) cache->note_joined(rows.size());
    }
  }
  return true;
}

// The missing lists read together, a statement per slice of them; false
// when the stop came first.
Result<bool> read_lists_together(Kelno& store, std::span<const std::int64_t> ns_ids, const std::string& ns_key,
                                 const std::vector<std::string>& distinct, std::span<const std::size_t> missing,
                                 PostingCache* cache, std::vector<std::shared_ptr<PostingList>>& read,
                                 const StopAt& stop_at) {
  Db& db = store.db();
  // The terms go in slices: one statement per slice keeps the parameter
  // count well inside what every backend and client accepts.
  constexpr std::size_t kTermsPerStatement = 512;
  for (std::size_t from = 0; from < missing.size(); from += kTermsPerStatement) {
    if (stopped(stop_at)) return false;
    const std::size_t to = std::min(missing.size(), from + kTermsPerStatement);
    // Namespaces and terms are bound, each list filled up to a power of
    // two by repeating its last key (which changes nothing in an IN list),
    // so that a few prepared statements serve every search.
    // Very many namespaces are written into the text instead.
    const bool bound = ns_ids.size() <= kMaxBoundNamespaces;
    const std::size_t ns_keys = bound ? std::bit_ceil(ns_ids.size()) : 0;
    const std::size_t term_keys = std::bit_ceil(to - from);
    Params params;
    params.reserve(ns_keys + term_keys);
    for (std::size_t n = 0; n < ns_keys; ++n) params.push_back(pi(ns_ids[std::min(n, ns_ids.size() - 1)]));
    for (std::size_t n = 0; n < term_keys; ++n) params.push_back(pt(distinct[missing[std::min(from + n, to - 1)]]));
    const HeldLengths* lengths = cache != nullptr ? cache->lengths() : nullptr;
    std::vector<Row> rows;
    if (bound) {
      KELNO_TRY(rows, db.query_hot(postings_in_sql(ns_keys, term_keys, lengths == nullptr), std::move(params)));
    } else {
      KELNO_TRY(rows, db.query(postings_in_text(ns_key, term_keys, lengths == nullptr), std::move(params)));
    }
    Bm25Postings postings;
    if (lengths != nullptr) {
      collect(rows, *lengths, postings);
    } else {
      collect(rows, postings);
      if (cache != nullptr) cache->note_joined(rows.size());
    }
    for (std::size_t n = from; n < to; ++n) {
      const std::size_t i = missing[n];
      read[i] = std::make_shared<PostingList>();
      // Copied rather than moved: the collected list reserved room for every row.
      if (auto it = postings.find(distinct[i]); it != postings.end()) read[i]->assign(it->second.begin(), it->second.end());
    }
  }
  return true;
}

// The postings of each distinct token over the namespaces (same positions),
// from the cache where it holds them and from the index tables otherwise.
// Nothing is cached when a statement fails. An empty answer means the stop
// instant passed first.
Result<std::vector<std::shared_ptr<const PostingList>>> fetch_postings(Kelno& store,
                                                                       std::span<const std::int64_t> ns_ids,
                                                                       const std::vector<std::string>& distinct,
                                                                       double avgdl, const StopAt& stop_at) {
  Db& db = store.db();
  PostingCache* cache = synced_cache(store);
  const std::string ns_key = seq_csv(ns_ids);
  std::vector<std::shared_ptr<const PostingList>> lists(distinct.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (cache != nullptr) lists[i] = cache->find(ns_key, distinct[i]);
    if (lists[i] == nullptr) missing.push_back(i);
  }
  if (missing.empty()) return lists;
  if (cache != nullptr) {
    // The statistics are the backend's cached ones (the search read them
    // just before).
    auto stats = db.collection_stats();
    seek_lengths(db, *cache, stats && *stats ? (*stats)->doc_count : store.counters().doc_count);
  }

  std::vector<std::shared_ptr<PostingList>> read(distinct.size());
  const bool one_by_one = ns_ids.size() == 1 && (missing.size() == 1 || !db.prefers_batched_reads());
  KELNO_TRY(const bool finished, one_by_one
                                     ? read_lists_one_by_one(store, ns_ids.front(), distinct, missing, cache, read, stop_at)
                                     : read_lists_together(store, ns_ids, ns_key, distinct, missing, cache, read, stop_at));
  if (!finished) return std::vector<std::shared_ptr<const PostingList>>{};
  for (std::size_t i : missing) {
    lists[i] = read[i];
    if (cache == nullptr) continue;
    cache->keep_shape(ns_key, distinct[i], shape_of(*read[i], avgdl));
    cache->put(ns_key, distinct[i], std::move(read[i]));
  }
  return lists;
}

// A long list of a common word costs one row a posting to read, and most
// of its postings never reach the answer: where the query's other words
// match few grains, the long list is looked up only at those grains, in
// the postings index, and the bounds of bm25_top_bounded show that no
// grain it holds elsewhere could rank among the first. That needs the
// long list's length, for its idf: a list read whole under the current
// stamp leaves it in the cache (posting_cache.hpp), so a word's first
// search reads it whole and later ones look it up.
//
// Looked up only where it is at least kMinLookedUpPostings long, and this
// many times as long as the lists of the rest of the query together: a
// lookup costs about as many index steps as a dozen postings read in order.
constexpr std::size_t kLookedUpShare = 16;
// Seqs looked up per statement; a shorter run repeats its last seq, which
// changes nothing in an IN list.
constexpr std::size_t kLookupKeys = 64;

std::string lookup_text(bool with_len) {
  std::string out = with_len ? "SELECT p.seq, p.tf, d.len FROM fts_post p JOIN fts_doc d ON d.seq = p.seq\n"
                               "             WHERE p.term = ?1 AND p.ns = ?2 AND p.seq IN ("
                             : "SELECT p.seq, p.tf FROM fts_post p WHERE p.term = ?1 AND p.ns = ?2 AND p.seq IN (";
  return out + placeholder_list(3, kLookupKeys) + ")";
}

std::string_view lookup_sql(bool with_len) {
  static const std::string joined = lookup_text(true);
  static const std::string bare = lookup_text(false);
  return with_len ? joined : bare;
}

// The seeks below land on leaves scattered over the file; when those are
// not in memory, asking for all of them first lets the disk fetch them side
// by side instead of one seek after another.
void ask_for_postings_ahead(Db& db, std::int64_t term, std::int64_t ns, std::span<const std::int64_t> seqs) {
  std::vector<IndexKeyRange> ranges;
  ranges.reserve(seqs.size());
  for (std::int64_t seq : seqs) {
    if (!ranges.empty() && ranges.back().low[2] == seq) continue;
    ranges.push_back({.low = {term, ns, seq, 0}, .high = {term, ns, seq, 0}});
  }
  db.read_ahead_index("idx_fts_post", ranges, 3);
}

// The postings of the term with vocabulary id `term` over namespace `ns`
// at `seqs` (ascending), as the whole list holds them there, in seq order.
// An empty answer with `was_stopped` set means the stop instant passed
// first.
Result<std::optional<PostingList>> look_up(Db& db, std::int64_t term, std::int64_t ns,
                                           std::span<const std::int64_t> seqs, const HeldLengths* lengths,
                                           const StopAt& stop_at, bool& was_stopped) {
  PostingList out;
  const std::size_t width = lengths != nullptr ? 2 : 3;
  ask_for_postings_ahead(db, term, ns, seqs);
  const SeeksDone seeks_done{db};
  for (std::size_t from = 0; from < seqs.size(); from += kLookupKeys) {
    if (stopped(stop_at)) {
      was_stopped = true;
      return std::optional<PostingList>{};
    }
    const std::size_t to = std::min(seqs.size(), from + kLookupKeys);
    Params params;
    params.reserve(2 + kLookupKeys);
    params.push_back(pi(term));
    params.push_back(pi(ns));
    for (std::size_t i = 0; i < kLookupKeys; ++i) params.push_back(pi(seqs[std::min(from + i, to - 1)]));
    const std::string_view sql = lookup_sql(lengths == nullptr);
    KELNO_TRY(auto flat, db.query_hot_ints(sql, params, width));
    if (flat) {
      collect_term_ints(*flat, lengths, out);
      continue;
    }
    KELNO_TRY(auto rows, db.query_hot(sql, std::move(params)));
    if (lengths != nullptr) {
      collect_term(rows, *lengths, out);
    } else {
      collect_term(rows, out);
    }
  }
  // The index answers each statement in seq order; the sort only makes
  // that hold whatever the plan.
  std::stable_sort(out.begin(), out.end(), [](const Bm25Posting& a, const Bm25Posting& b) { return a.seq < b.seq; });
  return std::optional<PostingList>{std::move(out)};
}

// How many of the longest lists (`order`: longest first) are looked up:
// the most of them that are each long enough to look up beside all the
// shorter ones together.
std::size_t long_lists_among(std::span<const std::size_t> lengths, std::span<const std::size_t> order) {
  for (std::size_t count = order.size() - 1; count > 0; --count) {
    std::size_t shorter = 0;
    for (std::size_t at = count; at < order.size(); ++at) shorter += lengths[order[at]];
    const std::size_t shortest_long = lengths[order[count - 1]];
    if (shortest_long >= kMinLookedUpPostings && shortest_long >= saturating_mul(kLookedUpShare, shorter)) {
      return count;
    }
  }
  return 0;
}

// The seqs of the lists that are not long, ascending and distinct; none
// when a list is not of the length its shape gave.
std::optional<std::vector<std::int64_t>> candidates_of(std::span<const std::shared_ptr<const PostingList>> lists,
                                                       std::span<const std::size_t> lengths,
                                                       const std::vector<bool>& is_long) {
  std::vector<std::int64_t> candidates;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (is_long[i] || lists[i] == nullptr) continue;
    if (lists[i]->size() != lengths[i]) return std::nullopt;
    for (const Bm25Posting& p : *lists[i]) candidates.push_back(p.seq);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

// Which of a query's lists are long, and which of those are looked up at
// the candidates rather than read whole.
struct LongLists {
  std::vector<bool> is_long;
  std::vector<bool> looked_up;
  bool any_looked_up = false;
};

// Every list but the long ones is read (or held) whole, and its seqs are
// the candidates: a short list's words weigh the most, so its grains are
// where the first ones are found.
LongLists long_lists_to_look_up(PostingCache& cache, const std::string& ns_key, const std::vector<std::string>& distinct,
                                const std::vector<ListShape>& shapes, const std::vector<std::size_t>& lengths) {
  std::vector<std::size_t> order(distinct.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });
  const std::size_t longs = long_lists_among(lengths, order);
  LongLists out{.is_long = std::vector<bool>(distinct.size(), false),
                .looked_up = std::vector<bool>(distinct.size(), false)};
  for (std::size_t taken = 0; taken < longs; ++taken) {
    const std::size_t i = order[taken];
    out.is_long[i] = true;
    // A list held whole serves as it is; one whose postings were not all
    // in line is read whole, so that the bounds see each of them.
    if (cache.held(ns_key, distinct[i]) != nullptr || !shapes[i].in_line) continue;
    out.looked_up[i] = true;
    out.any_looked_up = true;
  }
  return out;
}

// The first `limit` of the ranking, bit for bit as the whole lists give
// them, found by looking the long lists up (see above); none when that
// does not apply or the bounds do not show them (the caller then reads
// every list), an empty ranking when the stop instant passed.
Result<std::optional<std::vector<ScoredSeq>>> top_by_lookups(Kelno& store, std::span<const std::int64_t> ns_ids,
                                                             const std::vector<std::string>& distinct,
                                                             std::span<const std::size_t> distinct_at,
                                                             const Bm25Stats& stats, std::size_t limit,
                                                             const StopAt& stop_at) {
  using Answer = std::optional<std::vector<ScoredSeq>>;
  Db& db = store.db();
  if (ns_ids.size() != 1 || db.prefers_batched_reads() || distinct.size() < 2 || limit == 0) return Answer{};
  const std::string ns_key = seq_csv(ns_ids);
  // Nothing is read for a query with a word whose list length is not held,
  // even under an older stamp: its lists are read whole as ever.
  const auto& held = store.posting_cache();
  if (held == nullptr || std::any_of(distinct.begin(), distinct.end(), [&](const std::string& term) {
        return held->shape(ns_key, term) == nullptr;
      })) {
    return Answer{};
  }
  PostingCache* cache = synced_cache(store);
  if (cache == nullptr || !index_covers_postings(db, *cache)) return Answer{};
  // The non-empty lists' lengths, all known, and which are long.
  // The shapes are copied: the reads below may keep new shapes, and the
  // cache forgets every shape it holds once they pass their bound.
  std::vector<ListShape> shapes(distinct.size());
  std::vector<std::size_t> lengths(distinct.size(), 0);
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const ListShape* shape = cache->shape(ns_key, distinct[i]);
    if (shape == nullptr) return Answer{};
    shapes[i] = *shape;
    lengths[i] = shape->length;
  }
  const LongLists chosen = long_lists_to_look_up(*cache, ns_key, distinct, shapes, lengths);
  if (!chosen.any_looked_up) return Answer{};
  const std::vector<bool>& is_long = chosen.is_long;
  const std::vector<bool>& looked_up = chosen.looked_up;

  // A long list held whole is taken without marking it used: here it only
  // saves lookups, and its room in the cache belongs to the lists that
  // searches the bounds cannot answer read whole (posting_cache.hpp). When
  // the bounds fail, the whole read that follows marks it used.
  std::vector<std::shared_ptr<const PostingList>> lists(distinct.size());
  std::vector<std::string> read_terms;
  std::vector<std::size_t> read_at;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (looked_up[i]) continue;
    if (is_long[i]) lists[i] = cache->held(ns_key, distinct[i]);
    if (lists[i] != nullptr) continue;
    read_terms.push_back(distinct[i]);
    read_at.push_back(i);
  }
  KELNO_TRY(auto read, fetch_postings(store, ns_ids, read_terms, stats.avgdl, stop_at));
  if (read.size() != read_terms.size()) return Answer{std::vector<ScoredSeq>{}};
  for (std::size_t r = 0; r < read_at.size(); ++r) lists[read_at[r]] = read[r];
  const auto candidates = candidates_of(lists, lengths, is_long);
  if (!candidates || candidates->size() < limit) return Answer{};
  // The positions in query order; a list still to be looked up stands
  // empty until it is.
  const PostingList not_yet;
  auto positions_of = [&] {
    std::vector<BoundedList> positions;
    positions.reserve(distinct_at.size());
    for (std::size_t at : distinct_at) {
      // A looked-up list's largest weight, when known under this mean
      // length, bounds its unseen postings more closely than the general
      // bound; its postings are in line, so either holds.
      const ListShape& shape = shapes[at];
      const bool tight = looked_up[at] && shape.avgdl == stats.avgdl && std::isfinite(shape.unit_weight);
      const PostingList* list = lists[at] != nullptr ? lists[at].get() : &not_yet;
      positions.push_back({list, lengths[at], is_long[at], tight ? shape.unit_weight : kBm25WeightBound,
                           looked_up[at] ? shape.repeated.get() : nullptr});
    }
    return positions;
  };
  // Most candidates hold only the query's middling words, and score too
  // little for all the long lists could add to lift them among the first:
  // the lists are looked up only where that could happen, one seek each.
  const std::optional<std::vector<std::int64_t>> worth = bm25_seqs_to_look_up(positions_of(), stats, limit);
  const std::vector<std::int64_t>& look_up_at = worth ? *worth : *candidates;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (!looked_up[i]) continue;
    KELNO_TRY(auto term, fts_term_lookup(store, distinct[i]));
    if (!term) return Answer{};
    bool was_stopped = false;
    KELNO_TRY(auto found, look_up(db, *term, ns_ids.front(), look_up_at, cache->lengths(), stop_at, was_stopped));
    if (was_stopped) return Answer{std::vector<ScoredSeq>{}};
    if (!found) return Answer{};
    lists[i] = std::make_shared<const PostingList>(std::move(*found));
  }
  const std::vector<BoundedList> positions = positions_of();
  return bm25_top_bounded(positions, stats, limit, worth ? &*worth : nullptr);
}

}  // namespace

Result<std::unordered_set<std::int64_t>> live_seqs(Db& db, std::span<const std::int64_t> seqs) {
  std::unordered_set<std::int64_t> out;
  if (seqs.empty()) return out;
  const std::string sql = "SELECT seq FROM grains WHERE svt IS NULL AND seq IN (" + seq_csv(seqs) + ")";
  KELNO_TRY(auto rows, db.query(sql, {}));
  for (const Row& row : rows) {
    if (auto s = row.integer(0)) out.insert(*s);
  }
  return out;
}

Result<std::optional<std::int64_t>> fts_term_lookup(Kelno& store, std::string_view term) {
  auto& cache = store.fts_vocab_ids();
  if (auto id = cache.find(term)) {
    store.named_ids().token(*id);
    return id;
  }
  KELNO_TRY(auto rows, store.db().query_hot("SELECT id FROM fts_vocab WHERE term = ?1", {pt(term)}));
  if (rows.empty()) return std::optional<std::int64_t>{};
  auto id = rows.front().integer(0);
  if (id) {
    cache.emplace(std::string(term), *id);
    store.named_ids().token(*id);
  }
  return id;
}

Result<std::vector<std::int64_t>> search_text_inner(Kelno& store, std::span<const std::int64_t> ns_ids,
                                                    std::string_view query, std::size_t limit,
                                                    bool include_superseded, StopAt stop_at,
                                                    LiveRecords* records) {
  std::vector<std::int64_t> out;
  if (ns_ids.empty() || limit == 0 || !store.index_text()) return out;
  const std::vector<std::string> tokens = tokenize(query);
  if (tokens.empty() || stopped(stop_at)) return out;

  Db& db = store.db();
  KELNO_TRY_VOID(count_docs_when_needed(store));
  KELNO_TRY(auto backend_stats, db.collection_stats());
  const CollectionStats cs = backend_stats.value_or(
      CollectionStats{store.counters().doc_count, store.counters().total_doc_len});
  const Bm25Stats stats = bm25_stats(cs.doc_count, cs.total_doc_len);

  // Distinct tokens in order of first occurrence, and for each token the
  // position of its distinct entry.
  // A hash map keeps this linear: a long query must not cost the square of
  // its word count.
  std::vector<std::string> distinct;
  std::vector<std::size_t> distinct_at;
  distinct_at.reserve(tokens.size());
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(tokens.size());
  for (const std::string& t : tokens) {
    auto [it, inserted] = position.try_emplace(t, distinct.size());
    if (inserted) distinct.push_back(t);
    distinct_at.push_back(it->second);
  }

  // Every list, read or held; only once a ranking needs them all.
  std::vector<std::shared_ptr<const PostingList>> lists;
  std::vector<const PostingList*> by_token;
  auto read_lists = [&]() -> Result<bool> {
    KELNO_TRY(lists, fetch_postings(store, ns_ids, distinct, stats.avgdl, stop_at));
    if (lists.size() != distinct.size() || stopped(stop_at)) return false;
    by_token.reserve(tokens.size());
    for (std::size_t at : distinct_at) by_token.push_back(lists[at].get());
    return true;
  };

  // Most searches need only the first `limit` of the ranking: those are
  // selected alone, and the whole ranking is made only when superseded
  // matches among them send the liveness check further down.
  bool more = false;
  std::vector<ScoredSeq> ranked;
  KELNO_TRY(auto looked_up, top_by_lookups(store, ns_ids, distinct, distinct_at, stats, limit, stop_at));
  if (looked_up) {
    // The long lists' other seqs were never looked at.
    ranked = std::move(*looked_up);
    more = true;
  } else {
    KELNO_TRY(const bool read, read_lists());
    if (!read) return out;
    ranked = bm25_top_lists(by_token, stats, limit, more);
  }
  if (ranked.empty()) return out;
  if (include_superseded) {
    for (const ScoredSeq& s : ranked) out.push_back(s.seq);
    return out;
  }
  // Liveness is checked window by window, in rank order: first the
  // selected `limit`, then doubling windows further down, so that a run of
  // superseded top matches never hides current matches below it. The whole
  // ranking, whose first entries are the selected ones, is made only when
  // the selection runs out that way.
  std::size_t start = 0;
  std::size_t window = limit;
  std::vector<std::int64_t> seqs;
  while (out.size() < limit && start < ranked.size()) {
    if (stopped(stop_at)) break;
    const std::size_t end = ranked.size() - start <= window ? ranked.size() : start + window;
    seqs.clear();
    for (std::size_t i = start; i < end; ++i) seqs.push_back(ranked[i].seq);
    KELNO_TRY(auto live, live_window(db, seqs, records));
    for (std::int64_t s : seqs) {
      if (out.size() >= limit) break;
      if (live.contains(s)) out.push_back(s);
    }
    start = end;
    window = saturating_mul(window, 2);
    if (start == ranked.size() && more && out.size() < limit) {
      if (by_token.empty()) {
        KELNO_TRY(const bool read, read_lists());
        if (!read) break;
      }
      ranked = bm25_scores_lists(by_token, stats);
      sort_scored(ranked);
      more = false;
    }
  }
  return out;
}

}  // namespace kelno::store
