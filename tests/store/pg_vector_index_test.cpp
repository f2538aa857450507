// The approximate index on a PostgreSQL memory: the module's ranked vector
// statements are planned on it, and a read scoped to one namespace answers
// its k rows, nearest first, however many vectors other namespaces hold
// around the query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pg_test_server.hpp"
#include "store/kelno.hpp"
#include "store/open.hpp"
#include "store/vector/grain_embeddings.hpp"
#include "store/vector/nearest.hpp"
#include "store/vector/vector_leg.hpp"
#include "store/vector_sql.hpp"
#include "store/write/add_batch.hpp"
#include "store/write/insert_prepped.hpp"
#include "write_fixture.hpp"

namespace kelno::store::pg {
namespace {

// Clinic rows outnumber ops rows 4000 to 300, so ops is about 7% of the table. A search that took
// the nearest rows first and dropped other namespaces afterwards would find few or no ops rows
// near the clinic crowd.
constexpr std::size_t kDim = 8;
constexpr int kClinic = 4000;
constexpr int kOps = 300;

// run_outside reports only success or failure, so the query turns a missing extension into an
// error: a count of 0 divides by zero and fails, a count of 1 gives 1/1. A failed connection also
// reads as no pgvector, and the tests are skipped.
bool server_has_pgvector() {
  return testing::run_outside(
      "SELECT 1 / (SELECT count(*)::int FROM pg_available_extensions WHERE name = 'vector')");
}

// Clinic vectors crowd around one direction; ops vectors spread over all.
Vector clinic_vector(int i) {
  Vector v(kDim, 0.0F);
  v[0] = 10.0F;
  // One small second component keeps the vectors close but not all equal: i = 5 sets v[6] to
  // 0.006. The pair of remainders repeats every 7 * 97 = 679 values of i, so the 4000 rows include
  // exact duplicates.
  v[1 + i % (kDim - 1)] = 0.001F * static_cast<float>(1 + i % 97);
  return v;
}
// Depends on i alone, so a test can rebuild a stored vector, as it does with ops_vector(9).
Vector ops_vector(int i) {
  Vector v(kDim);
  for (std::size_t d = 0; d < kDim; ++d) v[d] = std::sin(static_cast<float>(i * 7 + d * 13)) + 0.01F;
  return v;
}

class PgVectorIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    KELNO_REQUIRE_PG_SERVER();
    if (!server_has_pgvector()) GTEST_SKIP() << "the server has no pgvector";
    schema_ = testing::fresh_schema("ann");
    auto m = open_postgres_internal(testing::server_url(), schema_, std::nullopt, TelemetryMode::Off);
    ASSERT_TRUE(m) << m.error().to_string();
    store_ = std::move(*m);
    std::vector<core::Fact> facts;
    std::vector<Vector> vectors;
    for (int i = 0; i < kClinic; ++i) {
      facts.push_back(store::testing::fact("patient" + std::to_string(i), "note", "clinic " + std::to_string(i)));
      facts.back().common().namespace_ = "clinic";
      vectors.push_back(clinic_vector(i));
    }
    for (int i = 0; i < kOps; ++i) {
      facts.push_back(store::testing::fact("host" + std::to_string(i), "note", "ops " + std::to_string(i)));
      facts.back().common().namespace_ = "ops";
      vectors.push_back(ops_vector(i));
    }
    // The batch points into facts, so it is built only once facts has stopped growing; a later
    // push_back could move the elements.
    std::vector<const core::AddableDyn*> batch;
    for (const auto& f : facts) batch.push_back(&f);
    auto hashes = add_batch_inner(*store_, batch);
    ASSERT_TRUE(hashes) << hashes.error().to_string();
    std::vector<EmbeddingItem> items;
    // Vectors are matched to grains by position, which relies on the hashes coming back in batch
    // order.
    for (std::size_t i = 0; i < hashes->size(); ++i) items.push_back({(*hashes)[i], vectors[i]});
    auto written = set_grain_embeddings(*store_, items);
    ASSERT_TRUE(written) << written.error().to_string();
    // Fresh statistics let the planner weigh the real table sizes when the tests ask for plans. It
    // runs on another connection, so it sees only committed rows.
    ASSERT_TRUE(testing::run_outside("ANALYZE " + schema_ + ".embeddings, " + schema_ + ".grains"));
    ASSERT_TRUE(store_->db().ensure_ann_index(16, 64, 40));
    // Ops facts were appended after the clinic ones, so their hashes start at index 4000.
    for (int i = 0; i < kOps; ++i) ops_hashes_.push_back((*hashes)[static_cast<std::size_t>(kClinic + i)]);
  }
  // Also runs after a skipped or failed SetUp, when the store may be null and the schema name
  // empty. The handle is released before another connection drops the schema under it.
  void TearDown() override {
    store_.reset();
    if (!schema_.empty()) testing::run_outside("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }
  std::vector<std::int64_t> ops_ids() { return {store_->term_lookup("ops")->value()}; }

  std::string plan(const RankedQuery& query) {
    // The statement takes one more parameter than the query carries, so the 10 is bound last.
    // Plain EXPLAIN plans the statement without running it.
    Params params = query.params;
    params.emplace_back(std::int64_t{10});
    auto rows = store_->db().query("EXPLAIN " + ranked_sql(query, true), std::move(params));
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::string text;
    // A failed query has already been recorded above; the empty fallback yields an empty plan, so
    // the callers' index checks fail too.
    for (const Row& row : rows.value_or(std::vector<Row>{})) text += std::string(row.text(0).value_or("")) + "\n";
    return text;
  }

  std::string schema_;
  std::unique_ptr<Kelno> store_;
  std::vector<core::Hash> ops_hashes_;
};

TEST_F(PgVectorIndex, TheRankedStatementsArePlannedOnTheIndex) {
  const std::string query = vec_to_json(ops_vector(1));
  const std::string nearest = plan(nearest_query(*store_, ops_ids(), std::nullopt, std::nullopt, query));
  EXPECT_NE(nearest.find("idx_embeddings_hnsw"), std::string::npos) << nearest;
  for (bool superseded : {false, true}) {
    const std::string leg = plan(vector_leg_query(*store_, ops_ids(), query, superseded));
    EXPECT_NE(leg.find("idx_embeddings_hnsw"), std::string::npos) << leg;
  }
}

// Near a stored clinic vector, near the clinic crowd and near a direction
// nothing holds, the ops reader gets its k rows, all of ops, nearest first.
TEST_F(PgVectorIndex, AScopedReadAnswersItsKRowsWhateverOtherNamespacesHold) {
  Vector empty_direction(kDim, 0.0F);
  // Clinic vectors are never negative on this axis, so none of them points this way.
  empty_direction[kDim - 1] = -1.0F;
  const std::vector<std::pair<std::string, Vector>> queries = {
      {"a stored clinic vector", clinic_vector(5)},
      {"the clinic crowd", Vector{10, 0, 0, 0, 0, 0, 0, 0}},
      {"nothing stored", empty_direction},
      {"an ops vector", ops_vector(9)}};
  for (const auto& [what, vector] : queries) {
    for (std::uint64_t k : {1U, 10U, 40U}) {
      auto hits = nearest_vector(*store_, "ops", std::nullopt, std::nullopt, vector, k);
      ASSERT_TRUE(hits) << hits.error().to_string();
      // Each k is below the 300 ops rows, so a short answer means the scope lost rows.
      EXPECT_EQ(hits->size(), k) << what;
      for (const VectorHit& hit : *hits) {
        EXPECT_NE(std::ranges::find(ops_hashes_, hit.hash), ops_hashes_.end()) << what << ": not an ops row";
      }
      // Equal similarities pass, since only a rise from one hit to the next breaks the order.
      EXPECT_TRUE(std::ranges::is_sorted(*hits, std::ranges::greater{}, &VectorHit::similarity)) << what;
      const auto seqs = vector_leg_seqs(*store_, ops_ids(), vector, k, false);
      EXPECT_EQ(seqs.size(), k) << what;
    }
  }
  // A scope holding fewer than k rows answers all of them.
  auto all = nearest_vector(*store_, "ops", std::nullopt, std::nullopt, clinic_vector(0), kOps + 50);
  ASSERT_TRUE(all);
  // Asked for 350, the read returns the 300 ops rows and does not fill up with clinic ones.
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kOps));
}

}  // namespace
}  // namespace kelno::store::pg
