#include "store/recall/posting_cache.hpp"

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

namespace {
std::size_t cost(std::string_view key, const PostingList& list) {
  return PostingCache::kEntryBytes + key.size() + list.capacity() * sizeof(Bm25Posting);
}
}  // namespace

void PostingCache::drop_lists() {
  lists_.clear();
  bytes_ = 0;
}

void PostingCache::clear() {
  drop_lists();
  lengths_.reset();
  lengths_sought_ = false;
  joined_ = 0;
  covering_.reset();
}

void PostingCache::hold_lengths(const IndexStamp& stamp, std::vector<std::int64_t> by_seq) {
  if (stamp_ && *stamp_ == stamp) {
    lengths_.reset();
  } else {
    clear();
  }
  stamp_ = stamp;
  if (by_seq.size() <= kMaxLengthSeqs) lengths_ = std::move(by_seq);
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
      if (seq < 0 || static_cast<std::size_t>(seq) >= kMaxLengthSeqs) {
        lengths_.reset();
        break;
      }
      const auto at = static_cast<std::size_t>(seq);
      if (at >= lengths_->size()) lengths_->resize(at + 1, kNoDoc);
      (*lengths_)[at] = len;
    }
  }
  std::erase_if(lists_, [this](const auto& entry) {
    const std::string& k = entry.first;
    if (k.substr(0, k.find('\0')).find(',') == std::string::npos) return false;
    bytes_ -= cost(k, *entry.second);
    return true;
  });
  for (const AddedPosting& a : added) {
    auto it = lists_.find(key(a.ns_key, a.term));
    if (it == lists_.end()) continue;
    bytes_ -= cost(it->first, *it->second);
    it->second->push_back(a.posting);
    bytes_ += cost(it->first, *it->second);
  }
  if (bytes_ > kMaxBytes) drop_lists();
}

void PostingCache::advance_lengths(const IndexStamp& stamp,
                                   std::span<const std::pair<std::int64_t, std::int64_t>> added_docs) {
  drop_lists();
  advance(stamp, {}, added_docs);
}

std::shared_ptr<const PostingList> PostingCache::find(std::string_view ns_key, std::string_view term) const {
  auto it = lists_.find(key(ns_key, term));
  return it == lists_.end() ? nullptr : it->second;
}

void PostingCache::put(std::string_view ns_key, std::string_view term, std::shared_ptr<PostingList> list) {
  if (!stamp_ || list == nullptr) return;
  std::string k = key(ns_key, term);
  const std::size_t bytes = cost(k, *list);
  if (bytes > kMaxBytes) return;
  if (auto it = lists_.find(k); it != lists_.end()) {
    bytes_ -= cost(it->first, *it->second);
    lists_.erase(it);
  }
  if (bytes_ + bytes > kMaxBytes) drop_lists();
  bytes_ += bytes;
  lists_.emplace(std::move(k), std::move(list));
}

}  // namespace kelno::store
