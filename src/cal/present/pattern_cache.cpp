#include "cal/present/pattern_cache.hpp"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

namespace kelno::cal {
namespace {

// RE2 lives in a shared library with its own allocator: only StringPiece
// views cross into it, and the RE2 object is created and destroyed through
// its own constructor and destructor.
struct PatternCache {
  using Outcome = std::shared_ptr<const re2::RE2>;
  std::mutex mutex;
  std::list<std::pair<std::string, Outcome>> order;  // front: most recent
  std::unordered_map<std::string_view, decltype(order)::iterator> index;
  std::size_t compiles = 0;
};

PatternCache& cache() {
  static PatternCache instance;
  return instance;
}

}  // namespace

std::shared_ptr<const re2::RE2> cached_pattern(std::string_view pattern) {
  PatternCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (auto it = c.index.find(pattern); it != c.index.end()) {
    c.order.splice(c.order.begin(), c.order, it->second);
    return it->second->second;
  }
  re2::RE2::Options options;
  options.set_max_mem(kPatternMaxMem);
  options.set_log_errors(false);
  auto compiled =
      std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  ++c.compiles;
  PatternCache::Outcome outcome;
  if (compiled->ok()) outcome = std::move(compiled);
  if (c.order.size() >= kPatternCacheCapacity) {
    c.index.erase(c.order.back().first);
    c.order.pop_back();
  }
  c.order.emplace_front(std::string(pattern), outcome);
  c.index.emplace(c.order.front().first, c.order.begin());
  return outcome;
}

std::size_t pattern_compile_count() {
  PatternCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.compiles;
}

}  // namespace kelno::cal
