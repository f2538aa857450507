// The in-memory vector matrix answers exactly as the vector statements do:
// same grains, same order (ties by seq), the same similarity bits, on a
// table of cases and on random data, and it stays exact after adds,
// supersessions, forgets, vectors written in place and commits made by
// another connection.
#include "store/vector/vector_matrix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "store/write/forget_grain.hpp"
#include "store/embedded_db.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/embed_backend.hpp"
#include "store/vector/cosine_kernel.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/vector/nearest.hpp"
#include "store/vector/scan_pool.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/vector/vector_leg.hpp"
#include "store/vector_sql.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/insert_prepped.hpp"
#include "store/write/supersede.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;

struct Query {
  std::string scope;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  Vector vector;
  std::uint64_t k;
};

std::string describe(const Query& q) {
  return q.scope + " s=" + q.subject.value_or("-") + " p=" + q.relation.value_or("-") + " k=" +
         std::to_string(q.k) + " " + vec_to_json(q.vector);
}

// The matrix's answer equals the statement's, bit for bit, and the matrix
// (not the statement) gave it.
void expect_same(Kelno& store, const Query& q, bool matrix_expected = true) {
  const std::string text = vec_to_json(q.vector);
  auto fast = nearest_scoped(store, q.scope, q.subject, q.relation, text, q.k);
  auto slow = nearest_scoped_statement(store, q.scope, q.subject, q.relation, text, q.k);
  ASSERT_TRUE(fast.has_value()) << fast.error().to_string();
  ASSERT_TRUE(slow.has_value()) << slow.error().to_string();
  ASSERT_EQ(fast->size(), slow->size()) << describe(q);
  for (std::size_t i = 0; i < fast->size(); ++i) {
    EXPECT_EQ((*fast)[i].hash, (*slow)[i].hash) << describe(q) << " at " << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*fast)[i].similarity), std::bit_cast<std::uint32_t>((*slow)[i].similarity))
        << describe(q) << " at " << i;
  }
  const bool held = store.vector_cache() && store.vector_cache()->matrix;
  EXPECT_EQ(held, matrix_expected) << describe(q);
}

class VectorFixture {
 public:
  core::Hash put(const std::string& subject, const std::string& relation, const std::string& ns, Vector v) {
    auto h = add(m.store(), testing::fact(subject, relation, "o" + std::to_string(n_++)).namespace_(ns));
    EXPECT_TRUE(h.has_value()) << h.error().to_string();
    const EmbeddingItem item{*h, std::move(v)};
    auto written = set_grain_embeddings(m.store(), std::span<const EmbeddingItem>(&item, 1));
    EXPECT_TRUE(written.has_value()) << written.error().to_string();
    return *h;
  }
  // Many grains in one batch and their vectors in one write.
  std::vector<core::Hash> put_many(const std::vector<std::pair<core::Fact, Vector>>& rows) {
    std::vector<const core::AddableDyn*> grains;
    for (const auto& [fact, v] : rows) grains.push_back(&fact);
    auto hashes = add_batch_inner(m.store(), grains);
    EXPECT_TRUE(hashes.has_value()) << hashes.error().to_string();
    if (!hashes) return {};
    std::vector<EmbeddingItem> items;
    for (std::size_t i = 0; i < rows.size(); ++i) items.push_back({(*hashes)[i], rows[i].second});
    EXPECT_TRUE(set_grain_embeddings(m.store(), items).has_value());
    return *hashes;
  }
  TempMemory m;

 private:
  int n_ = 0;
};

TEST(VectorMatrix, TableOfCasesMatchesTheStatements) {
  VectorFixture f;
  // Ties on purpose: three grains with one vector, two opposite ones, a
  // zero vector (distance 1), a scaled copy, in two namespaces.
  f.put("a", "likes", "team", {1, 0, 0});
  f.put("b", "likes", "team", {1, 0, 0});
  f.put("c", "hates", "team", {1, 0, 0});
  f.put("d", "likes", "team", {-1, 0, 0});
  f.put("e", "likes", "team", {0, 0, 0});
  f.put("f", "likes", "team", {3, 3, 0});
  f.put("g", "likes", "team.sub", {1, 1, 0});
  f.put("h", "likes", "other", {0, 1, 0});
  const std::vector<Query> cases = {
      {"team", {}, {}, {1, 0, 0}, 10},
      {"team", {}, {}, {1, 0, 0}, 2},
      {"team", {}, {}, {1, 0, 0}, 0},
      {"team", {}, {}, {0, 0, 0}, 10},
      {"team", {}, {}, {-2, 0, 0}, 3},
      {"team", "a", {}, {1, 1, 0}, 5},
      {"team", {}, "likes", {0, 1, 0}, 5},
      {"team", "c", "hates", {1, 0, 0}, 5},
      {"team", "c", "likes", {1, 0, 0}, 5},
      {"team.*", {}, {}, {1, 1, 0}, 10},
      {"nowhere", {}, {}, {1, 0, 0}, 5},
      {"team", "nobody", {}, {1, 0, 0}, 5},
  };
  for (const Query& q : cases) expect_same(f.m.store(), q);
}

