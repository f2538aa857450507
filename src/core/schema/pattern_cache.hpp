#pragma once
// Compiled schema patterns, shared across checks. A pattern such as
// `\pL{300}` costs a large fraction of a second to compile and microseconds
// to run, so compiling it for every string checked would make a check's time
// grow with the number of strings times the compile cost.
#include <cstdint>
#include <memory>
#include <string_view>

#include <re2/re2.h>

namespace kelno::core {

// The compiled form of `pattern` under the schema pattern limits, compiled
// at most once while it stays cached. The result may fail `ok()` (a pattern
// that does not compile), and that verdict is cached too. Thread-safe; the
// returned pointer stays valid after the cache forgets the entry.
std::shared_ptr<const re2::RE2> schema_pattern(std::string_view pattern);

// `pattern` compiled afresh, its matcher's memory capped at `max_mem` bytes
// and its errors kept in the result rather than logged. The length is
// passed on: a NUL inside the pattern is part of it.
std::shared_ptr<const re2::RE2> compile_schema_pattern(std::string_view pattern, std::int64_t max_mem);

}  // namespace kelno::core
