#pragma once
// Verbatim texts kept as facts (memory-tool files, imported memories) share
// two small rules: the version key that stands in the fact's object, and the
// bound on the embedding text derived from them.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelno::store {

// Embedding texts of verbatim facts are capped at this many bytes, whatever
// the size of the text itself.
inline constexpr std::size_t kEmbeddingTextBound = 8192;

// "v:" and the lowercase hex of the first 6 bytes of the SHA-256 of the
// text's bytes (14 characters in all). Equal texts give equal keys.
std::string version_key(std::string_view text);

// The text whole when it has at most kEmbeddingTextBound bytes; otherwise
// its longest prefix of at most that many bytes that ends on a UTF-8
// character boundary (never a split character).
std::string clip_et(std::string_view text);

}  // namespace kelno::store
