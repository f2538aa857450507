#pragma once
// Helpers shared by the tier-0 rule files; not part of the layer's surface.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/anon/detection.hpp"
#include "core/anon/rule_regex.hpp"

namespace kelno::core::anon::tier0 {

inline void push(std::vector<Detection>& out, std::size_t start, std::size_t end, std::string_view category,
                 std::string_view detector) {
  out.push_back(Detection{start, end, std::string(category), 1.0F, std::string(detector)});
}

// The end offsets of every match of `cue`, left to right.
std::vector<std::size_t> cue_ends(std::string_view text, const RuleRegex& cue);

// A candidate starting at `start` is admitted when some cue ends at most 40
// bytes before it (and not after it).
bool cue_admits(const std::vector<std::size_t>& ends, std::size_t start);

// The ASCII digits of `text`, every other byte skipped.
std::string ascii_digits(std::string_view text);

}  // namespace kelno::core::anon::tier0
