/*
 * Converts recall hits into flat grain results and filters the original hits by a condition
 * evaluated on those results. Conversion produces one result per hit at the same index, and the
 * filter relies on that pairing: result i decides the fate of hit i. Sorting, cutting or
 * deduplicating one list but not the other between the two calls would therefore drop or keep the
 * wrong hits.
 */
#include "cal/exec/hits.hpp"

#include <cmath>

#include "cal/exec/where_eval.hpp"

namespace kelno::cal {
namespace {

// JSON has no form for NaN or infinity, so both become null, just as a missing score does.
core::Json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

core::Json breakdown_json(const ScoreBreakdown& b) {
  core::Json out = core::Json::object();
  out["bm25_rank"] = b.bm25_rank ? core::Json(*b.bm25_rank) : core::Json(nullptr);
  out["vector_score"] = number_or_null(b.vector_score);
  out["rrf_score"] = number_or_null(b.rrf_score);
  out["interference_penalty"] = number_or_null(b.interference_penalty);
  out["recency_decay"] = number_or_null(b.recency_decay);
  out["session_affinity"] = number_or_null(b.session_affinity);
  out["subject_affinity"] = number_or_null(b.subject_affinity);
  out["target_date_proximity"] = number_or_null(b.target_date_proximity);
  out["supersession_demotion"] = number_or_null(b.supersession_demotion);
  out["temporal_decay_boost"] = number_or_null(b.temporal_decay_boost);
  out["final_score"] = number_or_null(b.final_score);
  return out;
}

}  // namespace

std::vector<CalGrainResult> hits_to_grain_results(const std::vector<SearchHit>& hits) {
  std::vector<CalGrainResult> out;
  out.reserve(hits.size());
  for (const auto& hit : hits) {
    CalGrainResult r;
    r.hash = hit.grain.hash.to_hex();
    r.grain_type = std::string(core::as_str(hit.grain.grain_type));
    r.score = hit.score;
    // core::Json keeps object keys in byte order.
    for (const auto& [name, value] : hit.grain.fields) r.fields[name] = value;
    // A superseded_by field stored with the grain itself wins over the one the hit carries.
    if (hit.superseded_by && !r.fields.contains("superseded_by")) {
      r.fields["superseded_by"] = hit.superseded_by->to_hex();
    }
    if (hit.score_breakdown) r.score_breakdown = breakdown_json(*hit.score_breakdown);
    r.explanation = hit.explanation;
    r.relative_time = hit.relative_time;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SearchHit> filter_hits(std::vector<SearchHit> hits, const std::vector<CalGrainResult>& results,
                                   const Condition& condition) {
  std::vector<SearchHit> kept;
  // The shorter list bounds the loop, so a hit without a matching result is dropped.
  for (std::size_t i = 0; i < hits.size() && i < results.size(); ++i) {
    // The explicit comparison with true keeps a hit out when the condition is false or cannot be
    // decided.
    if (grain_condition_truth(results[i], condition) == true) kept.push_back(std::move(hits[i]));
  }
  return kept;
}

}  // namespace kelno::cal
