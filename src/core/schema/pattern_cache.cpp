#include "core/schema/pattern_cache.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/schema/schema_validator.hpp"

namespace kelno::core {
namespace {

// Bounds on what the cache keeps. Each compiled pattern may grow to the
// pattern memory limit as it runs, so the count is what bounds the cache's
// memory; the bound on program size keeps many large patterns from being
// held at once. Past either bound the oldest entries go first; entries in
// use stay alive through their shared pointers.
constexpr std::size_t kMaxEntries = 64;
constexpr std::size_t kMaxProgramUnits = std::size_t{1} << 22;

struct Entry {
  std::shared_ptr<const re2::RE2> re;
  std::size_t units = 0;
};

// Looks a pattern up by its view, without a key built for each check.
struct PatternHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view pattern) const { return std::hash<std::string_view>{}(pattern); }
};

struct PatternCache {
  std::mutex mutex;
  std::unordered_map<std::string, Entry, PatternHash, std::equal_to<>> entries;
  // Views of the keys above: a node's key stays where it is until the
  // entry is erased, rehashing or not.
  std::deque<std::string_view> oldest_first;
  std::size_t program_units = 0;

  void evict_oldest() {
    auto it = entries.find(oldest_first.front());
    program_units -= it->second.units;
    entries.erase(it);
    oldest_first.pop_front();
  }
};

PatternCache& cache() {
  static PatternCache instance;
  return instance;
}

}  // namespace

std::shared_ptr<const re2::RE2> compile_schema_pattern(std::string_view pattern, std::int64_t max_mem) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(max_mem);
  return std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
}

std::shared_ptr<const re2::RE2> schema_pattern(std::string_view pattern) {
  PatternCache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.entries.find(pattern); it != c.entries.end()) return it->second.re;
  }
  // Compiled outside the lock: a slow pattern must not hold up checks of
  // other patterns. Two threads may compile the same one; the first kept wins.
  std::shared_ptr<const re2::RE2> compiled = compile_schema_pattern(pattern, kSchemaPatternSizeLimit);
  const std::size_t units = compiled->ok() ? static_cast<std::size_t>(compiled->ProgramSize()) : 0;
  std::lock_guard lock(c.mutex);
  if (auto it = c.entries.find(pattern); it != c.entries.end()) return it->second.re;
  while (!c.oldest_first.empty() &&
         (c.entries.size() >= kMaxEntries || c.program_units + units > kMaxProgramUnits))
    c.evict_oldest();
  const auto kept = c.entries.emplace(std::string(pattern), Entry{compiled, units}).first;
  c.oldest_first.emplace_back(kept->first);
  c.program_units += units;
  return compiled;
}

}  // namespace kelno::core
