#include "store/recall/bm25.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "store/text/tokenizer.hpp"

namespace kelno::store {
namespace {

// Three documents: seq 1 "cat sat mat", seq 2 "cat cat dog",
// seq 3 "dog barks loudly at night"; N = 3, avgdl = 11 / 3.
Bm25Postings three_doc_postings() {
  const std::vector<std::pair<std::int64_t, std::string>> docs = {
      {1, "cat sat mat"}, {2, "cat cat dog"}, {3, "dog barks loudly at night"}};
  Bm25Postings postings;
  for (const auto& [seq, text] : docs) {
    const TokenFreqs f = token_freqs(text);
    for (const auto& [token, tf] : f.entries) postings[token].push_back({seq, tf, f.total});
  }
  return postings;
}

struct Expected {
  std::int64_t seq;
  double score;
};

TEST(Bm25Test, MatchesHandComputedScores) {
  const Bm25Postings postings = three_doc_postings();
  const Bm25Stats stats = bm25_stats(3, 11);
  // Worked by hand: idf(cat) = idf(dog) = ln(1.5 / 2.5 + 1) = ln 1.6,
  // idf(night) = ln(2.5 / 1.5 + 1); w = tf * 2.2 * idf / (tf + 1.2 * (0.25 +
  // 0.75 * len / avgdl)).
  const std::vector<std::pair<std::string, std::vector<Expected>>> table = {
      {"cat", {{2, 0.6810831034578925}, {1, 0.5077717780244109}}},
      {"dog", {{2, 0.5077717780244109}, {3, 0.40913984991894975}}},
      {"cat dog", {{2, 1.1888548814823032}, {1, 0.5077717780244109}, {3, 0.40913984991894975}}},
      // A token twice in the query weighs twice.
      {"cat cat", {{2, 1.362166206915785}, {1, 1.0155435560488217}}},
      {"night", {{3, 0.8538153929094884}}},
      {"unicorn", {}},
  };
  for (const auto& [query, expected] : table) {
    const std::vector<std::string> tokens = tokenize(query);
    const auto ranked = bm25_rank(tokens, postings, stats);
    ASSERT_EQ(ranked.size(), expected.size()) << query;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ranked[i].seq, expected[i].seq) << query << " #" << i;
      EXPECT_NEAR(ranked[i].score, expected[i].score, 1e-12) << query << " #" << i;
    }
  }
}

TEST(Bm25Test, StatsFloors) {
  const Bm25Stats empty = bm25_stats(0, 0);
  EXPECT_DOUBLE_EQ(empty.n, 1.0);
  EXPECT_DOUBLE_EQ(empty.avgdl, 1.0);
  const Bm25Stats short_docs = bm25_stats(10, 3);  // mean 0.3 raised to 1
  EXPECT_DOUBLE_EQ(short_docs.n, 10.0);
  EXPECT_DOUBLE_EQ(short_docs.avgdl, 1.0);
  EXPECT_DOUBLE_EQ(bm25_stats(4, 10).avgdl, 2.5);
}

TEST(Bm25Test, EqualScoresGoToTheHigherSeq) {
  Bm25Postings postings;
  postings["tea"] = {{4, 1, 2}, {9, 1, 2}, {6, 1, 2}};
  const std::vector<std::string> q = {"tea"};
  const auto ranked = bm25_rank(q, postings, bm25_stats(3, 6));
  ASSERT_EQ(ranked.size(), 3U);
  EXPECT_EQ(ranked[0].seq, 9);
  EXPECT_EQ(ranked[1].seq, 6);
  EXPECT_EQ(ranked[2].seq, 4);
}

TEST(Bm25Test, TermMoreCommonThanTheDocumentCountLowersScores) {
  // Postings counted past a stale document count give a negative idf.
  EXPECT_LT(bm25_idf(2.0, 5), 0.0);
  Bm25Postings postings;
  postings["x"] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 1}, {4, 1, 1}, {5, 1, 1}};
  const std::vector<std::string> q = {"x"};
  for (const auto& s : bm25_rank(q, postings, bm25_stats(2, 2))) EXPECT_LT(s.score, 0.0);
}

}  // namespace
}  // namespace kelno::store
