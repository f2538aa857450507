/*
 * Runs the search for sensitive spans in one fixed sequence: normalise, detect, filter by
 * confidence, relabel, resolve overlaps, drop allowed categories. Findings from the built-in tier,
 * the policy's known values and the backends collect in one vector. Their offsets refer to the
 * normalised text, not to the caller's, which is why that text travels back with them. Relabelling
 * has to come before overlap resolution, because the latter ranks a candidate by the action of its
 * current category.
 */
#include "core/anon/scan.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/anon/anon_text.hpp"
#include "core/anon/tier0.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"

namespace kelno::core::anon {
namespace {

// A candidate with the per-category facts the ordering needs, looked up
// once rather than on every comparison.
struct Ranked {
  Detection d;
  int strictness;
  bool validated;
};

// True when `a` is strictly better than `b` for overlap resolution.
bool better(const Ranked& a, const Ranked& b) {
  // Strictness outranks length, so a short span with a stricter action beats a longer one around
  // it. When every test ties, both candidates have the same span and category, and neither counts
  // as better.
  if (a.strictness != b.strictness) return a.strictness > b.strictness;
  const std::size_t la = a.d.end - a.d.start;
  const std::size_t lb = b.d.end - b.d.start;
  if (la != lb) return la > lb;
  if (a.validated != b.validated) return a.validated;
  if (a.d.start != b.d.start) return a.d.start < b.d.start;
  return a.d.category < b.d.category;
}

// The bytes between two spans; 0 when they touch or overlap.
std::size_t gap_between(std::size_t d_start, std::size_t d_end, std::size_t e_start, std::size_t e_end) {
  // Spans 3..8 and 10..12 are 2 bytes apart in either argument order. Comparing first keeps the
  // unsigned subtractions from wrapping.
  if (e_start >= d_end) return e_start - d_end;
  if (d_start >= e_end) return d_start - e_end;
  return 0;
}

// Relabels read a snapshot taken before the first change, so one relabel
// never enables another within the same scan.
void relabel(std::vector<Detection>& detections, const std::vector<CoOccurrence>& rules) {
  struct Snapshot {
    std::string category;
    std::size_t start;
    std::size_t end;
  };
  std::vector<Snapshot> snapshot;
  snapshot.reserve(detections.size());
  for (const Detection& d : detections) snapshot.push_back({d.category, d.start, d.end});
  for (std::size_t i = 0; i < detections.size(); ++i) {
    const Snapshot& d = snapshot[i];
    for (const CoOccurrence& rule : rules) {
      if (d.category != rule.when) continue;
      bool near = false;
      for (std::size_t j = 0; j < snapshot.size() && !near; ++j) {
        const Snapshot& e = snapshot[j];
        // The index test keeps a detection from being its own neighbour when a rule has the same
        // category in `when` and `near`.
        near = j != i && e.category == rule.near && gap_between(d.start, d.end, e.start, e.end) <= rule.within_chars;
      }
      // The first rule in policy order that applies decides the new category; later rules are not
      // tried for this detection.
      if (near) {
        detections[i].category = rule.as_category;
        break;
      }
    }
  }
}

// The message carries the backend's name and the offsets but quotes none of the scanned text,
// which may hold the sensitive value.
KelnoError invalid_span(std::string_view backend, const Detection& d) {
  return KelnoError::validation("detector " + std::string(backend) + " returned an invalid span " +
                                std::to_string(d.start) + ".." + std::to_string(d.end) +
                                " \xE2\x80\x94 refusing the whole result (D6): a mis-sliced span is a silent leak");
}

// The range tests come first, so the boundary checks never see an offset past the end of the text.
// Empty spans and empty categories are refused too.
bool span_fits(std::string_view text, const Detection& d) {
  return d.start < d.end && d.end <= text.size() && is_char_boundary(text, d.start) &&
         is_char_boundary(text, d.end) && !d.category.empty();
}

}  // namespace

Result<std::string> nfc(std::string_view text) { return to_nfc(text); }

// Greedy selection: take the best candidate, discard whatever overlaps it, and repeat until the
// pool is empty. Each round walks the whole remaining pool, so the cost is quadratic when few
// candidates overlap.
std::vector<Detection> resolve_overlaps(std::vector<Detection> detections, const AnonPolicy& policy) {
  std::map<std::string, std::pair<int, bool>, std::less<>> facts;
  std::vector<Ranked> pool;
  pool.reserve(detections.size());
  for (Detection& d : detections) {
    auto it = facts.find(d.category);
    if (it == facts.end()) {
      it = facts.emplace(d.category, std::pair{policy.action_for(d.category).strictness(),
                                               category_is_validated(d.category)})
               .first;
    }
    pool.push_back(Ranked{std::move(d), it->second.first, it->second.second});
  }
  std::vector<Detection> result;
  while (!pool.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < pool.size(); ++i) {
      // On a complete tie the later candidate wins: the current best is kept
      // only when it is strictly better.
      if (!better(pool[best], pool[i])) best = i;
    }
    Detection chosen = std::move(pool[best].d);
    // Filling the hole with the last element avoids shifting the vector. This reorders the pool,
    // which can matter only for complete ties.
    pool[best] = std::move(pool.back());
    pool.pop_back();
    // Spans are half-open: 0..5 and 5..9 both survive, while 0..5 and 4..9 conflict.
    std::erase_if(pool, [&](const Ranked& x) { return x.d.start < chosen.end && chosen.start < x.d.end; });
    result.push_back(std::move(chosen));
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const Detection& a, const Detection& b) { return a.start < b.start; });
  return result;
}

