#pragma once
// The process-wide cache of compiled `match` patterns. Caller-written
// patterns run over untrusted grain text on every render, so they are
// compiled by a linear-time engine (no backreferences, no lookaround) with a
// 1 MiB program cap. The cache keeps the 128 most recently used outcomes,
// failures included, so a bad pattern is not recompiled on every render.
#include <memory>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kelno::cal {

inline constexpr std::size_t kPatternCacheCapacity = 128;
inline constexpr long long kPatternMaxMem = 1 << 20;

// The compiled pattern, or nullptr when it does not compile.
std::shared_ptr<const re2::RE2> cached_pattern(std::string_view pattern);

// Counts compilations since start; lets tests see that the cache served a
// pattern instead of compiling it again.
std::size_t pattern_compile_count();

}  // namespace kelno::cal
