/*
 * Scores candidates by asking a decision chain and remembers the answers in memory. A rerank
 * builds one key per candidate, looks the keys up, groups the misses into batches, asks the chain
 * once per batch and assembles the scores in input order. The mutex guards the cache and the clock
 * but is not held during a chain call, so a slow decision does not block other users of the cache.
 * Batches already answered stay cached when a later one fails.
 */
#include "store/recall/decision_rerank.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/crypto/sha256.hpp"
#include "store/db.hpp"

namespace kelno::store {
namespace {

// Hashed into the cache keys with the level names. The wording in question_text is not hashed
// itself; this name stands for it.
constexpr std::string_view kWordingVersion = "kelno.decision-rerank.v1";
// Bytes of framing counted per batch and per candidate in the text budget.
constexpr std::size_t kBatchOverhead = 48;
constexpr std::size_t kCandidateOverhead = 24;

// With a cap of 4, the five bytes of "abcé" are cut to "abc", because byte 4 is the second half of
// the last letter.
std::string_view cut_to(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  // Never inside a UTF-8 sequence: back up over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The index counts within one batch and matches the "i" member and the "c" id built in rerank.
std::string question_text(std::size_t j) {
  return "How relevant is candidates[" + std::to_string(j) + "] to `query` for answering it?";
}

}  // namespace

std::size_t DecisionRerank::KeyHash::operator()(const Key& key) const noexcept {
  // The key is made of digests: any eight bytes of the candidate's part are
  // already uniform.
  std::size_t h = 0;
  std::memcpy(&h, key.data() + 64, sizeof h);
  std::size_t q = 0;
  std::memcpy(&q, key.data() + 32, sizeof q);
  // The multiplication keeps a candidate identical to the query from cancelling to zero under the
  // XOR. The fingerprint part is left out because it is the same for each key of this object.
  return h ^ (q * 0x9e3779b97f4a7c15ULL);
}

// The chain must not be null. Members initialize in declaration order, so model_ reads the
// description before chain_ takes the pointer.
DecisionRerank::DecisionRerank(std::shared_ptr<const core::decide::DecisionBackend> chain)
    : model_(chain->describe()),
      levels_{"off-topic", "tangential", "relevant", "directly answers"},
      chain_(std::move(chain)) {
  core::Sha256 h;
  h.update(kWordingVersion);
  for (const std::string& level : levels_) {
    // The separator keeps neighbouring names apart, so that "ab", "c" and "a", "bc" hash
    // differently.
    h.update("\x1F");
    h.update(level);
  }
  fingerprint_ = h.finish();
}

std::size_t DecisionRerank::cached() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

core::KelnoError DecisionRerank::failure(const std::string& detail) const {
  return db_err("decision rerank via " + model_ + ": " + detail);
}

void DecisionRerank::evict_locked() {
  std::vector<std::uint64_t> stamps;
  stamps.reserve(cache_.size());
  for (const auto& [key, entry] : cache_) stamps.push_back(entry.last_use);
  std::sort(stamps.begin(), stamps.end());
  const std::size_t keep = kCacheCapacity * 9 / 10;
  if (stamps.size() <= keep) return;
  // The clock rises before each stamp, so stamps are unique. With 4096 entries keep is 3686, the
  // threshold is the stamp at index 409, and the 410 oldest entries go. Freeing a tenth at once
  // spares a sort on each later insert.
  const std::uint64_t threshold = stamps[stamps.size() - keep - 1];
  std::erase_if(cache_, [&](const auto& item) { return item.second.last_use <= threshold; });
}

core::Result<std::vector<float>> DecisionRerank::rerank(std::string_view query, std::span<const std::string> candidates) {
  const std::size_t n = candidates.size();
  std::vector<std::optional<float>> results(n);
  if (n == 0) return std::vector<float>{};

  const auto query_hash = core::sha256(query);
  std::vector<Key> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto text_hash = core::sha256(candidates[i]);
    std::memcpy(keys[i].data(), fingerprint_.data(), 32);
    std::memcpy(keys[i].data() + 32, query_hash.data(), 32);
    std::memcpy(keys[i].data() + 64, text_hash.data(), 32);
  }

