// The reranker is outside the store: the candidate texts it is given are
// what a read would return, so under an anonymization policy they carry
// placeholders, never the stored identities.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "store/recall/backend_install.hpp"
#include "store/recall/hybrid.hpp"
#include "store/recall/rerank_backend.hpp"
#include "store/write/add_batch.hpp"
#include "write_fixture.hpp"

namespace kelno::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands in for a real reranker and keeps what it was given. It answers with one equal score per
// candidate, so the answer has the length the ranking expects.
class RecordingRerank final : public RerankBackend {
 public:
  core::Result<std::vector<float>> rerank(std::string_view, std::span<const std::string> candidates) override {
    // The span only views the caller's strings, so they are copied to be readable after the
    // recall; each call replaces the previous list.
    seen.assign(candidates.begin(), candidates.end());
    return std::vector<float>(candidates.size(), 1.0F);
  }
  std::string model() const override { return "recording"; }
  std::vector<std::string> seen;
};

TEST(RerankEgress, CandidateTextsLeaveThroughTheEgressTransform) {
  for (const bool policy : {false, true}) {
    // Each pass gets a new memory with the key set, so the declared policy is the only difference.
    // The pass without one proves that the identities do reach the reranker when nothing replaces
    // them.
    testing::TempMemory m(testing::with_anon_key());
    if (policy) testing::declare(m.store(), "team", R"({"mode":"egress"})");
    ASSERT_TRUE(add(m.store(), testing::fact("alice", "emails", "alice@example.com").namespace_("team")).has_value());
    auto recorder = std::make_shared<RecordingRerank>();
    set_reranker(m.store(), recorder);
    HybridOptions options;
    options.rerank = true;
    auto hits = recall_hybrid_scored(m.store(), "team", std::nullopt, std::nullopt, std::string("emails"), 5,
                                     std::nullopt, options);
    ASSERT_TRUE(hits.has_value()) << hits.error().to_string();
    ASSERT_EQ(recorder->seen.size(), 1U);
    if (policy) {
      // The name is also part of the address, so this one check covers both the subject and the
      // email.
      EXPECT_THAT(recorder->seen[0], Not(HasSubstr("alice")));
      EXPECT_THAT(recorder->seen[0], HasSubstr("[EMAIL_1]"));
    } else {
      EXPECT_EQ(recorder->seen[0], "alice emails alice@example.com");
    }
  }
}

}  // namespace
}  // namespace kelno::store
