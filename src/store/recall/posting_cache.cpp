/*
 * Keeps posting lists, list shapes and document lengths in memory for one index stamp, and decides
 * which lists are worth their room. A search first brings the cache to its stamp, by sync,
 * hold_lengths or one of the advances; before that put and keep_shape store nothing. After that it
 * looks lists up and offers back those it had to read. Lists, their order of use and the byte
 * count change together, and so do the shapes and their count of repeated bytes. The counts of
 * needs stand apart: they survive a change of stamp and settle which lists give way.
 */
#include "store/recall/posting_cache.hpp"

#include <iterator>
#include <utility>

namespace kelno::store {

std::string PostingCache::key(std::string_view ns_key, std::string_view term) {
  // Namespace keys are decimal lists without a NUL, so the split is unique
  // whatever bytes the term holds.
  std::string k;
  k.reserve(ns_key.size() + 1 + term.size());
  k.append(ns_key);
  k.push_back('\0');
  k.append(term);
  return k;
}

HeldLengths::HeldLengths(const std::vector<std::int64_t>& by_seq) {
  small_.assign(by_seq.size(), kAbsent);
  for (std::size_t at = 0; at < by_seq.size(); ++at) {
    if (by_seq[at] != kNoDoc) set(static_cast<std::int64_t>(at), by_seq[at]);
  }
}

void HeldLengths::set(std::int64_t seq, std::int64_t len) {
  const auto at = static_cast<std::size_t>(seq);
  if (at >= small_.size()) small_.resize(at + 1, kAbsent);
  // A length kept aside is removed before the slot is rewritten, or the map would keep an entry
  // that no slot points to and bytes() would count it.
  if (small_[at] == kAside) aside_.erase(seq);
  if (len == kNoDoc) {
    small_[at] = kAbsent;
  } else if (len > kAbsent && len < kAside) {
    // Lengths 1 to 65534 fit the slot. 65535 is the marker itself, so a document of exactly that
    // length goes aside just as one of 70000 does.
    small_[at] = static_cast<std::uint16_t>(len);
  } else {
    // A held length is at least 1; anything else, or a long one, is kept
    // as it is.
    small_[at] = kAside;
    aside_[seq] = len;
  }
}

std::vector<std::int64_t> HeldLengths::by_seq() const {
  std::vector<std::int64_t> out(small_.size());
  for (std::size_t at = 0; at < small_.size(); ++at) out[at] = this->at(static_cast<std::int64_t>(at));
  return out;
}

namespace {
// Charges the capacity, not the size, since that is what the vector occupies. The charge therefore
// moves when a list grows, and must be taken off before the change and added again after it.
std::size_t cost(std::string_view key, const PostingList& list) {
  return PostingCache::kEntryBytes + key.size() + list.capacity() * sizeof(Bm25Posting);
}
}  // namespace

void PostingCache::drop_lists() {
  lists_.clear();
  by_use_.clear();
  bytes_ = 0;
}

void PostingCache::note_need(const std::string& k) {
  std::uint32_t& count = needs_[k];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  // Ageing comes first and may bring the map back under its bound by dropping keys with a count of
  // 1; only if that is not enough are all counts forgotten.
  if (++needs_since_age_ >= kAgeNeeds || needs_.size() > kMaxCounted) age();
  if (needs_.size() > kMaxCounted) needs_.clear();
}

std::uint32_t PostingCache::needs(const std::string& k) const {
  auto it = needs_.find(k);
  return it == needs_.end() ? 0 : it->second;
}

// A key needed 5 times falls to 2, then 1, and is gone at the third ageing unless it is needed
// again.
void PostingCache::age() {
  needs_since_age_ = 0;
  for (auto it = needs_.begin(); it != needs_.end();) {
    it->second /= 2;
    it = it->second == 0 ? needs_.erase(it) : std::next(it);
  }
}

// The map node goes last: the cost is read from its key and list, and the entry in `by_use_`
// points at that key.
void PostingCache::erase(std::unordered_map<std::string, Held>::iterator it) {
  bytes_ -= cost(it->first, *it->second.list);
  by_use_.erase(it->second.at);
  lists_.erase(it);
}

namespace {
std::size_t repeated_bytes(const ListShape& shape) {
  return shape.repeated != nullptr ? shape.repeated->capacity() * sizeof(std::int64_t) : 0;
}
}  // namespace

// Leaves `stamp_` to the caller, which sets the new one right after, and leaves the counts of
// needs alone.
void PostingCache::clear() {
  drop_lists();
  shapes_.clear();
  repeated_bytes_ = 0;
  lengths_.reset();
  lengths_sought_ = false;
  joined_ = 0;
  covering_.reset();
}

void PostingCache::hold_lengths(const IndexStamp& stamp, const std::vector<std::int64_t>& by_seq) {
  // The bound is checked before the conversion, so an oversized table is not copied just to be
  // discarded.
  hold_lengths(stamp, by_seq.size() <= kMaxSoughtLengthSeqs ? std::optional<HeldLengths>(HeldLengths(by_seq))
                                                            : std::nullopt);
}

void PostingCache::hold_lengths(const IndexStamp& stamp, std::optional<HeldLengths> lengths) {
  // Under an unchanged stamp only the lengths are replaced, and they are dropped even when the new
  // ones are too many to hold.
  if (stamp_ && *stamp_ == stamp) {
    lengths_.reset();
  } else {
    clear();
  }
  stamp_ = stamp;
  if (lengths && lengths->size() <= kMaxSoughtLengthSeqs) lengths_ = std::move(lengths);
}

void PostingCache::sync(const IndexStamp& stamp) {
  if (stamp_ && *stamp_ == stamp) return;
  clear();
  stamp_ = stamp;
}

void PostingCache::advance(const IndexStamp& stamp, std::span<const AddedPosting> added,
                           std::span<const std::pair<std::int64_t, std::int64_t>> added_docs) {
  stamp_ = stamp;
  if (lengths_) {
    for (const auto& [seq, len] : added_docs) {
      // One document that cannot be held costs all the lengths, because keeping the rest would
      // report that document as absent.
      if (seq < 0 || static_cast<std::size_t>(seq) >= kMaxSoughtLengthSeqs) {
        lengths_.reset();
        break;
      }
      lengths_->set(seq, len);
    }
  }
  // Looks for a comma in the part before the NUL: "3,7" names two namespaces, "3" one. A comma
  // inside the term does not count.
  auto several_namespaces = [](const std::string& k) {
    return k.substr(0, k.find('\0')).find(',') != std::string::npos;
  };
  for (auto it = lists_.begin(); it != lists_.end();) {
    // The successor is taken first, since erase invalidates `it`.
    auto next = std::next(it);
    if (several_namespaces(it->first)) erase(it);
    it = next;
  }
  std::erase_if(shapes_, [&](const auto& entry) { return several_namespaces(entry.first); });
  // The mean length moved: no largest weight holds any more. The added
  // postings are not followed into the repeated seqs either.
  for (auto& [k, shape] : shapes_) {
    shape.unit_weight = std::numeric_limits<double>::quiet_NaN();
    shape.repeated.reset();
  }
  repeated_bytes_ = 0;
  for (const AddedPosting& a : added) {
    const std::string k = key(a.ns_key, a.term);
    if (auto found = shapes_.find(k); found != shapes_.end()) {
      ListShape& shape = found->second;
      ++shape.length;
      // Compares with the previous `last_seq`, so this must precede its update. Once false, the
      // flag stays false for as long as the shape is followed.
      shape.in_line = shape.in_line && a.posting.tf >= 0 && a.posting.len >= 0 && a.posting.seq > shape.last_seq;
      shape.last_seq = a.posting.seq;
    }
    auto it = lists_.find(k);
    if (it == lists_.end()) continue;
    bytes_ -= cost(it->first, *it->second.list);
    it->second.list->push_back(a.posting);
    bytes_ += cost(it->first, *it->second.list);
  }
  if (bytes_ > kMaxBytes) drop_lists();
}

void PostingCache::advance_lengths(const IndexStamp& stamp,
                                   std::span<const std::pair<std::int64_t, std::int64_t>> added_docs) {
  drop_lists();
  // Without the added postings no list's shape is known any more.
  shapes_.clear();
  repeated_bytes_ = 0;
  // With lists and shapes already empty, the missing postings leave nothing stale, and the call
  // only moves the stamp and extends the lengths.
  advance(stamp, {}, added_docs);
}

std::shared_ptr<const PostingList> PostingCache::find(std::string_view ns_key, std::string_view term) {
  auto it = lists_.find(key(ns_key, term));
  if (it == lists_.end()) return nullptr;
  // A miss is not counted here: put counts it when the list that was read is offered, so one read
  // makes one need.
  note_need(it->first);
  // Splicing moves the node itself, so the iterator stored in `at` stays valid.
  by_use_.splice(by_use_.begin(), by_use_, it->second.at);
  return it->second.list;
}

std::shared_ptr<const PostingList> PostingCache::held(std::string_view ns_key, std::string_view term) const {
  auto it = lists_.find(key(ns_key, term));
  return it == lists_.end() ? nullptr : it->second.list;
}

const ListShape* PostingCache::shape(std::string_view ns_key, std::string_view term) const {
  auto it = shapes_.find(key(ns_key, term));
  return it == shapes_.end() ? nullptr : &it->second;
}

void PostingCache::keep_shape(std::string_view ns_key, std::string_view term, const ListShape& shape) {
  if (!stamp_) return;
  if (shapes_.size() >= max_shapes_) {
    shapes_.clear();
    repeated_bytes_ = 0;
  }
  std::string k = key(ns_key, term);
  // The shape being replaced gives its bytes back before the check, or its repeated seqs would
  // count twice against the bound.
  if (auto it = shapes_.find(k); it != shapes_.end()) repeated_bytes_ -= repeated_bytes(it->second);
  ListShape kept = shape;
  if (repeated_bytes_ + repeated_bytes(kept) > max_repeated_bytes_) kept.repeated.reset();
  repeated_bytes_ += repeated_bytes(kept);
  shapes_.insert_or_assign(std::move(k), std::move(kept));
}

void PostingCache::put(std::string_view ns_key, std::string_view term, std::shared_ptr<PostingList> list) {
  if (!stamp_ || list == nullptr) return;
  std::string k = key(ns_key, term);
  const std::size_t bytes = cost(k, *list);
  // Counted before any refusal, so a list turned away now gains weight and may win its room on a
  // later offer.
  note_need(k);
  if (bytes > kMaxBytes) return;
  if (auto it = lists_.find(k); it != lists_.end()) erase(it);
  // Room comes from the least recently used lists, and only from those
  // needed less often than this one: a list needed as often stays rather
  // than make way for one that may not come back before it.
  // Nothing goes unless enough goes.
  const std::uint32_t wanted = needs(k);
  // The first pass only adds up. With 46 MiB held, a bound of 48 and a new list of 6, tail lists
  // of 3 and 2 MiB are enough, as 46 - 5 + 6 = 47. If one of them is needed as often as the
  // newcomer, the offer ends with both still held.
  std::size_t freed = 0;
  std::size_t victims = 0;
  for (auto at = by_use_.rbegin(); at != by_use_.rend() && bytes_ - freed + bytes > kMaxBytes; ++at) {
    if (needs(**at) >= wanted) return;
    freed += cost(**at, *lists_.find(**at)->second.list);
    ++victims;
  }
  if (bytes_ - freed + bytes > kMaxBytes) return;
  for (; victims > 0; --victims) erase(lists_.find(*by_use_.back()));
  bytes_ += bytes;
  auto [it, inserted] = lists_.emplace(std::move(k), Held{std::move(list), {}});
  // Points at the key inside the map node, not at `k`, which has been moved from.
  by_use_.push_front(&it->first);
  it->second.at = by_use_.begin();
}

}  // namespace kelno::store
