#include "store/term_ids.hpp"

#include <algorithm>
#include <functional>

namespace kelno::store {

namespace {

constexpr std::size_t kFirstCapacity = 64;

}  // namespace

std::uint64_t TermIds::hash_of(std::string_view text) {
  const std::uint64_t h = std::hash<std::string_view>{}(text);
  return h == 0 ? 1 : h;
}

std::size_t TermIds::probe(std::string_view text, std::uint64_t hash) const {
  std::size_t at = hash & mask();
  while (hashes_[at] != 0 && (hashes_[at] != hash || slots_[at].text != text)) at = (at + 1) & mask();
  return at;
}

std::optional<std::int64_t> TermIds::find(std::string_view text, std::uint64_t hash) const {
  if (size_ == 0) return std::nullopt;
  const std::size_t at = probe(text, hash);
  if (hashes_[at] == 0) return std::nullopt;
  return slots_[at].id;
}

bool TermIds::emplace(std::string text, std::int64_t id, std::uint64_t hash) {
  if ((size_ + 1) * 4 > hashes_.size() * 3) grow();
  const std::size_t at = probe(text, hash);
  if (hashes_[at] != 0) return false;
  hashes_[at] = hash;
  slots_[at].id = id;
  slots_[at].text = std::move(text);
  ++size_;
  return true;
}

bool TermIds::erase(std::string_view text) {
  if (size_ == 0) return false;
  const std::size_t at = probe(text, hash_of(text));
  if (hashes_[at] == 0) return false;
  remove_at(at);
  return true;
}

void TermIds::remove_at(std::size_t at) {
  // Backward shift: a later member of the run moves into the hole unless its
  // home lies cyclically after the hole (then it is already where a probe
  // from its home finds it).
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & mask(); hashes_[next] != 0; next = (next + 1) & mask()) {
    const std::size_t home = hashes_[next] & mask();
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    hashes_[hole] = hashes_[next];
    slots_[hole] = std::move(slots_[next]);
    hole = next;
  }
  hashes_[hole] = 0;
  slots_[hole] = Slot{};
  --size_;
}

void TermIds::clear() {
  hashes_.clear();
  slots_.clear();
  size_ = 0;
}

void TermIds::reserve(std::size_t n) {
  std::size_t capacity = std::max(hashes_.size(), kFirstCapacity);
  while (n * 4 > capacity * 3) capacity *= 2;
  if (capacity > hashes_.size()) rehash(capacity);
}

void TermIds::grow() { rehash(hashes_.empty() ? kFirstCapacity : hashes_.size() * 2); }

void TermIds::rehash(std::size_t capacity) {
  // Allocated before anything moves: when memory runs out the table is
  // left as it was, still consistent with its size (the vocabulary cache
  // has no bound, so a large batch may be what exhausts the memory).
  std::vector<std::uint64_t> fresh_hashes(capacity, 0);
  std::vector<Slot> fresh(capacity);
  const std::size_t fresh_mask = capacity - 1;
  for (std::size_t i = 0; i < hashes_.size(); ++i) {
    if (hashes_[i] == 0) continue;
    std::size_t at = hashes_[i] & fresh_mask;
    while (fresh_hashes[at] != 0) at = (at + 1) & fresh_mask;
    fresh_hashes[at] = hashes_[i];
    fresh[at] = std::move(slots_[i]);
  }
  hashes_ = std::move(fresh_hashes);
  slots_ = std::move(fresh);
}

}  // namespace kelno::store
