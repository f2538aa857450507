#pragma once
// A per-node or per-edge list of small values (generations, states,
// counters). A plan has one entry per node or edge, so a long chain holds
// thousands of them while a superstep changes one or two.
//
// So, as EdgeResolutions does, it notes which entries were written since its
// checkpoint form was last taken (CheckpointForms), and the next form
// compares those alone instead of every entry. An entry is written only
// through `set`, which notes it; `replace` hands out the whole list and
// drops the note, so the next form compares all of it. The note is
// bookkeeping, not part of the value: two lists are equal when their
// entries are.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelno::run_core {

template <class T>
class NotedList {
 public:
  NotedList() = default;
  explicit NotedList(std::vector<T> items) : items_(std::move(items)) {}

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  const std::vector<T>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Entry `i` becomes `value`.
  void set(std::size_t i, T value) {
    items_[i] = std::move(value);
    if (stamp_ != 0 && !noted_[i]) {
      noted_[i] = true;
      changed_.push_back(i);
    }
  }
  // The whole list, to change as a vector; the next form compares it whole.
  std::vector<T>& replace() {
    stamp_ = 0;
    return items_;
  }

  // The entries that may have changed since the form marked `stamp` was
  // taken, each once, in the order first written; none when not marked
  // with `stamp` since.
  const std::vector<std::size_t>* changed_since(std::uint64_t stamp) const {
    return stamp != 0 && stamp_ == stamp ? &changed_ : nullptr;
  }
  // A form of this list was taken and marked `stamp`.
  void mark(std::uint64_t stamp) {
    for (std::size_t i : changed_) noted_[i] = false;
    changed_.clear();
    // Flags for every entry, all clear (a replaced list may have grown).
    if (noted_.size() != items_.size()) noted_.assign(items_.size(), false);
    stamp_ = stamp;
  }

  friend bool operator==(const NotedList& a, const NotedList& b) { return a.items_ == b.items_; }

 private:
  std::vector<T> items_;
  std::uint64_t stamp_ = 0;
  // Where a superstep writes many entries (a wide plan), a flag per entry
  // keeps each noting a few instructions, with no allocation per entry.
  std::vector<std::size_t> changed_;
  std::vector<bool> noted_;
};

}  // namespace kelno::run_core
