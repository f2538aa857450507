#pragma once
// The handle's bounded cache of the term dictionary: text -> id for the
// terms looked up or interned most recently. The dictionary itself is the
// `terms` table, looked up through its unique index on a miss, so an open
// reads none of it and a handle's memory does not grow with the memory's.
//
// Two generations: entries are added to the young one; once it holds half
// the capacity it becomes the old one (the old one before it is dropped).
// A hit in the old generation moves the entry back to the young one, so
// what is in use stays while the rest ages out, at one table move per
// half-capacity of additions.
//
// Invariants: a text is in at most one generation; the young generation
// passes half the capacity only while the owner forbids dropping (entries
// it has not stored yet must stay findable).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/term_ids.hpp"

namespace kelno::store {

class TermIdCache {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 16;

  explicit TermIdCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  TermIdCache(const TermIdCache&) = delete;
  TermIdCache& operator=(const TermIdCache&) = delete;
  TermIdCache(TermIdCache&&) noexcept = default;
  TermIdCache& operator=(TermIdCache&&) noexcept = default;

  // A hit in the old generation moves the entry to the young one.
  std::optional<std::int64_t> find(std::string_view text);
  // Adds the pair unless the text is present (its id is kept). With
  // `may_drop`, the old generation may be dropped first to make room.
  void emplace(std::string text, std::int64_t id, bool may_drop);
  // True when the text was present.
  bool erase(std::string_view text);
  template <class Pred>
  void erase_if(Pred pred) {
    young_.erase_if(pred);
    old_.erase_if(pred);
  }
  void clear();
  std::size_t size() const { return young_.size() + old_.size(); }
  std::size_t capacity() const { return capacity_; }
  // Takes effect from the next addition; 0 counts as 1.
  void set_capacity(std::size_t capacity) { capacity_ = capacity == 0 ? 1 : capacity; }

 private:
  std::size_t generation_size() const { return capacity_ / 2 == 0 ? 1 : capacity_ / 2; }

  TermIds young_;
  TermIds old_;
  std::size_t capacity_;
};

// The capacity handles get: KELNO_TERM_CACHE_ENTRIES when it is a positive
// decimal number (tests shrink the cache with it), else the default.
std::size_t term_cache_capacity();

}  // namespace kelno::store
