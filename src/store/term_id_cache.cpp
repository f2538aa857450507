#include "store/term_id_cache.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kelno::store {

// Each text is hashed once for both generations.
std::optional<std::int64_t> TermIdCache::find(std::string_view text) {
  const std::uint64_t hash = TermIds::hash_of(text);
  if (auto id = young_.find(text, hash)) return id;
  auto id = old_.find(text, hash);
  if (!id) return std::nullopt;
  // Moved rather than copied, so an entry is in one generation only. The
  // young generation may pass its half here; the next addition that may
  // drop ages it.
  young_.emplace(std::string(text), *id, hash);
  old_.erase(text);
  return id;
}

void TermIdCache::emplace(std::string text, std::int64_t id, bool may_drop) {
  const std::uint64_t hash = TermIds::hash_of(text);
  if (young_.find(text, hash) || old_.find(text, hash)) return;
  if (may_drop && young_.size() >= generation_size()) {
    old_ = std::move(young_);
    young_.clear();
  }
  young_.emplace(std::move(text), id, hash);
}

bool TermIdCache::erase(std::string_view text) {
  const bool young = young_.erase(text);
  const bool old = old_.erase(text);
  return young || old;
}

void TermIdCache::clear() {
  young_.clear();
  old_.clear();
}

std::size_t term_cache_capacity() {
  const char* raw = std::getenv("KELNO_TERM_CACHE_ENTRIES");
  if (raw == nullptr) return TermIdCache::kDefaultCapacity;
  std::size_t value = 0;
  const char* end = raw + std::strlen(raw);
  const auto [at, ec] = std::from_chars(raw, end, value);
  if (ec != std::errc{} || at != end || value == 0) return TermIdCache::kDefaultCapacity;
  return value;
}

}  // namespace kelno::store