TEST(VectorMatrix, RandomDataMatchesTheStatements) {
  VectorFixture f;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  const std::size_t dim = 37;  // two lane blocks and a tail
  const std::vector<std::string> spaces = {"n.1", "n.2", "n.3"};
  auto random_vector = [&] {
    Vector v(dim);
    for (float& x : v) x = normal(rng);
    return v;
  };
  std::vector<std::pair<core::Fact, Vector>> rows;
  for (int i = 0; i < 240; ++i) {
    rows.emplace_back(testing::fact("s" + std::to_string(i % 7), "r" + std::to_string(i % 3), "o" + std::to_string(i))
                          .namespace_(spaces[static_cast<std::size_t>(i) % 3]),
                      random_vector());
  }
  const std::vector<core::Hash> hashes = f.put_many(rows);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int i = 0; i < 60; ++i) {
    Query q{pick(rng) < 3 ? "n.*" : spaces[static_cast<std::size_t>(pick(rng)) % 3], {}, {}, random_vector(),
            static_cast<std::uint64_t>(pick(rng) * 7)};
    if (pick(rng) < 3) q.subject = "s" + std::to_string(pick(rng) % 7);
    if (pick(rng) < 3) q.relation = "r" + std::to_string(pick(rng) % 3);
    expect_same(f.m.store(), q);
  }
  // The hybrid leg too, with and without superseded grains.
  const std::vector<std::int64_t> ns_ids = {f.m.scalar("SELECT id FROM terms WHERE term = 'n.1'"),
                                            f.m.scalar("SELECT id FROM terms WHERE term = 'n.2'")};
  auto compare_legs = [&] {
    for (int i = 0; i < 20; ++i) {
      const Vector q = random_vector();
      const bool all = i % 2 == 0;
      EXPECT_EQ(vector_leg_seqs(f.m.store(), ns_ids, q, 25, all), vector_leg_statement(f.m.store(), ns_ids, q, 25, all));
    }
  };
  compare_legs();
  // Supersede a few grains (their new versions carry no vector) and a few
  // more added with vectors: still the statements' answers.
  for (std::size_t i = 0; i < 12; ++i) {
    core::Fact newer = testing::fact("s" + std::to_string(i % 7), "r" + std::to_string(i % 3), "new" + std::to_string(i))
                           .namespace_(spaces[i % 3]);
    ASSERT_TRUE(supersede(f.m.store(), hashes[i * 17], newer).has_value());
  }
  f.put("late", "r0", "n.1", random_vector());
  compare_legs();
  for (int i = 0; i < 20; ++i) expect_same(f.m.store(), {"n.*", {}, {}, random_vector(), 30});
}

// Hands out the vectors it was given, in order, whatever the text: the
// vector an add stores is then the one the test chose.
class QueuedEmbed final : public EmbedBackend {
 public:
  std::size_t dim() const override { return 2; }
  std::string model() const override { return "queued"; }
  core::Result<Vector> embed(std::string_view t) override { return embed_as(t, false); }
  core::Result<Vector> embed_as(std::string_view, bool) override {
    if (next.empty()) return std::unexpected(core::KelnoError::storage("no vector queued"));
    Vector v = std::move(next.front());
    next.pop_front();
    return v;
  }
  core::Result<std::vector<Vector>> embed_batch(std::span<const std::string> texts, bool q) override {
    std::vector<Vector> out;
    for (const std::string& t : texts) {
      KELNO_TRY(Vector v, embed_as(t, q));
      out.push_back(std::move(v));
    }
    return out;
  }
  std::deque<Vector> next;
};

