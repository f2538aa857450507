/*
 * Derives two bounded strings from a text of any length: a short key from its hash, and a prefix
 * cut to a byte limit.
 */
#include "store/edges/version_key.hpp"

#include "core/anon/anon_text.hpp"
#include "core/crypto/sha256.hpp"
#include "core/text/hex.hpp"

namespace kelno::store {

namespace {

constexpr std::size_t kVersionKeyBytes = 6;

}  // namespace

std::string version_key(std::string_view text) {
  const core::Sha256Digest digest = core::sha256(text);
  const std::string_view head(reinterpret_cast<const char*>(digest.data()), kVersionKeyBytes);
  return "v:" + core::lower_hex(head);
}

std::string clip_et(std::string_view text) {
  if (text.size() <= kEmbeddingTextBound) return std::string(text);
  // When byte 8192 is the second byte of a two-byte character, the cut moves back to 8191.
  std::size_t end = kEmbeddingTextBound;
  while (end > 0 && !core::anon::is_char_boundary(text, end)) --end;
  return std::string(text.substr(0, end));
}

}  // namespace kelno::store