Result<ScanOutcome> scan_with(std::string_view text, const AnonPolicy& policy,
                              const std::vector<std::string>& known_identities, const DetectorBackends& backends) {
  KELNO_TRY_VOID(policy.validate());
  KELNO_TRY(std::string t, nfc(text));

  std::vector<Detection> found;
  if (std::ranges::find(policy.detectors, "tier0") != policy.detectors.end()) {
    KELNO_TRY(found, run_tier0(t, policy.custom_terms, known_identities, policy.term_sets));
  }

  std::map<std::string, std::vector<std::string>, std::less<>> known_groups;
  for (const KnownIdentity& identity : policy.known) {
    const std::string_view value = trim_white_space(identity.value);
    // The length is taken after trimming and in bytes, the same minimum that run_tier0 applies to
    // known identities.
    if (value.size() < 3) continue;
    known_groups[identity.category].emplace_back(value);
  }
  for (const auto& [category, values] : known_groups) {
    KELNO_TRY_VOID(detect_terms(t, values, category, "tier0.policy_known", found));
  }

  for (const std::string& name : policy.detectors) {
    if (name == "tier0") continue;
    // Null entries are skipped, and the first backend whose kind equals the name exactly is used.
    const auto it = std::ranges::find_if(
        backends, [&](const std::shared_ptr<DetectorBackend>& b) { return b && b->kind() == name; });
    if (it == backends.end()) {
      return std::unexpected(KelnoError::validation(
          "anonymization policy demands detector \"" + name +
          "\" but no such backend is installed on this host \xE2\x80\x94 egress fails closed (D6); install one "
          "(e.g. set_anonymizer_command) or drop it from the policy"));
    }
    KELNO_TRY(std::vector<Detection> spans, (*it)->detect(t));
    // All spans of a backend are checked before any is merged, so a bad offset fails the scan
    // instead of reaching code that slices the text with it.
    for (const Detection& d : spans) {
      if (!span_fits(t, d)) return std::unexpected(invalid_span((*it)->id(), d));
    }
    found.insert(found.end(), std::make_move_iterator(spans.begin()), std::make_move_iterator(spans.end()));
  }

  // NaN compares false with everything, so it is dropped here as well.
  std::erase_if(found, [&](const Detection& d) { return !(d.confidence >= policy.min_confidence); });

  // Findings below the confidence limit are already gone, so they cannot be the neighbour that
  // triggers a relabel.
  if (!policy.co_occurrence.empty() && !found.empty()) relabel(found, policy.co_occurrence);

  std::vector<Detection> kept = resolve_overlaps(std::move(found), policy);
  // Allowed categories leave only now, after they have been ranked against the other candidates.
  std::erase_if(kept,
                [&](const Detection& d) { return policy.action_for(d.category).kind() == Action::Kind::Allow; });
  return ScanOutcome{std::move(t), std::move(kept)};
}

}  // namespace kelno::core::anon