TEST(VectorMatrix, StaysExactAcrossWrites) {
  VectorFixture f;
  const core::Hash a = f.put("a", "is", "team", {1, 0});
  const core::Hash b = f.put("b", "is", "team", {0.9F, 0.1F});
  f.put("c", "is", "team", {0, 1});
  const Query east{"team", {}, {}, {1, 0}, 10};
  expect_same(f.m.store(), east);
  const VectorCache& cache = *f.m.store().vector_cache();
  ASSERT_EQ(cache.reads, 1U);

  // A grain whose vector comes with its add is appended to the matrix held.
  auto embed = std::make_shared<QueuedEmbed>();
  set_embedder(f.m.store(), embed);
  embed->next.push_back({1, 0.01F});
  ASSERT_TRUE(add(f.m.store(), testing::fact("d", "is", "east").namespace_("team")).has_value());
  expect_same(f.m.store(), east);
  EXPECT_EQ(cache.reads, 1U) << "caught up, not read again";
  EXPECT_EQ(cache.matrix->rows(), 4U);

  // A supersession takes the old version out of every answer; the new
  // version's vector is appended.
  embed->next.push_back({0.5F, 0.5F});
  core::Fact newer = testing::fact("a", "is", "moved").namespace_("team");
  auto sup = supersede(f.m.store(), a, newer);
  ASSERT_TRUE(sup.has_value()) << sup.error().to_string();
  expect_same(f.m.store(), east);
  EXPECT_EQ(cache.reads, 1U) << "caught up, not read again";
  EXPECT_EQ(cache.matrix->rows(), 5U);
  auto hits = nearest_scoped(f.m.store(), "team", std::nullopt, std::nullopt, "[1,0]", 10);
  for (const VectorHit& h : *hits) EXPECT_NE(h.hash, a);

  // A grain added without a vector, its vector written afterwards: the
  // write cannot be caught up, so the matrix goes and is read again.
  f.m.store().embedder().reset();
  f.put("e", "is", "team", {0.2F, 1});
  expect_same(f.m.store(), east);
  EXPECT_EQ(cache.reads, 2U);

  // A forget removes the row.
  ASSERT_TRUE(forget(f.m.store(), b).has_value());
  expect_same(f.m.store(), east);

  // Vectors written in place move no counter; the write drops the matrix.
  const EmbeddingItem moved{*sup, {1, 0}};
  ASSERT_TRUE(set_grain_embeddings(f.m.store(), std::span<const EmbeddingItem>(&moved, 1)).has_value());
  expect_same(f.m.store(), east);
  EXPECT_EQ(nearest_scoped(f.m.store(), "team", std::nullopt, std::nullopt, "[1,0]", 1)->front().hash, *sup);

  // Another connection's commit: only the engine knows of it.
  auto other = EmbeddedDb::open(f.m.path(), std::nullopt);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  const std::int64_t next_to_last = f.m.scalar("SELECT MAX(seq) FROM embeddings WHERE seq < (SELECT MAX(seq) FROM embeddings)");
  ASSERT_TRUE((*other)->execute("UPDATE embeddings SET vec = vector32('[5, 0]') WHERE seq = ?1", {pi(next_to_last)}).has_value());
  expect_same(f.m.store(), east);

  // A row the statements treat specially (no vector): the statement answers.
  ASSERT_TRUE((*other)->execute("UPDATE embeddings SET vec = NULL WHERE seq = ?1", {pi(next_to_last)}).has_value());
  expect_same(f.m.store(), east, false);
}

TEST(VectorMatrix, SplitScansAndKernelsAgreeWithTheSqlFunction) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  const std::size_t dim = 384;
  const std::size_t rows = VectorMatrix::kParallelFloats / dim + 100;
  VectorMatrix matrix(dim);
  std::vector<float> v(dim);
  for (std::size_t r = 0; r < rows; ++r) {
    for (float& x : v) x = normal(rng);
    if (r % 1000 == 7) std::fill(v.begin(), v.end(), 0.0F);
    VectorMatrix::HashBytes h{};
    std::memcpy(h.data(), &r, sizeof r);
    matrix.append(static_cast<std::int64_t>(r + 1), v, h, 1, std::nullopt, std::nullopt, r % 5 != 0);
  }
  ScanPool pool(3);
  const std::vector<std::int64_t> ns = {1};
  for (int i = 0; i < 5; ++i) {
    for (float& x : v) x = normal(rng);
    const MatrixFilter filter{ns, std::nullopt, std::nullopt, i % 2 == 0};
    const auto one = matrix.nearest(v, filter, 50, nullptr);
    const auto split = matrix.nearest(v, filter, 50, &pool);
    // The exact scan split over the pool, with work beside it.
    const std::function<void()> nothing = [] {};
    const auto exact_one = matrix.nearest_exact(v, filter, 50, nullptr);
    const auto exact_split = matrix.nearest_exact(v, filter, 50, &pool, &nothing);
    ASSERT_EQ(exact_split.size(), exact_one.size());
    for (std::size_t j = 0; j < exact_one.size(); ++j) {
      EXPECT_EQ(exact_one[j].row, exact_split[j].row);
      EXPECT_EQ(exact_one[j].distance, exact_split[j].distance);
    }
    ASSERT_EQ(one.size(), 50U);
    ASSERT_EQ(split.size(), one.size());
    for (std::size_t j = 0; j < one.size(); ++j) {
      EXPECT_EQ(one[j].row, split[j].row);
      EXPECT_EQ(one[j].distance, split[j].distance);
    }
  }
  // The kernel is the SQL function's arithmetic, whichever code path runs.
  for (std::size_t n : {1U, 15U, 16U, 17U, 384U, 1000U}) {
    std::vector<float> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = normal(rng);
      b[i] = normal(rng);
    }
    const double sql = cosine_distance(reinterpret_cast<const std::uint8_t*>(a.data()),
                                       reinterpret_cast<const std::uint8_t*>(b.data()), n);
    const double mine = cosine_from_parts(lane_dot(a.data(), b.data(), n), lane_norm2(a.data(), n),
                                          lane_norm2(b.data(), n));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(sql), std::bit_cast<std::uint64_t>(mine)) << n;
    const float* rows[4] = {a.data(), b.data(), a.data(), b.data()};
    double four[4];
    lane_dot4(rows, b.data(), n, four);
    EXPECT_EQ(four[0], lane_dot(a.data(), b.data(), n)) << n;
    EXPECT_EQ(four[1], lane_norm2(b.data(), n)) << n;
  }
}