  // Candidates to ask (first position of each uncached key) and, for the
  // rest, the position whose answer they share.
  std::vector<std::size_t> to_ask;
  // For uncached texts a, b, a, to_ask becomes 0, 1 and position 2 waits for 0, so the repeated
  // text is asked once.
  std::vector<std::optional<std::size_t>> waits_for(n);
  {
    std::lock_guard lock(mu_);
    std::unordered_map<Key, std::size_t, KeyHash> first;
    for (std::size_t i = 0; i < n; ++i) {
      ++clock_;
      if (auto it = cache_.find(keys[i]); it != cache_.end()) {
        it->second.last_use = clock_;
        results[i] = it->second.score;
      } else if (auto f = first.find(keys[i]); f != first.end()) {
        waits_for[i] = f->second;
      } else {
        first.emplace(keys[i], i);
        to_ask.push_back(i);
      }
    }
  }

  const std::size_t reserved = std::min(query.size() + kBatchOverhead, kBatchBytes);
  // A 1,000-byte query reserves 1,048 bytes and leaves 110,952 per candidate. A query that fills
  // the budget still leaves each candidate 256 bytes.
  const std::size_t cap = std::max(kBatchBytes - reserved, kMinCandidateBytes);
  std::vector<std::vector<std::size_t>> batches;
  std::size_t running = 0;
  for (std::size_t i : to_ask) {
    const std::size_t t = cut_to(candidates[i], cap).size();
    // The first candidate of a batch is taken whatever its size, so a long query cannot produce
    // empty batches.
    if (batches.empty() ||
        (!batches.back().empty() &&
         (batches.back().size() >= kMaxBatch || running + t + kCandidateOverhead > kBatchBytes))) {
      batches.emplace_back();
      running = query.size() + kBatchOverhead;
    }
    batches.back().push_back(i);
    running += t + kCandidateOverhead;
  }

  for (const std::vector<std::size_t>& batch : batches) {
    core::decide::DecideRequest request;
    nlohmann::json members = nlohmann::json::array();
    for (std::size_t j = 0; j < batch.size(); ++j) {
      members.push_back({{"i", j}, {"text", std::string(cut_to(candidates[batch[j]], cap))}});
      request.questions.emplace("c" + std::to_string(j), core::decide::ScoreQuestion{question_text(j), levels_});
    }
    request.state = {{"candidates", std::move(members)}, {"query", std::string(query)}};
    auto decision = chain_->decide(request);
    if (!decision) return std::unexpected(failure(decision.error().to_string()));

    std::vector<float> scores(batch.size());
    const float top = static_cast<float>(levels_.size() - 1);
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const std::string id = "c" + std::to_string(j);
      auto it = decision->answers.find(id);
      const auto* score = it == decision->answers.end() ? nullptr : std::get_if<core::decide::ScoreAnswer>(&it->second);
      // The finite check must come before the clamp, which would let NaN through.
      if (score == nullptr || !std::isfinite(score->score)) {
        const std::string found = it == decision->answers.end() ? "no answer" : core::decide::describe_answer(it->second);
        return std::unexpected(failure(id + ": expected a score answer, got " + found));
      }
      // Four levels make top 3, so an answer of 2 becomes about 0.67.
      scores[j] = std::clamp(score->score / top, 0.0F, 1.0F);
    }

    std::lock_guard lock(mu_);
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const std::size_t i = batch[j];
      ++clock_;
      // Another thread may have stored the same key while the lock was free during the decision.
      if (auto it = cache_.find(keys[i]); it != cache_.end()) {
        it->second = {scores[j], clock_};
      } else {
        if (cache_.size() >= kCacheCapacity) evict_locked();
        cache_.emplace(keys[i], Entry{scores[j], clock_});
      }
      results[i] = scores[j];
    }
  }

  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A waiting position points to the first one with its key, which was asked and so has a result
    // by now.
    out[i] = results[i] ? *results[i] : *results[*waits_for[i]];
  }
  return out;
}

}  // namespace kelno::store
