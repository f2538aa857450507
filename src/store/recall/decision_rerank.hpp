#pragma once
// The reranker that asks the host's decision chain how relevant each recall
// candidate is to the query: one score question per candidate on a
// four-level scale, at most 64 candidates (and about 112,000 bytes of text)
// per decision call. Answers are kept in a bounded in-memory cache keyed by
// the question wording, the query and the candidate text, so the same pair
// is never asked twice while the cache holds it. Any failure of the chain,
// or any answer of the wrong shape, fails the whole rerank (hybrid recall
// then keeps its fused order).
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/decide/decision_backend.hpp"
#include "store/recall/rerank_backend.hpp"

namespace kelno::store {

class DecisionRerank final : public RerankBackend {
 public:
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kBatchBytes = 112000;
  static constexpr std::size_t kMinCandidateBytes = 256;
  static constexpr std::size_t kCacheCapacity = 4096;

  // Takes the chain's description once, as the model label.
  explicit DecisionRerank(std::shared_ptr<const core::decide::DecisionBackend> chain);

  core::Result<std::vector<float>> rerank(std::string_view query, std::span<const std::string> candidates) override;
  std::string model() const override { return model_; }

  // Entries currently cached (for tests and diagnostics).
  std::size_t cached() const;

 private:
  using Key = std::array<std::uint8_t, 96>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    float score;
    std::uint64_t last_use;
  };

  // With the lock held and the cache full: drops all but the most recently
  // used tenth-less-of-capacity entries.
  void evict_locked();
  core::KelnoError failure(const std::string& detail) const;

  std::string model_;
  std::vector<std::string> levels_;
  std::shared_ptr<const core::decide::DecisionBackend> chain_;
  std::array<std::uint8_t, 32> fingerprint_{};

  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> cache_;
  std::uint64_t clock_ = 0;
};

}  // namespace kelno::store
