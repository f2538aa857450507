// Corpus export manifests read back: ordering, the marker, the time
// fallback and the two lookups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/authz/subject_fingerprint.hpp"
#include "core/grain/observation.hpp"
#include "store/governance/corpus_exports.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using testing::TempMemory;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Four grains end up in the store's listing, from three recorded exports and one hand-built
// observation. The export times 3000, 3000, 2000 and 1000 fix their places, so each index checked
// below stands for a known grain.
TEST(CorpusExports, ListedNewestFirstAndLookedUpBySubjectAndSource) {
  TempMemory m;
  const std::string fp = core::subject_fingerprint("pat");
  // The source hashes go in as bb, aa and are expected back as aa, bb, so the listing must sort
  // them rather than keep the order given.
  auto a = record_corpus_export(m.store(), "q", "d1", std::nullopt, 2000, {fp}, {"bb", "aa"});
  auto b = record_corpus_export(m.store(), "q", "d2", std::string("team"), 3000, {}, {"cc"});
  // Shares the time 3000 with the export before it, which forces a tie that time alone cannot
  // order.
  auto c = record_corpus_export(m.store(), "q2", "d3", std::nullopt, 3000, {}, {});
  ASSERT_TRUE(a && b && c);
  // A corpus-indexed grain whose marker is false is no manifest.
  core::Observation fake("kelno:corpus", "corpus_export");
  fake.common().context = nlohmann::json{{"corpus_export", false}};
  ASSERT_TRUE(add(m.store(), fake).has_value());
  // A fractional export time falls back to created_at.
  core::Observation odd("kelno:corpus", "corpus_export");
  odd.common().created_at = 1000;
  odd.common().context = nlohmann::json{{"corpus_export", true}, {"exported_at_ms", 1.5}};
  ASSERT_TRUE(add(m.store(), odd).has_value());

  auto all = corpus_exports(m.store());
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4U);
  const std::string bh = b->to_hex(), ch = c->to_hex();
  // Equal times are ordered by ascending hex hash. Which of the two hashes is smaller isn't known
  // in advance, so the expected order is worked out here.
  const std::string first = std::min(bh, ch), second = std::max(bh, ch);
  EXPECT_EQ((*all)[0].manifest_hash, first);
  EXPECT_EQ((*all)[1].manifest_hash, second);
  EXPECT_EQ((*all)[2].manifest_hash, a->to_hex());
  EXPECT_THAT((*all)[2].source_hashes, ElementsAre("aa", "bb"));
  EXPECT_EQ((*all)[2].recipient, std::nullopt);
  EXPECT_EQ((*all)[3].exported_at_ms, 1000);

  auto pat = corpus_exports_touching_subject(m.store(), "pat");
  ASSERT_TRUE(pat.has_value());
  ASSERT_EQ(pat->size(), 1U);
  EXPECT_EQ(pat->front().manifest_hash, a->to_hex());
  // This name begins with "pat", so a lookup that matched by prefix would wrongly find the first
  // export.
  EXPECT_THAT(*corpus_exports_touching_subject(m.store(), "patricia"), IsEmpty());

  // Matching is exact on case: "AA" does not find the first export's "aa", and only "cc" hits.
  const std::vector<std::string> wanted = {"AA", "cc"};
  const auto touching = exports_touching_hashes(*all, wanted);
  ASSERT_EQ(touching.size(), 1U);
  EXPECT_EQ(touching.front().manifest_hash, b->to_hex());
  EXPECT_THAT(exports_touching_hashes(*all, std::vector<std::string>{}), IsEmpty());
}

}  // namespace
}  // namespace kelno::store
