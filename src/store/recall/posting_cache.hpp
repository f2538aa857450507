#pragma once
// Posting lists of the text index kept in memory between searches, so that
// the long lists of common words are not read back row by row on every
// query.
//
// A list is exactly what the postings statement returned for one term over
// one namespace set: (seq, tf, len) rows in statement order, an empty list
// for a term without postings there. Lists hold only for the index state
// they were read in, told by an `IndexStamp`:
//   - the handle's allocators and text statistics: every committed write
//     that adds or removes postings takes a seq or an op-log position, and
//     changes the document count or the total length;
//   - the engine's count of commits made by other connections;
// and the full rebuild of the text index drops the cache itself (it may
// rewrite postings under unchanged counters). Searches run outside write
// transactions, so a list never holds rows that a rollback could take back.
//
// When the stamp moves, the lists are either dropped, or — when the search
// has proved that only grains were added since (see text_search.cpp) —
// advanced: the postings of the new grains are appended to the lists of
// their own namespace. New grains have seqs no list holds yet, so appending
// leaves every other grain's sum untouched, whatever the row order.
//
// Memory is bounded: the lists held, counted with their keys and a fixed
// allowance per entry (so that the empty lists of absent terms count too),
// take at most `kMaxBytes`. A list that would pass the bound empties the
// cache first; a larger list is not kept.
//
// Beside the lists the cache may hold the indexed length of every document
// by seq, read when the handle opened (the open reads that table whole for
// its statistics anyway). They live and move exactly as the lists do: kept
// for one stamp, extended by the documents of an advance, dropped with the
// lists. While they are held a list is read without looking each posting's
// document up in the table again. At most `kMaxLengthSeqs` seqs are held
// (16 MiB), apart from the lists' bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/recall/bm25.hpp"

namespace kelno::store {

struct IndexStamp {
  std::int64_t next_seq = 0;
  std::int64_t next_op_seq = 0;
  std::int64_t doc_count = 0;
  std::int64_t total_doc_len = 0;
  std::int64_t data_version = 0;
  friend bool operator==(const IndexStamp&, const IndexStamp&) = default;
};

// A posting of a grain added since the lists were read, with the key of its
// namespace alone.
struct AddedPosting {
  std::string ns_key;
  std::string term;
  Bm25Posting posting;
};

class PostingCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{48} << 20;
  // Map node, shared control block and vector header, rounded up.
  static constexpr std::size_t kEntryBytes = 160;
  static constexpr std::size_t kMaxLengthSeqs = std::size_t{1} << 21;
  // The length of a seq without a document row, or whose stored length is
  // not an integer: the postings statement's join drops its postings.
  static constexpr std::int64_t kNoDoc = std::numeric_limits<std::int64_t>::min();
  // A stored length as held: raised to 1 as scoring raises it, so that no
  // length is mistaken for kNoDoc.
  static std::int64_t held_length(std::optional<std::int64_t> stored) {
    return stored ? std::max<std::int64_t>(*stored, 1) : kNoDoc;
  }

  PostingCache() = default;
  PostingCache(const PostingCache&) = delete;
  PostingCache& operator=(const PostingCache&) = delete;

  // Keeps the lists when `stamp` is the one they were read under; drops
  // them all otherwise.
  void sync(const IndexStamp& stamp);

  // Moves the lists to `stamp`: each added posting goes to the end of the
  // held list of its term over its own namespace; lists over several
  // namespaces are dropped; `added_docs` (seq, length) join the held lengths.
  // Only for a move proved to be adds alone.
  void advance(const IndexStamp& stamp, std::span<const AddedPosting> added,
               std::span<const std::pair<std::int64_t, std::int64_t>> added_docs);
  // The same move when the adds are too many to catch the lists up: the
  // lists are dropped, and the held lengths still follow the adds.
  void advance_lengths(const IndexStamp& stamp, std::span<const std::pair<std::int64_t, std::int64_t>> added_docs);

  // Adopts `stamp` with the lengths read under it, indexed by seq (kNoDoc
  // where there is no document); nothing is held past the bound. Lists
  // already held under that same stamp stay.
  void hold_lengths(const IndexStamp& stamp, std::vector<std::int64_t> by_seq);
  // Whether the lengths were asked for under the current stamp (a read
  // that found them too many, or failed, is not repeated before it moves).
  bool lengths_sought() const { return lengths_sought_; }
  void mark_lengths_sought() { lengths_sought_ = true; }
  // Postings read with their lengths looked up by the server, under the
  // current stamp.
  std::size_t joined() const { return joined_; }
  void note_joined(std::size_t postings) { joined_ += postings; }
  // The held lengths by seq; null when none are held.
  const std::vector<std::int64_t>* lengths() const { return lengths_ ? &*lengths_ : nullptr; }

  // Whether the postings index holds each posting's seq and tf, so that a
  // list is one ordered range of the index; unknown until asked under the
  // current stamp (another process's open may rebuild the index).
  const std::optional<bool>& covering() const { return covering_; }
  void set_covering(bool covering) { covering_ = covering; }

  // The stamp the lists were read under; none before the first sync.
  const std::optional<IndexStamp>& stamp() const { return stamp_; }

  // The list of `term` over the namespace set named by `ns_key`; null when
  // it is not held.
  std::shared_ptr<const PostingList> find(std::string_view ns_key, std::string_view term) const;

  // Keeps a list read under the current stamp (see the bound above).
  void put(std::string_view ns_key, std::string_view term, std::shared_ptr<PostingList> list);

  // The bytes counted against the bound, and the number of lists held.
  std::size_t bytes() const { return bytes_; }
  std::size_t lists() const { return lists_.size(); }

 private:
  static std::string key(std::string_view ns_key, std::string_view term);
  // The lists alone (the bound), or everything (a new stamp).
  void drop_lists();
  void clear();

  std::optional<IndexStamp> stamp_;
  // Lists are changed in place only between searches; no search keeps one.
  std::unordered_map<std::string, std::shared_ptr<PostingList>> lists_;
  std::size_t bytes_ = 0;
  std::optional<std::vector<std::int64_t>> lengths_;
  bool lengths_sought_ = false;
  std::size_t joined_ = 0;
  std::optional<bool> covering_;
};

}  // namespace kelno::store
