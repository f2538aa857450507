#include "store/text/tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kelno::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

struct TokenCase {
  const char* text;
  std::vector<std::string> tokens;
};

// The distinct tokens in order of first occurrence with their counts, as
// token_freqs must give them, counted the slow way.
std::vector<std::pair<std::string, std::int64_t>> counted_in_order(const std::vector<std::string>& tokens) {
  std::vector<std::pair<std::string, std::int64_t>> counted;
  for (const std::string& t : tokens) {
    auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& e) { return e.first == t; });
    if (it == counted.end()) {
      counted.emplace_back(t, 1);
    } else {
      ++it->second;
    }
  }
  return counted;
}

TEST(TokenizerTest, SplitsAtEveryNonAlphanumericAndLowercases) {
  const std::vector<TokenCase> cases = {
      {"Hello, WORLD!", {"hello", "world"}},
      {"foo_bar-baz", {"foo", "bar", "baz"}},
      {"e-mail foo_bar", {"e", "mail", "foo", "bar"}},
      // The numero sign is a symbol and separates; superscript two is No.
      {"Caf\xc3\xa9 \xe2\x84\x96" "5 x\xc2\xb2", {"caf\xc3\xa9", "5", "x\xc2\xb2"}},
      // Emoji and other symbols separate like punctuation.
      {"tea\xf0\x9f\x8d\xb5time", {"tea", "time"}},
      // Roman numeral (Nl) and Arabic-Indic digits (Nd) are alphanumeric.
      {"\xe2\x85\xa0 \xd9\xa3\xd9\xa4", {"\xe2\x85\xb0", "\xd9\xa3\xd9\xa4"}},
      {"   ...  ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(tokenize(c.text), ElementsAreArray(c.tokens)) << c.text;
  }
}

TEST(TokenizerTest, LowercasesWholePieceWithFullMapping) {
  // A capital sigma ending a word becomes a final sigma; inside, a medial.
  EXPECT_THAT(tokenize("\xce\x9f\xce\xa3\xce\x9f\xce\xa3"),  // ΟΣΟΣ
              ElementsAre("\xce\xbf\xcf\x83\xce\xbf\xcf\x82"));   // οσος
  // The full mapping can lengthen the text: İ → i + combining dot above.
  EXPECT_THAT(tokenize("\xc4\xb0stanbul"), ElementsAre("i\xcc\x87stanbul"));
}

TEST(TokenizerTest, DropsPiecesLongerThan64ScalarValuesWithoutCutting) {
  const std::string at_limit(64, 'a');
  const std::string over_limit(65, 'b');
  EXPECT_THAT(tokenize("x " + over_limit + " " + at_limit + " y"),
              ElementsAre("x", at_limit, "y"));
  // Counted in scalar values, not bytes: 64 two-byte letters are kept.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
  EXPECT_THAT(tokenize(wide), ElementsAre(wide));
  EXPECT_THAT(tokenize(wide + "\xc3\xa9"), IsEmpty());
}

TEST(TokenizerTest, IllFormedUtf8SeparatesInsteadOfJoining) {
  EXPECT_THAT(tokenize(std::string("ab\xff" "cd")), ElementsAre("ab", "cd"));
  EXPECT_THAT(tokenize(std::string("a\0b", 3)), ElementsAre("a", "b"));
}

TEST(TokenizerTest, TokenFreqsCountsDistinctTokensAndTotal) {
  const TokenFreqs f = token_freqs("a A b");
  EXPECT_THAT(f.entries, UnorderedElementsAre(Pair("a", 2), Pair("b", 1)));
  EXPECT_EQ(f.total, 3);

  const TokenFreqs repeated = token_freqs("Cat cat CAT, dog " + std::string(70, 'z'));
  EXPECT_THAT(repeated.entries, UnorderedElementsAre(Pair("cat", 3), Pair("dog", 1)));
  EXPECT_EQ(repeated.total, 4);

  const TokenFreqs none = token_freqs("!!");
  EXPECT_THAT(none.entries, IsEmpty());
  EXPECT_EQ(none.total, 0);
}

// Short texts and texts with many distinct tokens are counted along
// different paths; both must give first-occurrence order and exact counts.
// Tokens that share their first bytes, or differ only in length, must stay
// apart too.
TEST(TokenizerTest, TokenFreqsKeepsFirstOccurrenceOrderAtAnyLength) {
  for (int distinct : {1, 5, 31, 32, 33, 40, 200}) {
    for (std::string_view base : {"word", "sharedprefix"}) {
      std::string text;
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < distinct; ++i) {
          if (round > 0 && i % (round + 1) != 0) continue;
          const std::string word = std::string(base) + std::to_string(i);
          std::string shown = word;
          if (i % 2 == 0) shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
          text += shown + " ";
          if (i % 3 == 0) text += word.substr(0, word.size() - 1) + " ";
        }
      }
      const std::vector<std::string> tokens = tokenize(text);
      const TokenFreqs f = token_freqs(text);
      EXPECT_EQ(f.entries, counted_in_order(tokens)) << distinct << " distinct tokens from " << base;
      EXPECT_EQ(f.total, static_cast<std::int64_t>(tokens.size()));
    }
  }
}

// Random texts of pieces whose class is known (ASCII letters, digits and
// marks, a lowercase letter of two bytes, a dash of three, a byte that
// starts no character, runs past the longest token), so the tokens and
// their counts are known without the tokenizer: the runs of letters must
// split exactly where the pieces say, at any length, beside any neighbour.
TEST(TokenizerTest, RandomTextsSplitWhereTheirPiecesSay) {
  struct Piece {
    std::string bytes;
    bool alnum;
    std::string lowered;
  };
  const std::vector<Piece> pieces = {{"a", true, "a"},           {"Q", true, "q"},      {"7", true, "7"},
                                     {"z", true, "z"},           {" ", false, ""},      {",", false, ""},
                                     {"_", false, ""},           {"\xC3\xA9", true, "\xC3\xA9"},
                                     {"\xE2\x80\x94", false, ""}, {"\xFF", false, ""}, {"\t", false, ""}};
  std::mt19937 rng(1231);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    std::vector<std::string> expected;
    std::string token;
    std::size_t chars = 0;
    const auto close = [&] {
      if (chars > 0 && chars <= kMaxTokenChars) expected.push_back(token);
      token.clear();
      chars = 0;
    };
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      const Piece& piece = pieces[rng() % pieces.size()];
      // Now and then a long run of one letter, around the longest token kept.
      const std::size_t repeat = rng() % 8 == 0 ? 60 + rng() % 8 : 1 + rng() % 3;
      for (std::size_t r = 0; r < repeat; ++r) {
        text += piece.bytes;
        if (piece.alnum) {
          token += piece.lowered;
          ++chars;
        } else {
          close();
        }
      }
    }
    close();
    SCOPED_TRACE(text);
    ASSERT_EQ(tokenize(text), expected);
    const TokenFreqs f = token_freqs(text);
    EXPECT_EQ(f.entries, counted_in_order(expected));
    EXPECT_EQ(f.total, static_cast<std::int64_t>(expected.size()));
  }
}

}  // namespace
}  // namespace kelno::store
