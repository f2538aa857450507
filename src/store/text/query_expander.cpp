/*
 * Turns one query into alternative phrasings, each with a single word swapped for a synonym from a
 * fixed table. The query is normalized into words, each word is looked up by binary search, and
 * each replacement is joined back among the untouched words. A set seeded with the normalized
 * query drops repeats. Lookups compare whole words exactly, so table keys must be lowercase,
 * sorted and free of outer punctuation.
 */
#include "store/text/query_expander.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <unordered_set>

#include "core/text/unicode.hpp"
#include "store/text/tokenizer.hpp"

namespace kelno::store {

namespace {

struct Synonyms {
  std::string_view word;
  std::array<std::string_view, 3> replacements;
  // How many replacements are filled in; the remaining array elements are empty views that must
  // not be used as synonyms.
  std::size_t count;
};

// Keys are whole normalized words. Some lists hold their own key; that
// phrasing equals the query and is dropped as already seen.
constexpr std::array<Synonyms, 25> kTable{{
    {"automobile", {"vehicle"}, 1},
    {"big", {"large"}, 1},
    {"birthday", {"birthdate", "born"}, 2},
    {"bought", {"purchase"}, 1},
    {"buy", {"purchase"}, 1},
    {"car", {"vehicle"}, 1},
    {"cell", {"mobile", "phone"}, 2},
    {"cellphone", {"mobile", "phone"}, 2},
    {"child", {"child", "children"}, 2},
    {"doctor", {"doctor", "physician"}, 2},
    {"e-mail", {"mail"}, 1},
    {"email", {"mail"}, 1},
    {"home", {"residence", "address"}, 2},
    {"house", {"residence", "address"}, 2},
    {"job", {"work", "employer"}, 2},
    {"kid", {"child", "children"}, 2},
    {"kids", {"child", "children"}, 2},
    {"mobile", {"cell", "phone"}, 2},
    {"phone", {"cell", "mobile", "telephone"}, 3},
    {"physician", {"doctor", "physician"}, 2},
    {"purchase", {"buy"}, 1},
    {"purchased", {"purchase"}, 1},
    {"small", {"little"}, 1},
    {"spouse", {"wife", "husband", "partner"}, 3},
    {"vehicle", {"car"}, 1},
}};

// The strict comparison also rejects a duplicate key, whose second entry lower_bound would never
// reach.
constexpr bool table_is_sorted() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (!(kTable[i - 1].word < kTable[i].word)) return false;
  }
  return true;
}
static_assert(table_is_sorted(), "the synonym table is searched by bisection");

std::span<const std::string_view> lookup(std::string_view word) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), word,
                             [](const Synonyms& s, std::string_view w) { return s.word < w; });
  // lower_bound gives the first key not less than the word, which may be a different key, so
  // equality is checked too.
  if (it == kTable.end() || it->word != word) return {};
  return std::span<const std::string_view>(it->replacements.data(), it->count);
}

// Splits at runs of white space, strips non-alphanumeric characters from
// both ends of each piece and lowercases what is left.
std::vector<std::string> normalize_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < query.size()) {
    // Skip white space.
    std::size_t piece_start = pos;
    while (pos < query.size()) {
      // Decoding advances its position argument, so it runs on a copy and pos stays in front of
      // the character that ends the run.
      std::size_t next = pos;
      if (!core::is_white_space(core::decode_utf8(query, next))) break;
      pos = next;
    }
    piece_start = pos;
    std::size_t piece_end = pos;
    while (pos < query.size()) {
      std::size_t next = pos;
      if (core::is_white_space(core::decode_utf8(query, next))) break;
      pos = next;
      piece_end = pos;
    }
    std::string_view piece = query.substr(piece_start, piece_end - piece_start);
    // Strip from the front.
    std::size_t first = 0;
    while (first < piece.size()) {
      std::size_t next = first;
      if (core::is_alphanumeric(core::decode_utf8(piece, next))) break;
      first = next;
    }
    // Strip from the back: the end of the last alphanumeric character.
    std::size_t last = first;
    // Scans on to the end rather than stopping at the first symbol, so inner punctuation survives:
    // "e-mail," leaves last at 6 and yields the key "e-mail".
    for (std::size_t at = first; at < piece.size();) {
      std::size_t next = at;
      if (core::is_alphanumeric(core::decode_utf8(piece, next))) last = next;
      at = next;
    }
    // A piece of punctuation alone, or the empty one after trailing white space, adds no word.
    if (last > first) words.push_back(to_lower_full(piece.substr(first, last - first)));
  }
  return words;
}

std::string join_words(const std::vector<std::string>& words, std::size_t replace_at,
                       std::string_view replacement) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    if (i == replace_at) {
      out.append(replacement);
    } else {
      out.append(words[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> EnglishExpander::expand(std::string_view query) const {
  std::vector<std::string> out;
  const std::vector<std::string> words = normalize_words(query);
  if (words.empty()) return out;
  std::unordered_set<std::string> seen;
  // An index of words.size() matches no position, so this joins the query unchanged. For "child"
  // it makes the first replacement a repeat, leaving only "children".
  seen.insert(join_words(words, words.size(), {}));
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (std::string_view replacement : lookup(words[i])) {
      std::string phrasing = join_words(words, i, replacement);
      if (!seen.insert(phrasing).second) continue;
      out.push_back(std::move(phrasing));
      if (out.size() >= max_expansions_) return out;
    }
  }
  return out;
}

}  // namespace kelno::store
