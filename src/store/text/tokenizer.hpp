#pragma once
// The store tokenizer: the only tokenizer of the text index. Indexing, the
// index rebuild, search and erasure all go through it, so that query terms
// and stored terms always match.
//
// A token is a maximal run of alphanumeric characters (Unicode Alphabetic, or
// general category Nd, Nl, No), at most 64 scalar values long (longer runs
// are dropped, never cut), lowercased with the full Unicode string mapping.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelno::store {

// Longest token kept, in Unicode scalar values before lowercasing.
inline constexpr std::size_t kMaxTokenChars = 64;

// Full Unicode lowercase mapping of `text` as a whole string (context
// sensitive: a capital sigma ending a word becomes a final sigma).
std::string to_lower_full(std::string_view text);

// Tokens of `text` in text order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text);

struct TokenFreqs {
  // One entry per distinct token, in order of first occurrence (the order
  // postings and new vocabulary ids are written in).
  std::vector<std::pair<std::string, std::int64_t>> entries;
  // Number of tokens, duplicates included.
  std::int64_t total = 0;
};

TokenFreqs token_freqs(std::string_view text);

}  // namespace kelno::store
