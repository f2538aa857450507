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
  while (slots_[at].hash != 0 && (slots_[at].hash != hash || slots_[at].text != text)) at = (at + 1) & mask();
  return at;
}

std::optional<std::int64_t> TermIds::find(std::string_view text, std::uint64_t hash) const {
  if (size_ == 0) return std::nullopt;
  const Slot& slot = slots_[probe(text, hash)];
  if (slot.hash == 0) return std::nullopt;
  return slot.id;
}

bool TermIds::emplace(std::string text, std::int64_t id, std::uint64_t hash) {
  if ((size_ + 1) * 4 > slots_.size() * 3) grow();
  Slot& slot = slots_[probe(text, hash)];
  if (slot.hash != 0) return false;
  slot.hash = hash;
  slot.id = id;
  slot.text = std::move(text);
  ++size_;
  return true;
}

bool TermIds::erase(std::string_view text) {
  if (size_ == 0) return false;
  const std::size_t at = probe(text, hash_of(text));
  if (slots_[at].hash == 0) return false;
  remove_at(at);
  return true;
}

void TermIds::remove_at(std::size_t at) {
  // Backward shift: a later member of the run moves into the hole unless its
  // home lies cyclically after the hole (then it is already where a probe
  // from its home finds it).
  std::size_t hole = at;
  for (std::size_t next = (hole + 1) & mask(); slots_[next].hash != 0; next = (next + 1) & mask()) {
    const std::size_t home = slots_[next].hash & mask();
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = std::move(slots_[next]);
    hole = next;
  }
  slots_[hole] = Slot{};
  --size_;
}

void TermIds::clear() {
  slots_.clear();
  size_ = 0;
}

void TermIds::reserve(std::size_t n) {
  std::size_t capacity = std::max(slots_.size(), kFirstCapacity);
  while (n * 4 > capacity * 3) capacity *= 2;
  if (capacity > slots_.size()) rehash(capacity);
}

void TermIds::grow() { rehash(slots_.empty() ? kFirstCapacity : slots_.size() * 2); }

void TermIds::rehash(std::size_t capacity) {
  // Allocated before anything moves: when memory runs out the table is
  // left as it was, still consistent with its size (the vocabulary cache
  // has no bound, so a large batch may be what exhausts the memory).
  std::vector<Slot> fresh(capacity);
  const std::size_t fresh_mask = capacity - 1;
  for (Slot& s : slots_) {
    if (s.hash == 0) continue;
    std::size_t at = s.hash & fresh_mask;
    while (fresh[at].hash != 0) at = (at + 1) & fresh_mask;
    fresh[at] = std::move(s);
  }
  slots_ = std::move(fresh);
}

}  // namespace kelno::store
