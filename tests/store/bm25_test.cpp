#include "store/recall/bm25.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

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
    for (const auto& [token, tf] : f.entries) postings[token].push_back(Bm25Posting::of(seq, tf, f.total));
  }
  return postings;
}

struct Expected {
  std::int64_t seq;
  double score;
};

// Up to `n` distinct seqs below `range`, ascending, as a list holds them.
std::vector<std::int64_t> distinct_seqs(std::mt19937_64& rng, std::size_t n, std::int64_t range) {
  std::vector<std::int64_t> seqs;
  while (seqs.size() < n) seqs.push_back(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(range)));
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  return seqs;
}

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

struct ScorerCase {
  std::string name;
  Bm25Postings postings;
  std::vector<std::string> query;
  Bm25Stats stats;

  std::vector<const PostingList*> by_token() const {
    std::vector<const PostingList*> out;
    for (const std::string& token : query) {
      auto it = postings.find(token);
      out.push_back(it == postings.end() ? nullptr : &it->second);
    }
    return out;
  }
};

// Dense and sparse seqs, repeated tokens and seqs, ties, extremes.
std::vector<ScorerCase> scorer_cases() {
  std::mt19937_64 rng(11);
  auto random_list = [&](std::int64_t first, std::int64_t stride, std::size_t n) {
    PostingList list;
    for (std::size_t i = 0; i < n; ++i) {
      if (rng() % 3 == 0) continue;  // holes between the seqs
      list.push_back(Bm25Posting::of(first + static_cast<std::int64_t>(i) * stride,
                                     static_cast<std::int64_t>(1 + rng() % 4), static_cast<std::int64_t>(1 + rng() % 40)));
    }
    return list;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::vector<ScorerCase> cases;
  cases.push_back({"dense, a repeated token", {{"a", random_list(1, 1, 300)}, {"b", random_list(5, 2, 200)},
                   {"c", random_list(100, 1, 50)}}, {"a", "b", "a", "c", "absent"}, bm25_stats(400, 4000)});
  cases.push_back({"sparse seqs in order", {{"a", random_list(1, 1'000'003, 40)},
                   {"b", random_list(7, 999'983, 40)}}, {"b", "a"}, bm25_stats(100, 900)});
  // Sparse lists in seq order are merged; out of order, or very many, they
  // go to the hash map.
  auto newest_first = [](PostingList list) {
    std::reverse(list.begin(), list.end());
    return list;
  };
  cases.push_back({"sparse seqs, newest first", {{"a", newest_first(random_list(1, 1'000'003, 40))},
                   {"b", random_list(7, 999'983, 40)}}, {"b", "a", "b"}, bm25_stats(100, 900)});
  ScorerCase many{"seventeen sparse lists", {}, {}, bm25_stats(500, 4000)};
  for (int t = 0; t < 17; ++t) {
    const std::string token = "w" + std::to_string(t);
    many.postings[token] = random_list(t, 100'003 + t, 12);
    many.query.push_back(token);
  }
  cases.push_back(many);
  cases.push_back({"seqs at both ends of the range", {{"a", {{kMin, 1, 3}, {kMax, 2, 5}, {0, 1, 1}}},
                   {"b", {{kMax, 1, 2}, {-1, 3, 9}}}}, {"a", "b"}, bm25_stats(10, 30)});
  cases.push_back({"negative idf", {{"x", random_list(1, 1, 60)}, {"y", random_list(3, 1, 10)}}, {"x", "y", "x"},
                   bm25_stats(5, 20)});
  // Equal postings tie; the order must still come out newest first.
  PostingList same;
  for (std::int64_t s = 20; s > 0; --s) same.push_back({s, 2, 7});
  cases.push_back({"ties", {{"t", same}, {"u", {{4, 2, 7}, {9, 2, 7}}}}, {"t", "u"}, bm25_stats(30, 210)});
  cases.push_back({"a token with an empty list", {{"e", {}}, {"f", {{3, 1, 1}}}}, {"e", "f"}, bm25_stats(3, 3)});
  cases.push_back({"nothing matches", {{"e", {}}}, {"e", "z"}, bm25_stats(3, 3)});
  // One list alone is scored without gathering; a repeated seq or token, or
  // a list out of seq order, still sums as the map does.
  cases.push_back({"one list", {{"a", random_list(1, 1, 500)}, {"e", {}}}, {"e", "a", "z"}, bm25_stats(600, 6000)});
  cases.push_back({"one sparse list", {{"a", random_list(-5, 1'000'003, 80)}}, {"a"}, bm25_stats(100, 900)});
  cases.push_back({"one list, a seq twice", {{"a", {{3, 1, 4}, {5, 2, 4}, {5, 1, 9}, {8, 1, 1}}}}, {"a"},
                   bm25_stats(20, 80)});
  cases.push_back({"one list, newest first", {{"t", same}}, {"t"}, bm25_stats(30, 210)});
  cases.push_back({"one token twice", {{"a", random_list(1, 1, 100)}}, {"a", "a"}, bm25_stats(150, 900)});
  // No term frequency under a negative idf weighs -0.0, which the sum from
  // 0.0 turns into +0.0.
  cases.push_back({"one list, negative zero weights", {{"n", {{1, 0, 3}, {2, 1, 3}, {4, 0, 1}, {9, 2, 2}}}}, {"n"},
                   bm25_stats(1, 4)});

  // A zero denominator (tf -3, length 3, avgdl 1) weighs an infinity, its
  // sign set by the idf; opposite ones add up to a score that does not
  // compare, which ranks after every number.
  PostingList over;
  for (std::int64_t s = 1; s <= 12; ++s) {
    const bool infinite = s == 5 || s == 6 || s == 9;
    over.push_back({s, infinite ? -3 : 1, infinite ? 3 : 2});
  }
  cases.push_back({"infinite and NaN scores", {{"x", {{5, -3, 3}, {6, -3, 3}, {7, 1, 1}, {8, 2, 3}}}, {"y", over}},
                   {"x", "y"}, bm25_stats(10, 10)});
  return cases;
}

void expect_same_ranking(const std::vector<ScoredSeq>& got, const std::vector<ScoredSeq>& want, const std::string& name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].seq, want[i].seq) << name << " #" << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].score), std::bit_cast<std::uint64_t>(want[i].score))
        << name << " #" << i;
  }
}

// The array scorer against the hash-map scorer: the same seqs and the same
// scores to the last bit, whichever way the sums were kept.
TEST(Bm25Test, ListScorerAgreesBitForBitWithTheMapScorer) {
  for (const ScorerCase& c : scorer_cases()) {
    std::vector<ScoredSeq> want = bm25_scores(c.query, c.postings, c.stats);
    std::vector<ScoredSeq> got = bm25_scores_lists(c.by_token(), c.stats);
    sort_scored(want);
    sort_scored(got);
    expect_same_ranking(got, want, c.name);
  }
}

// The selected first entries are the full ranking's prefix, bit for bit,
// whatever the count asked for: none, fewer than the ties, all, more.
TEST(Bm25Test, TopSelectionIsThePrefixOfTheFullRanking) {
  for (const ScorerCase& c : scorer_cases()) {
    std::vector<ScoredSeq> want = bm25_scores_lists(c.by_token(), c.stats);
    sort_scored(want);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10}, want.size(),
                          want.size() + 5}) {
      bool more = false;
      const std::vector<ScoredSeq> got = bm25_top_lists(c.by_token(), c.stats, n, more);
      if (want.size() > got.size()) {
        EXPECT_TRUE(more) << c.name << " n=" << n;
      }
      if (!more) {
        EXPECT_EQ(got.size(), want.size()) << c.name << " n=" << n;
      }
      const std::vector<ScoredSeq> prefix(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(std::min(n, want.size())));
      expect_same_ranking(got, prefix, c.name + " n=" + std::to_string(n));
    }
  }
}

// One long list of a common word beside a few short ones, as most
// multi-word queries have: selected by bounds the first entries are the
// full ranking's, bit for bit; where the bounds cannot vouch for them (a
// long list out of seq order or with a negative term frequency, an idf that
// is not positive, too few matches in the short lists, or a long list whose
// words weigh as much as the others) the selection declines.
TEST(Bm25Test, SelectionByBoundsIsThePrefixOfTheFullRankingOrDeclines) {
  std::mt19937_64 rng(29);
  auto random_list = [&](std::size_t n, std::int64_t range, std::int64_t max_tf) {
    PostingList list;
    for (std::int64_t seq : distinct_seqs(rng, n, range)) {
      list.push_back(Bm25Posting::of(seq, static_cast<std::int64_t>(1 + rng() % static_cast<std::uint64_t>(max_tf)),
                                     static_cast<std::int64_t>(1 + rng() % 30)));
    }
    return list;
  };
  std::size_t selected = 0;
  std::size_t declined = 0;
  for (int round = 0; round < 300; ++round) {
    Bm25Postings postings;
    postings["the"] = random_list(1500 + rng() % 3000, 10'000, 3);
    postings["rare"] = random_list(1 + rng() % 40, 10'000, 3);
    postings["odd"] = random_list(1 + rng() % 15, 10'000, 2);
    // Equal postings, so that equal scores meet at the cut.
    if (round % 3 == 0) {
      for (Bm25Posting& p : postings["rare"]) p.tf = 1, p.len = 7;
    }
    std::vector<std::string> query;
    switch (round % 5) {
      case 0: query = {"the", "rare"}; break;
      case 1: query = {"rare", "the", "odd"}; break;
      case 2: query = {"the", "rare", "the"}; break;
      case 3: query = {"odd", "rare", "odd", "the"}; break;
      default: query = {"rare", "the", "absent"}; break;
    }
    // Mostly a collection where the long list is common; sometimes one
    // where it is rare enough to weigh as much as the others.
    const Bm25Stats stats = round % 7 == 0 ? bm25_stats(5'000'000, 50'000'000) : bm25_stats(10'000, 150'000);
    if (round % 11 == 0) postings["the"][rng() % postings["the"].size()].tf = -1;
    if (round % 13 == 0) std::swap(postings["the"][0], postings["the"][1]);
    std::vector<const PostingList*> by_token;
    for (const std::string& t : query) {
      auto it = postings.find(t);
      by_token.push_back(it == postings.end() ? nullptr : &it->second);
    }
    std::vector<ScoredSeq> want = bm25_scores_lists(by_token, stats);
    sort_scored(want);
    for (std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{20}}) {
      const auto got = bm25_top_pruned(by_token, stats, n);
      const std::string name = "round " + std::to_string(round) + " n=" + std::to_string(n);
      if (!got) {
        ++declined;
        continue;
      }
      EXPECT_NE(round % 11, 0) << name << ": a negative term frequency voids the bound";
      EXPECT_NE(round % 13, 0) << name << ": a long list out of order voids the bound";
      ++selected;
      const std::vector<ScoredSeq> prefix(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n));
      expect_same_ranking(*got, prefix, name);
    }
  }
  // Both ways out are taken.
  EXPECT_GT(selected, 300U);
  EXPECT_GT(declined, 100U);
  // One list alone, or lists of like length, are not selected this way.
  const PostingList a = random_list(500, 1'000, 2);
  const PostingList b = random_list(400, 1'000, 2);
  const std::vector<const PostingList*> one{&a, &a};
  const std::vector<const PostingList*> alike{&a, &b};
  EXPECT_FALSE(bm25_top_pruned(one, bm25_stats(10'000, 100'000), 5));
  EXPECT_FALSE(bm25_top_pruned(alike, bm25_stats(10'000, 100'000), 5));
  // Nor a query of very many words, whose candidates would each visit them
  // all.
  const PostingList rare = random_list(20, 100'000, 2);
  const PostingList common = random_list(90'000, 100'000, 2);
  std::vector<const PostingList*> long_query{&common};
  for (int i = 0; i < 16; ++i) long_query.push_back(&rare);
  EXPECT_FALSE(bm25_top_pruned(long_query, bm25_stats(100'000, 1'000'000), 5));
  long_query.pop_back();
  EXPECT_TRUE(bm25_top_pruned(long_query, bm25_stats(100'000, 1'000'000), 5));
}

// The same selection over long lists of which only the postings at the
// short lists' seqs are at hand, each with its whole length and with the
// general bound or its own largest weight: the first entries are the whole
// lists' ranking, bit for bit, or the selection declines.
TEST(Bm25Test, SelectionOverLookedUpPostingsIsThePrefixOfTheFullRankingOrDeclines) {
  std::mt19937_64 rng(31);
  auto random_list = [&](std::size_t n, std::int64_t range, std::int64_t max_tf, std::int64_t max_len) {
    PostingList list;
    for (std::int64_t seq : distinct_seqs(rng, n, range)) {
      list.push_back(Bm25Posting::of(seq, static_cast<std::int64_t>(1 + rng() % static_cast<std::uint64_t>(max_tf)),
                                     static_cast<std::int64_t>(1 + rng() % static_cast<std::uint64_t>(max_len))));
    }
    return list;
  };
  // The largest weight at an idf of 1, computed here on its own.
  auto largest_unit_weight = [](const PostingList& list, double avgdl) {
    double w = 0.0;
    for (const Bm25Posting& p : list) {
      const double f = static_cast<double>(p.tf);
      w = std::max(w, f * 2.2 / (f + 1.2 * (0.25 + 0.75 * static_cast<double>(p.len) / avgdl)));
    }
    return w;
  };
  std::size_t selected = 0;
  std::size_t declined = 0;
  for (int round = 0; round < 300; ++round) {
    // Two common words, one with short documents only (its own bound is
    // well below the general one), beside short lists.
    const PostingList the = random_list(3000 + rng() % 3000, 20'000, 4, 40);
    const PostingList of = random_list(2000 + rng() % 2000, 20'000, 1, 3);
    const PostingList rare = random_list(1 + rng() % 40, 20'000, 3, 30);
    const PostingList odd = random_list(1 + rng() % 15, 20'000, 2, 30);
    const Bm25Stats stats = round % 7 == 0 ? bm25_stats(100'000, 3'000'000) : bm25_stats(20'000, 300'000);
    std::vector<const PostingList*> query;
    switch (round % 4) {
      case 0: query = {&the, &rare}; break;
      case 1: query = {&rare, &of, &the, &odd}; break;
      case 2: query = {&the, &rare, &the, &of}; break;
      default: query = {&odd, &rare, &odd, &of}; break;
    }
    std::vector<ScoredSeq> want = bm25_scores_lists(query, stats);
    sort_scored(want);
    // The long lists as looked up: their postings at the short ones' seqs.
    std::vector<std::int64_t> seqs;
    for (const PostingList* list : {&rare, &odd}) {
      for (const Bm25Posting& p : *list) seqs.push_back(p.seq);
    }
    auto at_seqs = [&](const PostingList& list) {
      PostingList out;
      for (const Bm25Posting& p : list) {
        if (std::find(seqs.begin(), seqs.end(), p.seq) != seqs.end()) out.push_back(p);
      }
      return out;
    };
    const PostingList the_seen = at_seqs(the);
    const PostingList of_seen = at_seqs(of);
    for (bool own_bounds : {false, true}) {
      std::vector<BoundedList> positions;
      for (const PostingList* list : query) {
        if (list == &the || list == &of) {
          const double unit = own_bounds ? largest_unit_weight(*list, stats.avgdl) * (1.0 + 1e-12) : kBm25WeightBound;
          positions.push_back({list == &the ? &the_seen : &of_seen, list->size(), true, unit});
        } else {
          positions.push_back({list, list->size(), false});
        }
      }
      for (std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{20}}) {
        const auto got = bm25_top_bounded(positions, stats, n);
        if (!got) {
          ++declined;
          continue;
        }
        ++selected;
        const std::vector<ScoredSeq> prefix(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n));
        expect_same_ranking(*got, prefix,
                            "round " + std::to_string(round) + (own_bounds ? " own bounds" : "") + " n=" +
                                std::to_string(n));
      }
    }
  }
  EXPECT_GT(selected, 400U);
  EXPECT_GT(declined, 100U);

  // Positions out of line decline: a short list not whole, a bound past the
  // general one or not a number, a list long at one position and short at
  // another, no short list.
  const PostingList common = random_list(5000, 20'000, 3, 30);
  const PostingList few = random_list(30, 20'000, 3, 30);
  const PostingList part(few.begin(), few.begin() + 10);
  const Bm25Stats stats = bm25_stats(20'000, 300'000);
  const std::vector<std::vector<BoundedList>> out_of_line = {
      {{&common, common.size(), true}, {&part, few.size(), false}},
      {{&common, common.size(), true, 2.5}, {&few, few.size(), false}},
      {{&common, common.size(), true, std::nan("")}, {&few, few.size(), false}},
      {{&common, common.size(), true}, {&few, few.size(), false}, {&common, common.size(), false}},
      {{&common, common.size(), true}, {&few, few.size(), true}},
  };
  for (const auto& positions : out_of_line) EXPECT_FALSE(bm25_top_bounded(positions, stats, 5));
  const std::vector<BoundedList> in_line = {{&common, common.size(), true}, {&few, few.size(), false}};
  EXPECT_TRUE(bm25_top_bounded(in_line, stats, 5));
}


// Long lists whose term frequency is mostly 1, looked up only at the
// candidates the selection names (or at any subset of them, as a caller
// in error would): the first entries are the whole lists' ranking, bit
// for bit, or the selection declines; and the candidates named are fewer
// than all of them in a good share of the rounds.
TEST(Bm25Test, SelectionLookingUpOnlyTheCandidatesThatCouldReachIsThePrefixOfTheFullRankingOrDeclines) {
  std::mt19937_64 rng(47);
  auto random_list = [&](std::size_t n, std::int64_t range, int repeated_percent, std::int64_t max_len) {
    PostingList list;
    for (std::int64_t seq : distinct_seqs(rng, n, range)) {
      const std::int64_t tf = static_cast<int>(rng() % 100) < repeated_percent ? 2 + static_cast<std::int64_t>(rng() % 4) : 1;
      // A document's length follows its seq, as every list of it holds it.
      list.push_back(Bm25Posting::of(seq, tf, 1 + seq % max_len));
    }
    return list;
  };
  auto repeats_of = [](const PostingList& list) {
    SeqRun out;
    for (const Bm25Posting& p : list) {
      if (p.tf > 1) out.push_back(p.seq);
    }
    return out;
  };
  auto at_seqs = [](const PostingList& list, const std::vector<std::int64_t>& seqs) {
    PostingList out;
    for (const Bm25Posting& p : list) {
      if (std::binary_search(seqs.begin(), seqs.end(), p.seq)) out.push_back(p);
    }
    return out;
  };
  std::size_t selected = 0;
  std::size_t declined = 0;
  std::size_t narrowed = 0;
  const PostingList none;
  for (int round = 0; round < 300; ++round) {
    const PostingList the = random_list(4000 + rng() % 3000, 20'000, 5, 40);
    const PostingList of = random_list(2000 + rng() % 2000, 20'000, 20, 9);
    const PostingList mid = random_list(50 + rng() % 200, 20'000, 10, 40);
    const PostingList rare = random_list(1 + rng() % 30, 20'000, 30, 40);
    const SeqRun the_repeats = repeats_of(the);
    const SeqRun of_repeats = repeats_of(of);
    const Bm25Stats stats = round % 5 == 0 ? bm25_stats(100'000, 2'000'000) : bm25_stats(20'000, 400'000);
    std::vector<const PostingList*> query;
    switch (round % 4) {
      case 0: query = {&the, &mid}; break;
      case 1: query = {&rare, &of, &the, &mid}; break;
      case 2: query = {&the, &mid, &the, &rare, &of}; break;
      default: query = {&mid, &rare, &of, &mid}; break;
    }
    std::vector<ScoredSeq> want = bm25_scores_lists(query, stats);
    sort_scored(want);
    // "of" is held whole in odd rounds; without its repeats known, "the"
    // is bounded by its largest weight alone.
    const bool of_whole = round % 2 == 1;
    const bool the_repeats_known = round % 3 != 2;
    auto positions_with = [&](const PostingList& the_seen, const PostingList& of_seen) {
      std::vector<BoundedList> positions;
      for (const PostingList* list : query) {
        if (list == &the) {
          positions.push_back({&the_seen, the.size(), true, kBm25WeightBound, the_repeats_known ? &the_repeats : nullptr});
        } else if (list == &of) {
          positions.push_back({of_whole ? &of : &of_seen, of.size(), true, kBm25WeightBound, &of_repeats});
        } else {
          positions.push_back({list, list->size(), false});
        }
      }
      return positions;
    };
    std::vector<std::int64_t> candidates;
    for (const PostingList* list : {&mid, &rare}) {
      if (std::find(query.begin(), query.end(), list) == query.end()) continue;
      for (const Bm25Posting& p : *list) candidates.push_back(p.seq);
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // Every second candidate: a subset no selection would name.
    std::vector<std::int64_t> halves;
    for (std::size_t i = 0; i < candidates.size(); i += 2) halves.push_back(candidates[i]);
    for (std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{15}}) {
      const auto named = bm25_seqs_to_look_up(positions_with(none, none), stats, n);
      std::vector<std::vector<std::int64_t>> subsets = {halves};
      if (named) {
        EXPECT_TRUE(std::includes(candidates.begin(), candidates.end(), named->begin(), named->end()));
        if (named->size() < candidates.size()) ++narrowed;
        subsets.push_back(*named);
      }
      for (const std::vector<std::int64_t>& at : subsets) {
        const PostingList the_seen = at_seqs(the, at);
        const PostingList of_seen = at_seqs(of, at);
        const auto got = bm25_top_bounded(positions_with(the_seen, of_seen), stats, n, &at);
        if (!got) {
          ++declined;
          continue;
        }
        ++selected;
        const std::vector<ScoredSeq> prefix(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n));
        expect_same_ranking(*got, prefix, "round " + std::to_string(round) + " n=" + std::to_string(n) +
                                              (&at == &subsets.front() ? " every second" : " named"));
      }
    }
  }
  EXPECT_GT(selected, 300U);
  EXPECT_GT(declined, 100U);
  EXPECT_GT(narrowed, 200U);

  // Out of line: seqs not ascending, or a short list with a weight below 0
  // (leaving a long list out of a sum could then raise it).
  const PostingList common = random_list(5000, 20'000, 5, 30);
  PostingList few = random_list(30, 20'000, 0, 30);
  const Bm25Stats stats = bm25_stats(20'000, 300'000);
  const std::vector<BoundedList> in_line = {{&none, common.size(), true}, {&few, few.size(), false}};
  const auto named = bm25_seqs_to_look_up(in_line, stats, 3);
  ASSERT_TRUE(named.has_value());
  const PostingList seen = at_seqs(common, *named);
  const std::vector<BoundedList> looked_up = {{&seen, common.size(), true}, {&few, few.size(), false}};
  EXPECT_TRUE(bm25_top_bounded(looked_up, stats, 3, &*named));
  std::vector<std::int64_t> descending(named->rbegin(), named->rend());
  if (descending.size() > 1) {
    EXPECT_FALSE(bm25_top_bounded(looked_up, stats, 3, &descending));
  }
  few[3].tf = -1;
  EXPECT_FALSE(bm25_seqs_to_look_up(in_line, stats, 3));
  EXPECT_FALSE(bm25_top_bounded(looked_up, stats, 3, &*named));
}

}  // namespace
}  // namespace kelno::store
