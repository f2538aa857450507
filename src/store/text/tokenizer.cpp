#include "store/text/tokenizer.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "core/text/unicode.hpp"

namespace kelno::store {

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The ASCII letters and digits; every byte from 0x80 up is false here.
constexpr std::array<bool, 256> kAsciiAlnum = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return table;
}();

// Calls `emit(piece, scalar_count)` for every maximal alphanumeric run.
template <class Emit>
void for_each_run(std::string_view text, Emit&& emit) {
  std::size_t pos = 0;
  std::size_t start = 0;
  std::size_t chars = 0;
  bool in_run = false;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    bool alnum;
    if (byte < 0x80) {
      alnum = kAsciiAlnum[byte];
      if (alnum) {
        // Most text is ASCII words: the rest of one is taken in a tight
        // loop, a byte a scalar value.
        if (!in_run) {
          in_run = true;
          start = here;
          chars = 0;
        }
        std::size_t end = pos + 1;
        while (end < text.size() && kAsciiAlnum[static_cast<unsigned char>(text[end])]) ++end;
        chars += end - pos;
        pos = end;
        continue;
      }
      ++pos;
    } else {
      alnum = core::is_alphanumeric(core::decode_utf8(text, pos));
    }
    if (alnum) {
      if (!in_run) {
        in_run = true;
        start = here;
        chars = 0;
      }
      ++chars;
    } else if (in_run) {
      emit(text.substr(start, here - start), chars);
      in_run = false;
    }
  }
  if (in_run) emit(text.substr(start), chars);
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The root locale gives the language-neutral full mapping, including the
  // final-sigma context rule.
  icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::vector<std::string> tokenize(std::string_view text) {
  std::vector<std::string> tokens;
  for_each_run(text, [&](std::string_view piece, std::size_t chars) {
    if (chars > kMaxTokenChars) return;
    tokens.push_back(to_lower_full(piece));
  });
  return tokens;
}

TokenFreqs token_freqs(std::string_view text) {
  // Entries stay in order of first occurrence: postings and new vocabulary
  // ids are written in that order. Most texts have a few dozen distinct
  // tokens, which a scan finds faster than a hash map is built; the map is
  // made only once a text has more. Until then the entries are counted on
  // the stack and moved into a vector of their exact number at the end: a
  // vector grown as they come would be reallocated on the way, and a block
  // of a kilobyte or more makes the allocator sweep its recently freed small
  // blocks first.
  constexpr std::size_t kScanLimit = 32;
  TokenFreqs out;
  std::array<std::pair<std::string, std::int64_t>, kScanLimit> small;
  std::size_t small_count = 0;
  bool spilled = false;
  std::unordered_map<std::string, std::size_t> index;
  // The scan compares one integer per entry: a token's length and its first
  // seven bytes, which for a token of up to seven bytes is the whole token.
  std::array<std::uint64_t, kScanLimit> prints;
  auto print_of = [](std::string_view token) {
    std::uint64_t head = 0;
    std::memcpy(&head, token.data(), std::min<std::size_t>(token.size(), 7));
    return (head << 8) | std::min<std::size_t>(token.size(), 0xFF);
  };
  auto count = [&](std::string_view token) {
    ++out.total;
    if (!spilled) {
      const std::uint64_t print = print_of(token);
      for (std::size_t i = 0; i < small_count; ++i) {
        if (prints[i] == print && (token.size() <= 7 || small[i].first == token)) {
          ++small[i].second;
          return;
        }
      }
      if (small_count < kScanLimit) {
        prints[small_count] = print;
        small[small_count++] = {std::string(token), 1};
        return;
      }
      // The scan's limit: the entries so far go to the vector and the map.
      spilled = true;
      out.entries.reserve(2 * kScanLimit);
      for (std::size_t i = 0; i < small_count; ++i) {
        index.emplace(small[i].first, i);
        out.entries.push_back(std::move(small[i]));
      }
    }
    auto [it, inserted] = index.try_emplace(std::string(token), out.entries.size());
    if (inserted) {
      out.entries.emplace_back(it->first, 1);
    } else {
      ++out.entries[it->second].second;
    }
  };
  // An ASCII piece is lowered into a buffer on the stack, so that a token
  // met before costs no allocation; it is at most kMaxTokenChars bytes.
  char lowered[kMaxTokenChars];
  for_each_run(text, [&](std::string_view piece, std::size_t chars) {
    if (chars > kMaxTokenChars) return;
    if (piece.size() == chars) {
      for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        lowered[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      count(std::string_view(lowered, piece.size()));
      return;
    }
    count(to_lower_full(piece));
  });
  if (!spilled) {
    out.entries.reserve(small_count);
    for (std::size_t i = 0; i < small_count; ++i) out.entries.push_back(std::move(small[i]));
  }
  return out;
}

}  // namespace kelno::store
