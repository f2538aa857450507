/*
 * Turns a pack failure into a code and a display text, and sorts plain failure messages into the
 * coded variants. Both accessors visit the same variant, and to_string builds on code, so the two
 * agree on a coded refusal's prefix. classify works by substring tests, and only for a hash
 * mismatch does it split the message into words to recover the hashes.
 */
#include "pack/pack_error.hpp"

#include <optional>
#include <vector>

#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::pack {
namespace {

// Merges one lambda per alternative into a single visitor. std::visit must accept every
// alternative, so a new PackError variant does not compile until both visits below handle it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

constexpr std::string_view kMismatchTail =
    " \xE2\x80\x94 a content address covers the whole grain, so a mismatch means the declaration changed, "
    "including any code blob it names. Installing it would change what runs, and everything pointing at the "
    "old hash (every trigger above all) would now point somewhere else. Nothing was written. Fix the pack, or "
    "update expected_hash deliberately and re-point whatever named the old hash (triggers do NOT follow heads)";

// The pieces between runs of White_Space, empty pieces skipped.
std::vector<std::string_view> split_words(std::string_view text) {
  // The pieces are views into the caller's text, which must outlive them and stay unmodified.
  std::vector<std::string_view> words;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    // Decoding moves pos past the code point, so its start is kept here to end a word before the
    // space or begin one at its first byte.
    const std::size_t at = pos;
    const char32_t cp = core::decode_utf8(text, pos);
    if (core::is_white_space(cp)) {
      if (in_word) words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// The word after the last whole-word occurrence of `keyword`; empty when the
// keyword never occurs whole or nothing follows its last occurrence.
std::string word_after(const std::vector<std::string_view>& words, std::string_view keyword) {
  // Later matches overwrite earlier ones: "builds a builds b" gives "b", while "builds a builds"
  // ends empty.
  std::string found;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != keyword) continue;
    found = i + 1 < words.size() ? std::string(words[i + 1]) : std::string();
    ++i;  // the following word is taken, never examined as a keyword
  }
  return found;
}

}  // namespace

std::string PackError::code() const {
  return std::visit(Overload{[](const Invalid&) { return std::string("PCK-E001"); },
                             [](const HashMismatch&) { return std::string("PCK-E002"); },
                             [](const Unresolved&) { return std::string("PCK-E003"); },
                             [](const Diverged&) { return std::string("PCK-E004"); },
                             [](const PinRefused&) { return std::string("PCK-E005"); },
                             [](const Store& s) { return std::string(s.error.code()); }},
                    value_);
}

std::string PackError::to_string() const {
  const std::string c = code();
  return std::visit(
      Overload{[&](const Invalid& v) { return c + ": " + v.message; },
               [&](const Unresolved& v) { return c + ": " + v.message; },
               [&](const Diverged& v) { return c + ": " + v.message; },
               [&](const PinRefused& v) { return c + ": " + v.message + ". Nothing was written"; },
               [&](const HashMismatch& v) {
                 return c + ": " + v.file + ": expected " + v.expected + ", builds to " + v.built +
                        std::string(kMismatchTail);
               },
               [](const Store& s) { return s.error.to_string(); }},
      value_);
}

PackError classify(std::string message) {
  // Tested first, so a mismatch message that also mentions "blob:" stays a mismatch. For example,
  // "a.json: expected_hash abc builds def" yields file "a.json", expected "abc" and built "def".
  if (message.find("expected_hash") != std::string::npos && message.find("builds") != std::string::npos) {
    const std::vector<std::string_view> words = split_words(message);
    const std::size_t colon = message.find(':');
    std::string file(core::trim_white_space(
        colon == std::string::npos ? std::string_view(message) : std::string_view(message).substr(0, colon)));
    // The test above matches substrings but this lookup needs whole words, so "expected_hash:"
    // passes the test and leaves the field empty.
    std::string expected = word_after(words, "expected_hash");
    std::string built = word_after(words, "builds");
    return PackError::hash_mismatch(std::move(file), std::move(expected), std::move(built));
  }
  if (message.find("blob:") != std::string::npos || message.find("grain:") != std::string::npos ||
      message.find("names nothing") != std::string::npos) {
    return PackError::unresolved(std::move(message));
  }
  // Both phrases are required; either one alone falls through to Invalid, which keeps the message
  // whole.
  if (message.find("stored as") != std::string::npos && message.find("addressed as") != std::string::npos) {
    return PackError::diverged(std::move(message));
  }
  return PackError::invalid(std::move(message));
}

PackError exhausted_pack() {
  return PackError::invalid(
      "out of memory: the pack could not be read, built or installed in the memory this process may use; the "
      "memory handle goes on answering");
}

}  // namespace kelno::pack
