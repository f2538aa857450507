/*
 * Exercises recall on throwaway stores: text search, structural lookup, reads at a point in time,
 * and the fusion of these legs with a vector scan. Facts go in through the write path, mostly
 * built by doc; text search answers with seqs, so the expected hashes are turned into seqs before
 * comparing. The embedders and the reranker defined here are deterministic, with flags that make
 * some of them fail on demand. The two large tests work out their expected answer by running the
 * legs one after the other and fusing the lists, then ask for exactly the same order and scores
 * from the combined call. An embedder has to be set before the adds for the grains to have vectors
 * to scan.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "store/embedded_db.hpp"
#include "store/open.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/recall/hybrid.hpp"
#include "store/recall/posting_cache.hpp"
#include "store/recall/rerank_backend.hpp"
#include "store/recall/structural.hpp"
#include "store/recall/text_search.hpp"
#include "store/text/query_expander.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/vector/vector_leg.hpp"
#include "store/vector/vector_matrix.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"
#include "store_test_util.hpp"

namespace kelno::store {
namespace {

// A reader of every namespace.
bool every_ns(std::string_view) { return true; }

using testing::TempMemory;
using testing::fact;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The relation and object are the same for every document, so only subject, text and namespace
// tell two of them apart. The words that text search matches are those put in embedding_text.
core::Fact doc(std::string name, std::string text, std::string ns = "shared") {
  core::Fact f = fact(std::move(name), "says", "x").namespace_(std::move(ns));
  f.common().embedding_text = std::move(text);
  return f;
}

// Maps a hash to the row number that search_text_inner answers with. The hash is bound as a blob
// of its raw bytes, which is how the grains table stores it; a hex string would match no row.
std::int64_t seq_of(TempMemory& m, const core::Hash& h) {
  return m.scalar("SELECT seq FROM grains WHERE hash = ?1", {SqlValue{Bytes(h.bytes().begin(), h.bytes().end())}});
}

// Call this only after something was added under each name: value() throws when the store has no
// id for a term. The ids keep the order of the names.
std::vector<std::int64_t> namespace_ids(TempMemory& m, std::initializer_list<std::string_view> names) {
  std::vector<std::int64_t> out;
  for (auto n : names) out.push_back(m.store().term_lookup(n)->value());
  return out;
}

// Bag-of-letters vectors: texts sharing letters are near.
class LetterEmbed final : public EmbedBackend {
 public:
  // One dimension for each counted letter: a, e, o, u. Vector v in embed_as must keep this length.
  std::size_t dim() const override { return 4; }
  core::Result<Vector> embed(std::string_view t) override { return embed_as(t, false); }
  std::string model() const override { return "letters"; }
  core::Result<Vector> embed_as(std::string_view t, bool) override {
    // Read on every call, so a test can break and mend the embedder while the store goes on
    // holding the same object.
    if (fail) return std::unexpected(core::KelnoError::storage("embedder down"));
    // The small base keeps the vector of a text without counted letters, such as "zzz", from being
    // all zeros, which would have no direction to compare. "phone" becomes {0.01, 1.01, 1.01,
    // 0.01}.
    Vector v{0.01F, 0.01F, 0.01F, 0.01F};
    for (char c : t) {
      if (c == 'a') v[0] += 1;
      if (c == 'e') v[1] += 1;
      if (c == 'o') v[2] += 1;
      if (c == 'u') v[3] += 1;
    }
    return v;
  }
  core::Result<std::vector<Vector>> embed_batch(std::span<const std::string> texts, bool q) override {
    std::vector<Vector> out;
    for (const auto& t : texts) {
      KELNO_TRY(auto v, embed_as(t, q));
      out.push_back(std::move(v));
    }
    return out;
  }
  bool fail = false;
};

// Scores each text by its length, an order that BM25 would not give, so a test can tell which of
// the two ranked the hits. Its two flags produce the two ways a reranker can let its caller down:
// an error, or a list of scores that does not match the texts.
class ScriptedRerank final : public RerankBackend {
 public:
  core::Result<std::vector<float>> rerank(std::string_view, std::span<const std::string> texts) override {
    // Recorded before the failure check, so a failed call also shows which texts it was given.
    seen = std::vector<std::string>(texts.begin(), texts.end());
    if (fail) return std::unexpected(core::KelnoError::storage("reranker down"));
    std::vector<float> out;
    // Longer texts are more relevant.
    for (const auto& t : texts) out.push_back(static_cast<float>(t.size()));
    // Leaves one score fewer than there were texts, so the caller cannot pair them up. It needs at
    // least one text, since pop_back on an empty vector is undefined.
    if (drop_one) out.pop_back();
    return out;
  }
  std::string model() const override { return "scripted"; }
  std::vector<std::string> seen;
  bool fail = false;
  bool drop_one = false;
};

// How d2 gets 1.189 for "cat dog": both words are in 2 of 3 documents, so each weighs ln(1 + 1.5 /
// 2.5) = 0.470. The mean length is 11 / 3, and d2 has 3 words, so with k1 = 1.2 and b = 0.75 the
// two cats give 0.470 * 4.4 / 3.036 = 0.681 and the dog 0.470 * 2.2 / 2.036 = 0.508. d3 has 5
// words, which brings its dog down to 0.409. "NIGHT!" shows that case and punctuation do not
// matter, and "..." that a query without words is no error.
TEST(Bm25StoreTest, ThreeDocumentCorpusRanksAsComputedByHand) {
  TempMemory m;
  auto d1 = add(m.store(), doc("d1", "cat sat mat"));
  auto d2 = add(m.store(), doc("d2", "cat cat dog"));
  auto d3 = add(m.store(), doc("d3", "dog barks loudly at night"));
  ASSERT_TRUE(d1 && d2 && d3);
  const auto ns = namespace_ids(m, {"shared"});
  // Hand table (see the pure scoring test): cat dog -> d2 1.189, d1 0.508,
  // d3 0.409; dog -> d2 0.508, d3 0.409; night -> d3.
  const std::vector<std::pair<std::string, std::vector<core::Hash>>> table = {
      {"cat dog", {*d2, *d1, *d3}}, {"dog", {*d2, *d3}}, {"NIGHT!", {*d3}}, {"unicorn", {}}, {"...", {}}};
  for (const auto& [query, expected] : table) {
    auto r = search_text_inner(m.store(), ns, query, 10, false);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    std::vector<std::int64_t> want;
    for (const auto& h : expected) want.push_back(seq_of(m, h));
    EXPECT_THAT(*r, ElementsAreArray(want)) << query;
  }
  // A limit of zero and an empty set of namespaces are both valid requests with an empty answer,
  // not errors.
  EXPECT_THAT(*search_text_inner(m.store(), ns, "cat", 0, false), IsEmpty());
  EXPECT_THAT(*search_text_inner(m.store(), {}, "cat", 5, false), IsEmpty());
}

TEST(Bm25StoreTest, BatchedStatementOverSeveralNamespacesAgrees) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), doc("a", "red apple pie", "n1")).has_value());
  ASSERT_TRUE(add(m.store(), doc("b", "green apple", "n2")).has_value());
  ASSERT_TRUE(add(m.store(), doc("c", "apple apple tart", "n3")).has_value());
  // The document in n3 has "apple" twice but lies outside the scope, so two hits remain. The one
  // in n1 holds both query words and must lead, whether its namespace is searched alone or beside
  // n2.
  auto both = search_text_inner(m.store(), namespace_ids(m, {"n1", "n2"}), "apple pie", 10, false);
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  EXPECT_EQ(both->size(), 2U);
  auto one = search_text_inner(m.store(), namespace_ids(m, {"n1"}), "apple pie", 10, false);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1U);
  EXPECT_EQ(one->front(), both->front());
}

TEST(Bm25StoreTest, CurrentMatchesAreFoundBelowARunOfSupersededOnes) {
  TempMemory m;
  std::vector<core::Hash> hashes;
  for (int i = 0; i < 10; ++i) {
    auto h = add(m.store(), doc("g" + std::to_string(i), "green tea"));
    ASSERT_TRUE(h.has_value());
    hashes.push_back(*h);
  }
  // Equal scores rank newest first: supersede the eight newest.
  for (int i = 2; i < 10; ++i) {
    // The new text shares no word with the query "tea", so a replacement cannot turn up as a match
    // itself. What is left is two current matches below eight superseded ones.
    core::Fact replacement = doc("g" + std::to_string(i), "black coffee");
    ASSERT_TRUE(supersede(m.store(), hashes[i], replacement).has_value());
  }
  const auto ns = namespace_ids(m, {"shared"});
  // With a limit of 2, the best two matches by rank are both superseded. The search has to go on
  // past them and six more to fill the answer, instead of cutting to the limit first and filtering
  // afterwards.
  auto current = search_text_inner(m.store(), ns, "tea", 2, false);
  ASSERT_TRUE(current.has_value());
  EXPECT_THAT(*current, ElementsAre(seq_of(m, hashes[1]), seq_of(m, hashes[0])));
  // With superseded grains let in, the same query stops at the two newest, 9 and 8.
  auto all = search_text_inner(m.store(), ns, "tea", 2, true);
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(*all, ElementsAre(seq_of(m, hashes[9]), seq_of(m, hashes[8])));
}

// With the index off, an add still succeeds but writes no posting rows, and a search is an empty
// success rather than an error.
TEST(Bm25StoreTest, TextIndexOffAnswersNothing) {
  KelnoOptions options;
  options.index_text = false;
  TempMemory m(options);
  ASSERT_TRUE(add(m.store(), doc("a", "green tea")).has_value());
  EXPECT_EQ(m.count("fts_post"), 0);
  EXPECT_THAT(*search_text_inner(m.store(), namespace_ids(m, {"shared"}), "tea", 5, false), IsEmpty());
}

TEST(RecallStructuralTest, NewestCurrentVersionsFirst) {
  TempMemory m;
  auto a = add(m.store(), fact("alice", "likes", "tea", 1000));
  auto b = add(m.store(), fact("alice", "lives_in", "paris", 2000));
  ASSERT_TRUE(a && b);
  // Replaces the oldest fact with the newest, so the expected order is coffee (3000), then paris
  // (2000); tea (1000) drops out because it is no longer current.
  core::Fact c = fact("alice", "likes", "coffee", 3000);
  auto ch = supersede(m.store(), *a, c);
  ASSERT_TRUE(ch.has_value());
  auto all = recall(m.store(), "shared", "alice", std::nullopt, 10);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2U);
  EXPECT_EQ((*all)[0].hash, *ch);
  EXPECT_EQ((*all)[1].hash, *b);
  // Naming the relation leaves only its current version, although the chain behind it has two.
  auto one = recall(m.store(), "shared", "alice", std::string("likes"), 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1U);
  EXPECT_EQ(one->front().hash, *ch);
  // A subject the store has not seen gives an empty list, not an error.
  EXPECT_THAT(*recall(m.store(), "shared", "nobody", std::nullopt, 10), IsEmpty());
}

TEST(RecallAsOfTest, WorldAndKnowledgeAxes) {
  TempMemory m;
  core::Fact v1 = fact("alice", "city", "paris", 1000);
  v1.common().valid_from = 100;
  v1.common().valid_to = 200;
  auto h1 = add(m.store(), v1);
  ASSERT_TRUE(h1.has_value());
  // Validity is half open: with valid_from 100 and valid_to 200, the fact holds at 100 and 199 but
  // not at 99 or 200.
  const struct {
    std::int64_t at;
    bool found;
  } world[] = {{99, false}, {100, true}, {199, true}, {200, false}};
  for (const auto& w : world) {
    auto g = entity_at(m.store(), "shared", "alice", "city", w.at, Axis::World, every_ns);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->has_value(), w.found) << w.at;
  }
  // The knowledge axis is probed around the svf value stored for the first version, so it is read
  // back from the row instead of being assumed.
  const std::int64_t svf1 = m.scalar("SELECT svf FROM grains WHERE hash = ?1", {SqlValue{Bytes(h1->bytes().begin(), h1->bytes().end())}});
  // Dated 500 after the first version's svf, which leaves a gap where only the first one was
  // known: svf1 + 1 finds it, and svf1 + 500, the very moment of the second, already finds the
  // second.
  core::Fact v2 = fact("alice", "city", "rome", svf1 + 500);
  v2.common().valid_from = 300;
  auto h2 = supersede(m.store(), *h1, v2);
  ASSERT_TRUE(h2.has_value());
  // A superseded version never answers on the world axis, even inside its
  // validity; the current one does not cover 150.
  EXPECT_FALSE(entity_at(m.store(), "shared", "alice", "city", 150, Axis::World, every_ns)->has_value());
  auto before = entity_at(m.store(), "shared", "alice", "city", svf1 - 1, Axis::Knowledge, every_ns);
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->has_value());
  auto between = entity_at(m.store(), "shared", "alice", "city", svf1 + 1, Axis::Knowledge, every_ns);
  ASSERT_TRUE(between && between->has_value());
  EXPECT_EQ((*between)->hash, *h1);
  auto now = entity_at(m.store(), "shared", "alice", "city", svf1 + 500, Axis::Knowledge, every_ns);
  ASSERT_TRUE(now && now->has_value());
  EXPECT_EQ((*now)->hash, *h2);

  // A pattern could cover several namespaces, while this call answers with at most one grain, so
  // it is refused with an error and not answered as "not found".
  auto pattern = entity_at(m.store(), "org.*", "alice", "city", 0, Axis::World, every_ns);
  ASSERT_FALSE(pattern.has_value());
  EXPECT_THAT(pattern.error().to_string(), HasSubstr("entity_at takes an exact namespace"));
}

TEST(RecallAsOfTest, KnowledgeWalkOverACyclicChainIsBounded) {
  TempMemory m;
  auto a = add(m.store(), fact("x", "v", "1", 5000));
  auto b = add(m.store(), fact("y", "v", "2", 5000));
  ASSERT_TRUE(a && b);
  auto blob = [](const core::Hash& h) { return SqlValue{Bytes(h.bytes().begin(), h.bytes().end())}; };
  // A damaged memory: a and b name each other as predecessor. Records
  // cannot form a cycle, so the first link their records do not confirm
  // ends the walk as damage, long before its bound.
  ASSERT_TRUE(m.store().db().execute("UPDATE grains SET supersedes = ?1 WHERE hash = ?2", {blob(*b), blob(*a)}));
  // With this second update the links run from a to b and back to a.
  ASSERT_TRUE(m.store().db().execute("UPDATE grains SET supersedes = ?1 WHERE hash = ?2", {blob(*a), blob(*b)}));
  // Time 0 lies before either grain was known, so a cannot answer and the walk has to try its
  // supersedes link. The error names that link, the first one followed, and not the cycle as such.
  auto r = entity_at(m.store(), "shared", "x", "v", 0, Axis::Knowledge, every_ns);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "STO-E001");
  EXPECT_NE(r.error().to_string().find("damaged version link: the supersedes column of grain " + a->to_hex()),
            std::string::npos)
      << r.error().to_string();
}

// Words are trimmed and compared without regard to case, and a blank one means World. Anything
// else has to match as a whole: "worlds" is refused, not read as a prefix match. An unknown word
// gives nullopt, so the caller can tell it from the default.
TEST(RecallAsOfTest, AxisWords) {
  EXPECT_EQ(parse_axis(""), Axis::World);
  EXPECT_EQ(parse_axis("   "), Axis::World);
  EXPECT_EQ(parse_axis("World"), Axis::World);
  EXPECT_EQ(parse_axis("  KNOWLEDGE "), Axis::Knowledge);
  EXPECT_EQ(parse_axis("valid"), std::nullopt);
  EXPECT_EQ(parse_axis("worlds"), std::nullopt);
}

TEST(RecallHybridTest, FusesStructuralAndTextLegs) {
  TempMemory m;
  auto tea = add(m.store(), doc("alice", "green tea every morning"));
  auto other = add(m.store(), doc("bob", "tea with milk"));
  auto unrelated = add(m.store(), doc("alice", "plays chess"));
  ASSERT_TRUE(tea && other && unrelated);
  // The structural leg finds both grains of alice and the text leg both that mention tea. The
  // union has three grains, as the one found by both legs is counted once and gets the sum of its
  // two ranks.
  auto hits = recall_hybrid_scored(m.store(), "shared", std::string("alice"), std::nullopt, std::string("tea"), 10,
                                   std::nullopt, {});
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 3U);
  // In both legs: first, scoring 1.0.
  EXPECT_EQ((*hits)[0].grain.hash, *tea);
  EXPECT_FLOAT_EQ((*hits)[0].score, 1.0F);
  for (const auto& h : *hits) {
    EXPECT_GE(h.score, 0.0F);
    EXPECT_LE(h.score, 1.0F);
  }
  // Without subject, relation or query no leg has anything to look for, and the answer is an empty
  // success.
  auto nothing = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::nullopt, 10,
                                      std::nullopt, {});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_THAT(*nothing, IsEmpty());
  auto unknown_ns = recall_hybrid_scored(m.store(), "nowhere", std::string("alice"), std::nullopt,
                                         std::string("tea"), 10, std::nullopt, {});
  ASSERT_TRUE(unknown_ns.has_value());
  EXPECT_THAT(*unknown_ns, IsEmpty());
  // An unknown namespace above gives an empty answer, but a pattern in a list of exact scopes is a
  // mistake of the caller and comes back as a validation error.
  auto scoped_pattern = recall_hybrid_scoped_scored(m.store(), std::vector<std::string>{"org.*"}, std::nullopt,
                                                    std::nullopt, std::string("tea"), 10, std::nullopt, {});
  ASSERT_FALSE(scoped_pattern.has_value());
  EXPECT_EQ(scoped_pattern.error().code(), "VAL-E001");
}

TEST(RecallHybridTest, PassedDeadlineFailsOpenWithAnEmptyAnswer) {
  TempMemory m;
  ASSERT_TRUE(add(m.store(), doc("alice", "green tea")).has_value());
  // A budget of zero has run out before the first leg starts. Both legs would have found the
  // grain, so the empty answer comes from the deadline alone, and it is reported as success.
  auto hits = recall_hybrid_scored(m.store(), "shared", std::string("alice"), std::nullopt, std::string("tea"), 10,
                                   std::chrono::nanoseconds(0), {});
  ASSERT_TRUE(hits.has_value());
  EXPECT_THAT(*hits, IsEmpty());
}

TEST(RecallHybridTest, VectorLegAndExpansion) {
  TempMemory m;
  auto embed = std::make_shared<LetterEmbed>();
  // Set before the adds, so that each grain is stored with its vector.
  set_embedder(m.store(), embed);
  auto mobile = add(m.store(), doc("n1", "my mobile number"));
  auto far = add(m.store(), doc("n2", "zzz"));
  auto both = add(m.store(), doc("n3", "mobile phone"));
  ASSERT_TRUE(mobile && far && both);
  // "phone" matches no posting; expansion finds "mobile".
  HybridOptions expand;
  // One hit is asked for, and n3 has to be it: its text holds the query word itself, and its
  // vector {0.01, 2.01, 2.01, 0.01} points almost the same way as the query's {0.01, 1.01, 1.01,
  // 0.01}.
  expand.query_expansion = true;
  auto hits = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::string("phone"), 1,
                                   std::nullopt, expand);
  ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 1U);
  EXPECT_EQ(hits->front().grain.hash, *both);
  // A failing embedder empties the vector leg only.
  embed->fail = true;
  // Two hits are the grains with "mobile" in their text. "zzz" could only come in through the
  // vector leg, so its absence shows that this leg gave nothing.
  auto still = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::string("mobile"), 5,
                                    std::nullopt, {});
  ASSERT_TRUE(still.has_value());
  ASSERT_EQ(still->size(), 2U);
  // ...but fails a diversity step, which needs the query vector.
  HybridOptions diverse;
  diverse.diversity = 0.5F;
  auto failed = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::string("mobile"), 5,
                                     std::nullopt, diverse);
  ASSERT_FALSE(failed.has_value());
  embed->fail = false;
  auto ok = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::string("mobile"), 5,
                                 std::nullopt, diverse);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  // Not an exact count: with the embedder working again, the vector leg may add the grain that
  // shares no word with the query.
  EXPECT_GE(ok->size(), 2U);
}

// Random vectors of `Dim` dimensions drawn from the text: the same text,
// the same vector.
template <std::size_t Dim>
class RandomEmbed final : public EmbedBackend {
 public:
  static constexpr std::size_t kDim = Dim;
  std::size_t dim() const override { return kDim; }
  core::Result<Vector> embed(std::string_view t) override { return embed_as(t, false); }
  std::string model() const override { return "random-" + std::to_string(Dim); }
  // The flag is ignored, so a text has one vector whether it is embedded as a query or as a
  // document.
  core::Result<Vector> embed_as(std::string_view t, bool) override {
    // Seeded from the text alone, so separate instances agree; the tests rely on this when they
    // embed a query themselves. The distribution is made anew on each call too, since it may carry
    // a spare value over from the call before.
    std::mt19937 rng(static_cast<std::uint32_t>(std::hash<std::string_view>{}(t)));
    std::normal_distribution<float> normal;
    Vector v(kDim);
    for (float& x : v) x = normal(rng);
    return v;
  }
  core::Result<std::vector<Vector>> embed_batch(std::span<const std::string> texts, bool q) override {
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(*embed_as(t, q));
    return out;
  }
};
using WideEmbed = RandomEmbed<2048>;
// The usual width.
using NarrowEmbed = RandomEmbed<384>;

// With a matrix large enough to be split over the scan pool, the text legs
// run beside the vector scan; the answer is the fusion of the legs taken one
// after the other, with the vector leg from its statement.
TEST(RecallHybridTest, TextLegsBesideTheSplitVectorScanAnswerAsTheLegsInTurn) {
  TempMemory m;
  set_embedder(m.store(), std::make_shared<WideEmbed>());
  // Just enough rows to reach the size at which the scan is split. The division rounds down, and
  // the 50 extra rows more than make up for the remainder.
  const std::size_t rows = VectorMatrix::kParallelFloats / WideEmbed::kDim + 50;
  const std::vector<std::string> words = {"tea", "milk", "green", "coffee", "black", "morning", "cup", "water"};
  std::vector<core::Fact> facts;
  for (std::size_t i = 0; i < rows; ++i) {
    // Three words picked by different strides, then the row number, which keeps every text
    // distinct. Row 10 reads "green milk milk 10".
    facts.push_back(doc("s" + std::to_string(i % 300),
                        words[i % 8] + " " + words[(i / 8) % 8] + " " + words[(i * 7 + 3) % 8] + " " +
                            std::to_string(i)));
  }
  std::vector<const core::AddableDyn*> grains;
  for (const auto& f : facts) grains.push_back(&f);
  ASSERT_TRUE(add_batch_inner(m.store(), grains).has_value());
  const auto ids = namespace_ids(m, {"shared"});
  WideEmbed embed;
  // "nothing matches" shares no word with the texts, so its text list is empty and the vector leg
  // decides the order alone.
  for (const std::string query : {"green tea", "black coffee cup", "nothing matches", "milk"}) {
    for (bool expand : {false, true}) {
      for (std::size_t k : {1U, 10U}) {
        HybridOptions options;
        options.query_expansion = expand;
        auto hits = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, query, k, std::nullopt,
                                         options);
        ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
        // Without this check the test could pass on a scan that ran on one thread, and would say
        // nothing about legs running side by side.
        ASSERT_TRUE(m.store().vector_cache() && m.store().vector_cache()->pool) << "the scan was not split";

        // Each leg is asked for this depth, not for k: a grain's place in the fused order can
        // depend on ranks below k, so the expected lists have to be cut at the same depth.
        const std::size_t depth = leg_depth(k, false);
        // The first, empty list takes the place of the structural leg, which has no subject here.
        // The rest follow as text, expanded phrasings, vector.
        std::vector<std::vector<std::int64_t>> lists = {{}};
        lists.push_back(*search_text_inner(m.store(), ids, query, depth, false));
        if (expand) {
          for (const std::string& phrasing : EnglishExpander(4).expand(query)) {
            auto more = *search_text_inner(m.store(), ids, phrasing, depth, false);
            // An empty list of an expanded phrasing is left out, while the list of the query
            // itself stays in even when empty.
            if (!more.empty()) lists.push_back(std::move(more));
          }
        }
        lists.push_back(vector_leg_statement(m.store(), ids, *embed.embed_as(query, true), depth, false));
        const auto expected = fusion_order(fuse_reciprocal_rank(lists), k);
        ASSERT_EQ(hits->size(), expected.size()) << query;
        for (std::size_t i = 0; i < expected.size(); ++i) {
          EXPECT_EQ(seq_of(m, (*hits)[i].grain.hash), expected[i].seq) << query << " at " << i;
          // Compared for exact equality: scores are sums over ranks, so the same lists added in
          // the same order leave no rounding to allow for.
          EXPECT_EQ((*hits)[i].score, expected[i].score) << query << " at " << i;
        }
      }
    }
  }
}

// Posting lists long enough to be read in rowid ranges, read by the scan
// pool's threads while the same pool scans the vectors: each answer is the
// fusion of the legs taken one after the other, with the lists read by one
// connection and the vector leg from its statement. Repeated texts give
// ties in both legs.
TEST(RecallHybridTest, PostingRangesReadBesideTheSplitVectorScanAnswerAsTheLegsInTurn) {
  const std::size_t rows = VectorMatrix::kParallelFloats / NarrowEmbed::kDim + 64;
  std::vector<std::string> vocab;
  for (int w = 0; w < 60; ++w) vocab.push_back("w" + std::to_string(w));
  std::vector<core::Fact> facts;
  std::string last;
  // Rows 1, 98, 195 and so on take over the text of the row before. Row 0 is not one of them, so
  // there is a text to repeat from the start.
  for (std::size_t i = 0; i < rows; ++i) {
    // Every 97th text repeats the one before it.
    if (i % 97 != 1) {
      std::mt19937 rng(static_cast<std::uint32_t>(i));
      std::vector<std::string> words = vocab;
      std::shuffle(words.begin(), words.end(), rng);
      last = "n" + std::to_string(i);
      // The first 14 of 60 shuffled words, so a text has no word twice, apart from its own "n"
      // word, and each word is in about 14 / 60, or 23%, of the texts. That is what makes the
      // posting lists long.
      for (std::size_t w = 0; w < 14; ++w) last += " " + words[w];
    }
    facts.push_back(doc("s" + std::to_string(i), last));
  }
  TempMemory written;
  set_embedder(written.store(), std::make_shared<NarrowEmbed>());
  std::vector<const core::AddableDyn*> grains;
  for (const auto& f : facts) grains.push_back(&f);
  ASSERT_TRUE(add_batch_inner(written.store(), grains).has_value());
  // Ranges are read only past two of them in the posting table.
  ASSERT_GE(written.count("fts_post"), 2 * 65536);

  // The backend itself (the test fixture's fault wrapper reads nothing split).
  const std::string copy = written.path() + ".copy.db";
  testing::copy_memory_file(written.path(), copy);
  auto opened = open_internal(copy, {}, TelemetryMode::Off);
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Kelno& store = **opened;
  // The vectors came over with the copied file. This store needs an embedder of its own to embed
  // the queries, and it must be the same one for them to be comparable.
  set_embedder(store, std::make_shared<NarrowEmbed>());
  // The switch for split reads belongs to the engine class and not to the database interface,
  // hence the cast. It gives null if the store sits on anything else.
  auto* engine = dynamic_cast<EmbeddedDb*>(&store.db());
  ASSERT_NE(engine, nullptr);
  const std::vector<std::int64_t> ids{store.term_lookup("shared")->value()};
  NarrowEmbed embed;
  // Row 1 repeats the text of row 0, so "n1" is in no text, and "n1 w8" pairs an absent word with
  // a common one.
  for (const std::string query : {"w3 w17", "w5", "w40 w41 w42", "n1 w8", "nothing"}) {
    for (std::size_t k : {1U, 10U, 40U}) {
      const std::size_t depth = leg_depth(k, false);
      engine->set_split_reads(false);
      // A fresh cache matters as much as the switch: a list kept from an earlier query would be
      // answered from memory, and no read, split or plain, would take place.
      store.posting_cache() = std::make_shared<PostingCache>();
      const std::vector<std::int64_t> text = *search_text_inner(store, ids, query, depth, false);
      const std::vector<std::vector<std::int64_t>> lists = {
          {}, text, vector_leg_statement(store, ids, *embed.embed_as(query, true), depth, false)};
      const auto expected = fusion_order(fuse_reciprocal_rank(lists), k);

      engine->set_split_reads(true);
      // Every list read afresh, beside the scan.
      store.posting_cache() = std::make_shared<PostingCache>();
      auto hits = recall_hybrid_scored(store, "shared", std::nullopt, std::nullopt, query, k, std::nullopt, {});
      ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
      ASSERT_TRUE(store.vector_cache() && store.vector_cache()->pool) << "the scan was not split";
      ASSERT_EQ(hits->size(), expected.size()) << query << " k " << k;
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // seq_of needs the fixture, and this store is opened outside it, so the lookup is written
        // out here.
        EXPECT_EQ(*store.db().query("SELECT seq FROM grains WHERE hash = ?1",
                                    {SqlValue{Bytes((*hits)[i].grain.hash.bytes().begin(),
                                                    (*hits)[i].grain.hash.bytes().end())}})
                       ->front()
                       .integer(0),
                  expected[i].seq)
            << query << " k " << k << " at " << i;
        EXPECT_EQ((*hits)[i].score, expected[i].score) << query << " k " << k << " at " << i;
      }
      // The text leg alone, its lists read in ranges on an idle pool.
      store.posting_cache() = std::make_shared<PostingCache>();
      EXPECT_EQ(*search_text_inner(store, ids, query, depth, false), text) << query << " k " << k;
    }
  }
}

TEST(RecallHybridTest, RerankReordersAndFallsBack) {
  TempMemory m;
  auto longer = add(m.store(), doc("a", "tea tea tea and a long tail of words"));
  auto shorter = add(m.store(), doc("b", "tea"));
  ASSERT_TRUE(longer && shorter);
  auto rr = std::make_shared<ScriptedRerank>();
  set_reranker(m.store(), rr);
  HybridOptions opts;
  opts.rerank = true;
  auto hits = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::string("tea"), 5,
                                   std::nullopt, opts);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2U);
  // BM25 prefers the short text; the reranker the long one.
  EXPECT_EQ((*hits)[0].grain.hash, *longer);
  // The raw scores are text lengths, well above 1, so a top of 1.0 and a bottom of 0.0 show that
  // they were scaled to the range of the other scores.
  EXPECT_FLOAT_EQ((*hits)[0].score, 1.0F);
  EXPECT_FLOAT_EQ((*hits)[1].score, 0.0F);
  EXPECT_EQ(rr->seen.size(), 2U);

  for (bool fail : {true, false}) {
    rr->fail = fail;
    // One fault in each round: first an error, then a success with a score missing. Both must
    // leave the fused order in place, where the short text leads.
    rr->drop_one = !fail;
    auto fallback = recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::string("tea"), 5,
                                         std::nullopt, opts);
    ASSERT_TRUE(fallback.has_value());
    ASSERT_EQ(fallback->size(), 2U);
    EXPECT_FLOAT_EQ((*fallback)[0].score, 1.0F);
    EXPECT_EQ((*fallback)[0].grain.hash, *shorter);
  }
}

TEST(RecallTelemetryTest, EveryRecallRecordsOneEvent) {
  TempMemory m({}, TelemetryMode::Full);
  ASSERT_NE(m.store().telemetry(), nullptr);
  ASSERT_TRUE(add(m.store(), doc("alice", "green tea")).has_value());
  // Taken after the add, so the difference at the end counts recalls alone.
  const auto before = m.store().telemetry()->buffered();
  // A recall with nothing to look for returns nothing but is still recorded. With the hybrid and
  // the structural recall below, that makes the three events expected.
  ASSERT_TRUE(recall_hybrid_scored(m.store(), "shared", std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, {}));
  ASSERT_TRUE(recall_hybrid_scored(m.store(), "shared", std::string("alice"), std::nullopt, std::string("tea"), 5,
                                   std::nullopt, {}));
  ASSERT_TRUE(recall(m.store(), "shared", "alice", std::nullopt, 5));
  // An unknown subject in an exact namespace records nothing.
  ASSERT_TRUE(recall(m.store(), "shared", "nobody", std::nullopt, 5));
  EXPECT_EQ(m.store().telemetry()->buffered(), before + 3);
}

}  // namespace
}  // namespace kelno::store
