/*
 * Keeps shared immutable entries in a short list under one mutex, scanned by config hash; a lookup
 * does not reorder it, so eviction follows keeping, not use.
 */
#include "run/runner/inspect_cache.hpp"

#include <algorithm>
#include <utility>

namespace kelno::run::runner {

std::shared_ptr<const InspectCacheEntry> InspectCache::find(const core::Hash& config) const {
  std::lock_guard lock(mu_);
  for (const auto& entry : entries_) {
    if (entry->config == config) return entry;
  }
  return nullptr;
}

void InspectCache::keep(std::shared_ptr<const InspectCacheEntry> entry) {
  // Refused before the removal below, so an older entry of the same config stays.
  if (!entry || entry->bytes() > kMaxBytes) return;
  std::lock_guard lock(mu_);
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->config == entry->config; });
  if (same != entries_.end()) {
    bytes_ -= (*same)->bytes();
    entries_.erase(same);
  }
  bytes_ += entry->bytes();
  entries_.push_back(std::move(entry));
  // The new entry is last and fits alone, so it survives.
  while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
    bytes_ -= entries_.front()->bytes();
    entries_.erase(entries_.begin());
  }
}

}  // namespace kelno::run::runner
