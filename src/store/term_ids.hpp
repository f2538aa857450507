#pragma once
// A table of term texts to dictionary ids, the generations of the
// handle's term cache (term_id_cache.hpp).
//
// Flat arrays, open addressing with linear probing: a lookup reads one slot
// (id and, for texts up to 15 bytes, the text itself) where a node-based map
// follows a bucket, a link and a node, each a miss once the cache has
// outgrown the processor's caches. Point reads look up three terms per
// call. The slots' hashes are an array of their own, so a probe walks eight
// of them a cache line and reads a slot only where its hash matches: a text
// that is not in the table (every new token of a large write) walks its
// whole run, several slots long near full load.
//
// Invariants: the capacity is a power of two and at most three quarters of
// it is used; a used slot's hash is never 0 (0 marks an empty slot); every
// key lies in the run of used slots that starts at its home slot (erase
// shifts later members of the run back, so no tombstones are needed);
// hashes_ and slots_ have the same size, and an empty slot holds no text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::store {

class TermIds {
 public:
  using Entry = std::pair<std::string_view, std::int64_t>;

  TermIds() = default;
  TermIds(const TermIds&) = delete;
  TermIds& operator=(const TermIds&) = delete;
  // The moved-from table is empty.
  TermIds(TermIds&& other) noexcept
      : hashes_(std::exchange(other.hashes_, {})),
        slots_(std::exchange(other.slots_, {})),
        size_(std::exchange(other.size_, 0)) {}
  TermIds& operator=(TermIds&& other) noexcept {
    hashes_ = std::exchange(other.hashes_, {});
    slots_ = std::exchange(other.slots_, {});
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  // A text's hash as the table keys it: callers that look one text up in
  // several tables hash it once.
  static std::uint64_t hash_of(std::string_view text);

  std::optional<std::int64_t> find(std::string_view text) const { return find(text, hash_of(text)); }
  // `hash` is hash_of(text).
  std::optional<std::int64_t> find(std::string_view text, std::uint64_t hash) const;
  // Adds the pair unless the text is present already (its id is kept);
  // true when added.
  bool emplace(std::string text, std::int64_t id) {
    const std::uint64_t hash = hash_of(text);
    return emplace(std::move(text), id, hash);
  }
  bool emplace(std::string text, std::int64_t id, std::uint64_t hash);
  // Room for `n` entries without growing again.
  void reserve(std::size_t n);
  // True when the text was present.
  bool erase(std::string_view text);
  // Removes every entry for which `pred(Entry)` holds.
  template <class Pred>
  void erase_if(Pred pred) {
    for (std::size_t i = 0; i < slots_.size();) {
      if (hashes_[i] != 0 && pred(Entry{slots_[i].text, slots_[i].id})) {
        // The shift may bring an unvisited entry into slot i.
        remove_at(i);
      } else {
        ++i;
      }
    }
  }
  void clear();
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  class const_iterator {
   public:
    Entry operator*() const { return Entry{owner_->slots_[at_].text, owner_->slots_[at_].id}; }
    const_iterator& operator++() {
      ++at_;
      skip_empty();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class TermIds;
    const_iterator(const TermIds* owner, std::size_t at) : owner_(owner), at_(at) { skip_empty(); }
    void skip_empty() {
      while (at_ < owner_->hashes_.size() && owner_->hashes_[at_] == 0) ++at_;
    }
    const TermIds* owner_;
    std::size_t at_;
  };
  // In no particular order; invalidated by any change.
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, hashes_.size()); }

 private:
  struct Slot {
    std::int64_t id = 0;
    std::string text;
  };

  std::size_t mask() const { return hashes_.size() - 1; }
  // The slot holding `text`, or the empty slot ending its run.
  std::size_t probe(std::string_view text, std::uint64_t hash) const;
  void remove_at(std::size_t at);
  void grow();
  void rehash(std::size_t capacity);

  std::vector<std::uint64_t> hashes_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace kelno::store
