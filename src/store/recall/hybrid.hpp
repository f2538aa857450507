#pragma once
// Hybrid recall: a structural leg over the subject index, a BM25 text leg
// (optionally once more per expander phrasing) and a vector leg over the
// stored embeddings, fused by reciprocal rank; optionally reranked or
// diversified; then fetched, recorded for telemetry and passed through
// egress. The text and vector legs, the reordering and the fetch honour a
// deadline and fail open: past it a step is skipped and the answer holds what
// was gathered, without an error. A failing embedder or expander also only
// empties its leg; a failing statement of the database never does: a
// damaged or unreadable memory must not answer as an empty one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/record/deserialized_grain.hpp"
#include "store/db.hpp"
#include "store/recall/fusion.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::store {

class Kelno;

struct HybridOptions {
  std::optional<float> diversity;  // MMR weight lambda
  bool query_expansion = false;
  bool rerank = false;
  bool include_superseded = false;
  // The answer as stored records (HybridResult::records) instead of decoded
  // grains; only for a caller that has checked no egress policy is engaged.
  bool keep_records = false;
};

struct Hit {
  core::DeserializedGrain grain;
  float score = 0.0F;  // in [0, 1]
};

using Deadline = std::optional<std::chrono::steady_clock::duration>;

// The longest query text a recall takes, the same cap as a CAL statement's.
inline constexpr std::size_t kMaxRecallQueryBytes = 65536;

Result<std::vector<Hit>> recall_hybrid_scored(Kelno& store, std::string_view ns,
                                              const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation,
                                              const std::optional<std::string>& query, std::size_t k,
                                              Deadline deadline, const HybridOptions& options);

// recall_hybrid_scored's answer in the cheaper of latest_record's two forms:
// stored records while no egress policy is engaged, else the grains as
// recall_hybrid_scored hands them out. Decoding a record gives exactly the
// grain recall_hybrid_scored would have answered, or its error.
struct ScoredRecord {
  HeadRecord record;
  float score = 0.0F;
};
Result<std::vector<ScoredRecord>> recall_hybrid_records(Kelno& store, std::string_view ns,
                                                        const std::optional<std::string>& subject,
                                                        const std::optional<std::string>& relation,
                                                        const std::optional<std::string>& query, std::size_t k,
                                                        Deadline deadline, HybridOptions options);

Result<std::vector<Hit>> recall_hybrid_scoped_scored(Kelno& store, std::span<const std::string> namespaces,
                                                     const std::optional<std::string>& subject,
                                                     const std::optional<std::string>& relation,
                                                     const std::optional<std::string>& query, std::size_t k,
                                                     Deadline deadline, const HybridOptions& options);

// The answer in rank order: `grains`, or with keep_records `records`, with
// one score each.
struct HybridResult {
  std::vector<core::DeserializedGrain> grains;
  std::vector<StoredRecord> records;
  std::vector<float> scores;
};

Result<HybridResult> recall_hybrid_ids(Kelno& store, std::string_view label, std::span<const std::int64_t> ns_ids,
                                       std::optional<std::string_view> egress_ns,
                                       const std::optional<std::string>& subject,
                                       const std::optional<std::string>& relation,
                                       const std::optional<std::string>& query, std::size_t k, Deadline deadline,
                                       const HybridOptions& options);

// The structural leg: current (or all) triple rows of the subject, newest
// first, merged over the namespaces and cut to `depth`.
Result<std::vector<std::int64_t>> recall_seqs(Kelno& store, std::span<const std::int64_t> ns_ids,
                                              const std::optional<std::string>& subject,
                                              const std::optional<std::string>& relation, std::size_t depth,
                                              bool include_superseded);

// Candidate texts to the installed reranker; fusion order when it fails.
Result<std::vector<RankedHit>> rerank_pool(Kelno& store, std::string_view query, std::size_t k,
                                           const Fused& fused);

// Maximal marginal relevance over the stored embeddings of the pool.
Result<std::vector<RankedHit>> diversify_pool(Kelno& store, std::string_view query, std::size_t k, float lambda,
                                              const Fused& fused);

}  // namespace kelno::store
