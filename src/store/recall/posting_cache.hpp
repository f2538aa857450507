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
// take at most `kMaxBytes`; a larger list is not kept. A list that would
// pass the bound is kept only when it has been needed whole more often
// than each least recently used list it would push out, counted over
// recent searches (the counts halve every `kAgeNeeds` needs). A list is
// needed whole when a search reads it or finds it held (`find`), not when
// it only spares lookups (`held`). A host whose searches keep coming back
// to more lists than the bound holds (the long lists of common words in a
// large memory) so keeps the bound's worth of them answering, where
// emptying the cache, or pushing out the oldest, for every newcomer would
// keep none; lists that are no longer needed still give way. The lists
// held never change what a search answers, only what it reads.
//
// Beside the lists the cache may hold the indexed length of every document
// by seq, read when the handle opened (the open reads that table whole for
// its statistics anyway, up to `kMaxLengthSeqs` seqs) or by a search once
// joined reads have cost as much (up to `kMaxSoughtLengthSeqs`). They live
// and move exactly as the lists do: kept for one stamp, extended by the
// documents of an advance, dropped with the lists. While they are held a
// list is read without looking each posting's document up in the table
// again. They take two bytes a seq (16 MiB at most), apart from the lists'
// bound; the rare length past that is kept aside.
//
// And the shape of every list read whole under the stamp, whether or not
// the list itself was kept (a list too long for the bound still leaves its
// shape): its length, whether its postings are in line, its largest
// weight, and the few seqs where its term frequency passes 1. A search
// can then weigh a long list's words, and look its postings up only where
// its other words match (text_search.cpp), without reading it again.
// Shapes follow an advance as the lists do.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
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

// Documents' indexed lengths by seq, as held: two bytes a seq for the
// usual lengths, the others in a map beside.
class HeldLengths {
 public:
  HeldLengths() = default;
  // From lengths by seq, `kNoDoc` where there is no document.
  explicit HeldLengths(const std::vector<std::int64_t>& by_seq);

  // The length of `seq`'s document, or `kNoDoc`.
  std::int64_t at(std::int64_t seq) const {
    if (seq < 0 || static_cast<std::uint64_t>(seq) >= small_.size()) return kNoDoc;
    const std::uint16_t v = small_[static_cast<std::size_t>(seq)];
    if (v == kAbsent) return kNoDoc;
    if (v != kAside) return v;
    return aside_.at(seq);
  }
  std::size_t size() const { return small_.size(); }
  // Sets `seq` (at least 0) to a held length or `kNoDoc`, growing as needed.
  void set(std::int64_t seq, std::int64_t len);
  void reserve(std::size_t n) { small_.reserve(n); }
  // Every seq's length, `kNoDoc` where there is none.
  std::vector<std::int64_t> by_seq() const;
  std::size_t bytes() const { return small_.capacity() * sizeof(std::uint16_t) + aside_.size() * 32; }

  static constexpr std::int64_t kNoDoc = std::numeric_limits<std::int64_t>::min();

 private:
  static constexpr std::uint16_t kAbsent = 0;
  static constexpr std::uint16_t kAside = std::numeric_limits<std::uint16_t>::max();
  std::vector<std::uint16_t> small_;
  std::unordered_map<std::int64_t, std::int64_t> aside_;
};

// What a search keeps of a list it read whole.
struct ListShape {
  std::size_t length = 0;
  // Every posting with a term frequency and a length of at least 0, the
  // seqs strictly ascending up to `last_seq`.
  bool in_line = false;
  std::int64_t last_seq = std::numeric_limits<std::int64_t>::min();
  // The largest weight of a posting at an idf of 1 with the mean document
  // length `avgdl`; NaN when unknown (an advance moves the mean).
  double avgdl = std::numeric_limits<double>::quiet_NaN();
  double unit_weight = std::numeric_limits<double>::quiet_NaN();
  // The seqs (ascending) whose term frequency passes 1, for a long list in
  // line where they are few; null when unknown (an advance forgets them,
  // and the cache keeps no more of them than its bound). Shared: a search
  // copies the shapes it weighs.
  std::shared_ptr<const SeqRun> repeated;
};

class PostingCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{48} << 20;
  // Needs counted between two halvings of the counts, and lists counted
  // past which the counts halve early (and start over if that is not
  // enough).
  static constexpr std::size_t kAgeNeeds = std::size_t{1} << 14;
  static constexpr std::size_t kMaxCounted = std::size_t{1} << 14;
  // Map node, shared control block and vector header, rounded up.
  static constexpr std::size_t kEntryBytes = 160;
  // The seqs whose lengths an open reads, and that a search reads later.
  static constexpr std::size_t kMaxLengthSeqs = std::size_t{1} << 21;
  static constexpr std::size_t kMaxSoughtLengthSeqs = std::size_t{1} << 23;
  // The shapes held past which they are forgotten.
  static constexpr std::size_t kMaxShapes = std::size_t{1} << 16;
  // The bytes of repeated seqs the shapes hold, past which a new shape is
  // kept without them.
  static constexpr std::size_t kMaxRepeatedBytes = std::size_t{4} << 20;
  // The length of a seq without a document row, or whose stored length is
  // not an integer: the postings statement's join drops its postings.
  static constexpr std::int64_t kNoDoc = HeldLengths::kNoDoc;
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
  void hold_lengths(const IndexStamp& stamp, const std::vector<std::int64_t>& by_seq);
  void hold_lengths(const IndexStamp& stamp, std::optional<HeldLengths> lengths);
  // Whether the lengths were asked for under the current stamp (a read
  // that found them too many, or failed, is not repeated before it moves).
  bool lengths_sought() const { return lengths_sought_; }
  void mark_lengths_sought() { lengths_sought_ = true; }
  // Postings read with their lengths looked up by the server, under the
  // current stamp.
  std::size_t joined() const { return joined_; }
  void note_joined(std::size_t postings) { joined_ += postings; }
  // The held lengths by seq; null when none are held.
  const HeldLengths* lengths() const { return lengths_ ? &*lengths_ : nullptr; }

  // The shape of the list of `term` over the namespace set `ns_key` as
  // last read whole under the current stamp (or advanced since); none when
  // unknown.
  const ListShape* shape(std::string_view ns_key, std::string_view term) const;
  // Keeps the shape of a list read whole under the current stamp.
  void keep_shape(std::string_view ns_key, std::string_view term, const ListShape& shape);

  // Whether the postings index holds each posting's seq and tf, so that a
  // list is one ordered range of the index; unknown until asked under the
  // current stamp (another process's open may rebuild the index).
  const std::optional<bool>& covering() const { return covering_; }
  void set_covering(bool covering) { covering_ = covering; }

  // The stamp the lists were read under; none before the first sync.
  const std::optional<IndexStamp>& stamp() const { return stamp_; }

  // The list of `term` over the namespace set named by `ns_key`; null when
  // it is not held. A list found counts as used: a search needs it whole.
  std::shared_ptr<const PostingList> find(std::string_view ns_key, std::string_view term);
  // The same without counting as a use.
  std::shared_ptr<const PostingList> held(std::string_view ns_key, std::string_view term) const;

  // Keeps a list read under the current stamp (see the bound above).
  void put(std::string_view ns_key, std::string_view term, std::shared_ptr<PostingList> list);

  // Drops the lists alone, as passing the bound does; the lengths and the
  // shapes stay.
  void drop_lists();
  // The shapes held past which they are forgotten (kMaxShapes unless set):
  // lowered, a search meets the bound on its own reads.
  void set_max_shapes(std::size_t n) { max_shapes_ = n == 0 ? 1 : n; }
  // The bytes of repeated seqs the shapes may hold (kMaxRepeatedBytes
  // unless set): lowered, a few shapes meet it.
  void set_max_repeated_bytes(std::size_t n) { max_repeated_bytes_ = n; }

  // The bytes counted against the bound, and the number of lists held.
  std::size_t bytes() const { return bytes_; }
  std::size_t lists() const { return lists_.size(); }

 private:
  static std::string key(std::string_view ns_key, std::string_view term);
  // Everything (a new stamp).
  void clear();

  struct Held {
    std::shared_ptr<PostingList> list;
    // Its place in `by_use_`.
    std::list<const std::string*>::iterator at;
  };
  // Counts one more need of the list of key `k`.
  void note_need(const std::string& k);
  // How often the list of key `k` was needed lately.
  std::uint32_t needs(const std::string& k) const;
  // Halves every count, forgetting those that reach 0.
  void age();
  // Lets go of one held list.
  void erase(std::unordered_map<std::string, Held>::iterator it);

  std::optional<IndexStamp> stamp_;
  // Lists are changed in place only between searches; no search keeps one.
  std::unordered_map<std::string, Held> lists_;
  // The keys of `lists_` (stable: map nodes do not move), the most
  // recently used first.
  std::list<const std::string*> by_use_;
  std::size_t bytes_ = 0;
  // Recent needs by key, held lists or not; they outlive a stamp, as the
  // searches that need the lists do.
  std::unordered_map<std::string, std::uint32_t> needs_;
  std::size_t needs_since_age_ = 0;
  std::optional<HeldLengths> lengths_;
  std::unordered_map<std::string, ListShape> shapes_;
  std::size_t max_shapes_ = kMaxShapes;
  std::size_t max_repeated_bytes_ = kMaxRepeatedBytes;
  std::size_t repeated_bytes_ = 0;
  bool lengths_sought_ = false;
  std::size_t joined_ = 0;
  std::optional<bool> covering_;
};

}  // namespace kelno::store
