/*
 * Checks how a sampled ASSEMBLE run is turned into a digest record and offered to a facade. A
 * statement is parsed from text, passed to the recorder with candidate hashes, included hashes, a
 * result and a sampling rate, and the facade double stores what it receives. Expected digests are
 * rebuilt with the same SHA-256 hex helper, so the tests pin which text is hashed as well as the
 * values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cal/assemble/manifest.hpp"
#include "cal/ast/ast_json.hpp"
#include "cal/parser/parser.hpp"
#include "core/crypto/sha256.hpp"
#include "core/hash.hpp"
#include "exec_test_facade.hpp"

namespace kelno::cal {
namespace {

std::string sha(std::string_view text) { return core::Hash(core::sha256(text)).to_hex(); }

AssembleStmt assemble_of(std::string_view text) {
  auto q = parse_with_params(text);
  EXPECT_TRUE(q) << q.error().to_string();
  return std::get<AssembleStmt>(q->statement.node);
}

class ManifestFacade : public testing::TestFacade {
 public:
  // Mutable because the overridden hook is const, yet the double has to remember every manifest it
  // is handed.
  mutable std::vector<AssemblyManifest> manifests;
  void note_assembly_manifest(const AssemblyManifest& m) const override { manifests.push_back(m); }
};

TEST(ManifestSampling, GoldenRatioSequence) {
  const std::vector<bool> expected = {true, true, false, true, false, true};
  // At rate 0.5 the decision depends on the counter n alone: of 0 to 5, the hits are 0, 1, 3 and
  // 5. Rates outside 0 to 1 act like the nearer end, and NaN counts as no sampling.
  for (std::uint64_t n = 0; n < expected.size(); ++n) EXPECT_EQ(manifest_sample_hit(0.5, n), expected[n]) << n;
  EXPECT_FALSE(manifest_sample_hit(0.0, 0));
  EXPECT_TRUE(sample_assembly_manifest(1.0));
  EXPECT_TRUE(sample_assembly_manifest(7.0));
  EXPECT_FALSE(sample_assembly_manifest(0.0));
  EXPECT_FALSE(sample_assembly_manifest(-1.0));
  EXPECT_FALSE(sample_assembly_manifest(std::numeric_limits<double>::quiet_NaN()));
}

TEST(ManifestDigest, DroppedHashes) {
  using V = std::vector<std::string>;
  // Dropped means candidates minus included, by membership: one "b" in the included list removes
  // both candidates "b". Order is kept, and repeated dropped hashes stay repeated.
  EXPECT_EQ(manifest_dropped_hashes(V{"a", "b", "c", "b"}, V{"b"}), (V{"a", "c"}));
  EXPECT_EQ(manifest_dropped_hashes(V{"a", "b"}, V{}), (V{"a", "b"}));
  EXPECT_EQ(manifest_dropped_hashes(V{"a", "a"}, V{"b"}), (V{"a", "a"}));
}

TEST(ManifestDigest, RenderedTextByResultKind) {
  payload::Formatted formatted;
  formatted.text = "hello";
  EXPECT_EQ(manifest_rendered_text(formatted), "hello");

  payload::MultiFormatted multi;
  // "text" is set before "csv", but the digested text lists keys in sorted order, so insertion
  // order cannot change the hash.
  multi.formats["text"] = "t";
  multi.formats["csv"] = "c\"";
  EXPECT_EQ(manifest_rendered_text(multi), R"({"csv":"c\"","text":"t"})");
  EXPECT_EQ(manifest_rendered_text(payload::MultiFormatted{}), "{}");

  CalResultPayload grains = payload::Grains{{}, 0};
  EXPECT_EQ(manifest_rendered_text(grains), shaping::to_compact_text(grains));
}

TEST(ManifestDigest, FieldsHandedToTheFacade) {
  ManifestFacade facade;
  const auto stmt = assemble_of("ASSEMBLE brief FROM RECALL facts BUDGET 3 GRAINS");
  payload::Formatted result;
  result.text = "rendered";
  // Candidates come first, then included hashes; the dropped list {"a", "c"} is derived from the
  // two.
  record_assembly_manifest(stmt, facade, {"a", "b", "c"}, {"b"}, result, 1.0,
                           core::Json{{"limit", 3}, {"unit", "grains"}, {"used", 1}}, core::Json::array());
  ASSERT_EQ(facade.manifests.size(), 1u);
  const auto& m = facade.manifests[0];
  std::string statement;
  append_assemble_json(statement, stmt);
  EXPECT_EQ(m.query_sha256, sha(statement));
  EXPECT_EQ(m.query_sha256.size(), 64u);
  EXPECT_EQ(m.rendered_sha256, sha("rendered"));
  EXPECT_EQ(m.included_hashes, (std::vector<std::string>{"b"}));
  EXPECT_EQ(m.dropped_hashes, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(m.budget["unit"], "grains");
  EXPECT_TRUE(m.sources.is_array());

  // A rate of 0 offers nothing.
  record_assembly_manifest(stmt, facade, {}, {}, result, 0.0, nullptr, nullptr);
  EXPECT_EQ(facade.manifests.size(), 1u);
}

TEST(ManifestDigest, QueryLevelOptionsDoNotChangeTheQueryDigest) {
  auto a = parse_with_params("ASSEMBLE brief FROM RECALL facts WITH diversity");
  auto b = parse_with_params("ASSEMBLE brief FROM RECALL facts WITH min_score(0.5)");
  ASSERT_TRUE(a && b);
  ManifestFacade facade;
  CalResultPayload result = payload::Grains{{}, 0};
  // Both queries run at rate 1.0 so that two manifests exist to compare.
  for (const auto* q : {&*a, &*b}) {
    record_assembly_manifest(std::get<AssembleStmt>(q->statement.node), facade, {}, {}, result, 1.0, nullptr,
                             nullptr);
  }
  ASSERT_EQ(facade.manifests.size(), 2u);
  EXPECT_EQ(facade.manifests[0].query_sha256, facade.manifests[1].query_sha256)
      << "the statement's own text is digested, not the query's WITH list";
}

}  // namespace
}  // namespace kelno::cal