// The coarse first pass changes no answer: against every passing row's exact
// distance, on rows crowded near the query, exact ties (copies and copies
// scaled by a power of two, ordered by seq), rows one unit of the last
// place apart, and rows the codes cannot bound (zero, not a number,
// infinite, too short), on one thread and split.
TEST(VectorMatrix, CoarsePassKeepsTheExactAnswer) {
  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  const std::size_t dim = 384;
  std::vector<float> base(dim);
  for (float& x : base) x = normal(rng);
  VectorMatrix matrix(dim);
  std::int64_t seq = 0;
  auto append = [&](const std::vector<float>& v, std::int64_t ns, bool current) {
    VectorMatrix::HashBytes h{};
    ++seq;
    std::memcpy(h.data(), &seq, sizeof seq);
    matrix.append(seq, v, h, ns, std::nullopt, std::nullopt, current);
  };
  const std::size_t rows = VectorMatrix::kParallelFloats / dim + 500;
  for (std::size_t r = 0; r < rows; ++r) {
    // Most rows unrelated (their top is spread out, as a real top is), some
    // crowded around one direction.
    std::vector<float> v(dim);
    const float spread = r % 4 != 0 ? 0.0F : (r % 8 == 0 ? 0.01F : 1e-5F);
    for (std::size_t i = 0; i < dim; ++i) v[i] = spread == 0 ? normal(rng) : base[i] + spread * normal(rng);
    switch (r % 97) {
      case 5: v = base; break;
      case 6: for (float& x : v = base) x *= 2; break;
      case 7: v = base; v[3] = std::nextafter(v[3], 100.0F); break;
      case 8: std::fill(v.begin(), v.end(), 0.0F); break;
      case 9: v[1] = std::numeric_limits<float>::quiet_NaN(); break;
      case 10: v[2] = std::numeric_limits<float>::infinity(); break;
      case 11: for (float& x : v) x *= 1e-20F; break;
      default: break;
    }
    append(v, 1 + static_cast<std::int64_t>(r % 4 == 3), r % 11 != 0);
  }
  ScanPool pool(3);
  const std::vector<std::int64_t> one = {1};
  const std::vector<std::int64_t> both = {1, 2};
  std::vector<std::vector<float>> queries = {base};
  for (float spread : {1e-6F, 1e-3F, 0.3F, 3.0F, 1000.0F, 1000.0F}) {
    std::vector<float> q(dim);
    for (std::size_t i = 0; i < dim; ++i) q[i] = base[i] + spread * normal(rng);
    queries.push_back(q);
  }
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    for (std::size_t k : {1U, 10U, 50U, 400U}) {
      for (bool all : {false, true}) {
        const MatrixFilter filter{qi % 2 == 0 ? one : both, std::nullopt, std::nullopt, all};
        const auto exact = matrix.nearest_exact(queries[qi], filter, k, nullptr);
        for (ScanPool* p : {static_cast<ScanPool*>(nullptr), &pool}) {
          // Work beside the scan changes nothing in it, and runs once.
          int beside_runs = 0;
          const std::function<void()> beside = [&] { ++beside_runs; };
          const auto coded = matrix.nearest(queries[qi], filter, k, p, k % 20 == 10 ? &beside : nullptr);
          EXPECT_EQ(beside_runs, k % 20 == 10 ? 1 : 0);
          ASSERT_EQ(coded.size(), exact.size()) << qi << " k=" << k;
          for (std::size_t j = 0; j < exact.size(); ++j) {
            EXPECT_EQ(coded[j].row, exact[j].row) << qi << " k=" << k << " at " << j;
            EXPECT_EQ(coded[j].distance, exact[j].distance) << qi << " k=" << k << " at " << j;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelno::store
