// The discovery leg: evidence, the discover call, validation, and the
// reviewer's history.
#include "loop/engine/discovery/discover.hpp"

#include <algorithm>

#include "loop/engine/discovery/instructions.hpp"
#include "loop/engine/discovery/resolve_proposal.hpp"
#include "loop/engine/engine.hpp"
#include "loop/eval/eval_runs.hpp"
#include "loop/records/target_ref.hpp"

namespace kelno::loop {
namespace {

namespace p = llm::protocol;

// Gathers a bounded bundle of grains, sends it to the model with the findings and the reviewer's
// past decisions, and turns the drafts that come back into recommendations. build_bundle fills one
// shared EvidenceBundle source by source, and the order matters because the sources stop at limits
// on the whole bundle. run_discovery resolves citations against that same bundle, drops or
// downgrades drafts, and hands the rest to verify_drafts with the metric from metric_snapshot. A
// failed read or model call shrinks or empties the result instead of raising an error.
constexpr std::size_t kMaxBriefs = 32;
constexpr std::size_t kMaxDrafts = 8;
constexpr std::size_t kHistoryCap = 20;
constexpr std::size_t kCitedCap = 24;
constexpr std::size_t kToolCap = 16;
constexpr std::size_t kToolBundleCap = 40;
constexpr std::size_t kFoldCap = 6;
constexpr std::size_t kObservationCap = 48;
constexpr std::int64_t kDayMs = 86'400'000;

// A missing or non-boolean is_error counts as success.
bool is_error_true(const GrainRecord& g) {
  const auto it = g.fields.find("is_error");
  return it != g.fields.end() && it->is_boolean() && it->get<bool>();
}

// What one evidence source reads: each namespace entry, or all namespaces.
std::vector<std::optional<std::string_view>> entries_of(const std::vector<std::string>& namespaces) {
  std::vector<std::optional<std::string_view>> out;
  // A single nullopt entry makes an empty list mean one read over all namespaces, so the loops
  // over entries need no special case.
  if (namespaces.empty()) out.emplace_back(std::nullopt);
  for (const auto& ns : namespaces) out.emplace_back(ns);
  return out;
}

EvidenceBundle build_bundle(const DiscoveryLegs& legs, const SubstrateRead& substrate,
                            const std::vector<Recommendation>& findings, const GrainQuery& since,
                            const std::vector<std::string>& namespaces) {
  const auto attribution = legs.policy.evidence_attribution;
  EvidenceBundle bundle;
  GrainQuery query = since;
  // Set on a copy, so the caller's query stays as it was; every typed read below goes through it,
  // but the cited grains of step 1 are fetched by hash and bypass it.
  query.skip_derived_sources = true;
  auto read = [&](std::string_view type, std::optional<std::string_view> ns) {
    auto grains = substrate.grains_of_type(type, ns, query);
    // A failed read counts as no grains, so one broken source leaves the others working.
    return grains ? std::move(*grains) : std::vector<GrainRecord>{};
  };
  const auto entries = entries_of(namespaces);

  // 1. What the deterministic findings cite.
  [&] {
    for (const auto& finding : findings) {
      for (const auto& hash : finding.evidence) {
        // Leaves only this lambda; the later sources still run.
        if (bundle.size() >= kCitedCap) return;
        if (bundle.seen.contains(hash)) continue;
        auto g = substrate.grain(hash);
        if (g && *g) push_evidence(bundle, **g, attribution);
      }
    }
  }();

  // 2 and 3. Failed tool calls, then (for skill and plan authoring) the
  // successful ones, 16 together.
  std::size_t tools = 0;
  // Returns false once a limit stops it and true when the grains ran out. Both calls share the
  // tools counter: 10 failed calls leave room for 6 successful ones. With 24 cited grains already
  // in the bundle, 16 tool grains bring it exactly to 40.
  auto tool_source = [&](bool errors) {
    for (const auto& ns : entries) {
      for (const auto& g : read("tool", ns)) {
        // Tested before the error filter, so after the 16th tool grain the next grain of either
        // kind ends the source.
        if (tools >= kToolCap || bundle.size() >= kToolBundleCap) return false;
        if (is_error_true(g) != errors) continue;
        if (push_evidence(bundle, g, attribution)) ++tools;
      }
    }
    return true;
  };
  const bool failed_ran_out = tool_source(true);
  if (failed_ran_out && (legs.policy.skills.enabled || legs.policy.plans.enabled)) tool_source(false);

  // 4. The harness's fold summaries, whatever the namespace list says.
  std::size_t folds = 0;
  // Uses a fixed namespace instead of entries, so these summaries are read even when the caller's
  // list leaves it out.
  for (const auto& g : read("observation", std::string_view("agent:harness"))) {
    if (folds >= kFoldCap || bundle.size() >= kToolBundleCap) break;
    const auto kind = g.str_field("observation_kind");
    if (kind && *kind == "fold_summary" && push_evidence(bundle, g, attribution)) ++folds;
  }

  // 5 to 7. Observations, facts, then observations again to the cap.
  auto fill_to = [&](std::string_view type, std::size_t cap) {
    for (const auto& ns : entries) {
      for (const auto& g : read(type, ns)) {
        // The cap is on the whole bundle, not on this type: with 40 items present, the first
        // observation pass adds at most 8.
        if (bundle.size() >= cap) return;
        push_evidence(bundle, g, attribution);
      }
    }
  };
  fill_to("observation", kObservationCap);
  fill_to("fact", kEvidenceCap);
  // Observations taken in the first pass come round again here; push_evidence refuses them by
  // hash, so only new ones use the remaining room.
  if (bundle.size() < kEvidenceCap) fill_to("observation", kEvidenceCap);
  return bundle;
}

// The rollbackable drafts' metric, from the newest run of the policy's
// evalset.
std::optional<MetricSnapshot> metric_snapshot(const Policy& policy, const SubstrateRead& substrate) {
  if (!policy.outcome_evalset) return std::nullopt;
  const OutcomeEvalset& set = *policy.outcome_evalset;
  auto runs = eval::eval_runs(substrate, set.hash, std::nullopt);
  if (!runs || runs->empty()) return std::nullopt;
  const auto& run = runs->back();
  const auto value = eval::run_value(run, set.field);
  if (!value) return std::nullopt;
  MetricSnapshot m;
  m.metric = "evalset:" + set.hash + ":" + set.field;
  m.unit = set.field;
  m.window = "per-run";
  m.query = "RECALL facts WHERE subject = \"evalset:" + set.hash + "\" AND relation = \"mg:eval_run\"";
  m.baseline = *value;
  // Saturates at UINT64_MAX instead of wrapping round to a small count.
  m.n = run.passed > UINT64_MAX - run.failed ? UINT64_MAX : run.passed + run.failed;
  m.higher_is_better = set.higher_is_better;
  const auto schedule = set.schedule();
  std::vector<std::int64_t> ms;
  bool all_ms = true;
  for (const auto& c : schedule) {
    if (c.kind == Checkpoint::Kind::AfterMs) {
      ms.push_back(c.amount);
    } else {
      all_ms = false;
    }
  }
  // Without a time-based checkpoint the review falls back to one day. An empty schedule also ends
  // here with all_ms still true, so its only horizon is that day.
  if (ms.empty()) ms.push_back(kDayMs);
  // A purely time-based schedule is stored as horizons. One entry of another kind makes the whole
  // schedule go into checkpoints, so its order and mix are kept.
  if (all_ms) {
    m.horizons_ms = ms;
  } else {
    m.checkpoints = schedule;
  }
  m.review_after_ms = ms.front();
  return m;
}

}  // namespace

LlmHistory llm_history(const Substrate& substrate) {
  LlmHistory out;
  auto listed = Engine::recommendations(substrate, std::nullopt);
  if (!listed) return out;
  // The pointers refer into listed, which must stay alive and unchanged until the summaries are
  // rendered.
  std::vector<const Recommendation*> llm;
  for (const auto& r : *listed)
    if (r.origin.kind == Origin::Kind::Llm) llm.push_back(&r);
  // Newest first, so the cap of 20 cuts the oldest decisions; equal times keep their listed order.
  std::ranges::stable_sort(llm, [](const Recommendation* a, const Recommendation* b) {
    return a->created_at_ms > b->created_at_ms;
  });
  for (const Recommendation* r : llm) {
    const bool approved =
        r->status == RecStatus::Approved || r->status == RecStatus::Applied || r->status == RecStatus::RolledBack;
    if (approved && out.approved.size() < kHistoryCap) out.approved.push_back(r->summary.render());
    if (r->status == RecStatus::Rejected && out.rejected.size() < kHistoryCap)
      out.rejected.push_back(r->summary.render());
  }
  return out;
}

std::vector<Recommendation> run_discovery(const DiscoveryLegs& legs, const Substrate& substrate,
                                     const std::vector<Recommendation>& findings, const GrainQuery& since,
                                     const std::vector<std::string>& namespaces, std::int64_t now_ms,
                                     LlmFunnel& funnel) {
  p::LlmRequest request;
  request.op = p::LlmOp::Discover;
  for (std::size_t i = 0; i < findings.size() && i < kMaxBriefs; ++i) {
    const auto& f = findings[i];
    request.findings.push_back({f.analyzer, f.summary.render(), f.target_ref, std::string(name(f.severity))});
  }
  EvidenceBundle bundle = build_bundle(legs, substrate, findings, since, namespaces);
  funnel.evidence = bundle.size();
  // With nothing to cite, each draft would be dropped, so the model is not called.
  if (bundle.items.empty()) return {};
  request.evidence = bundle.items;
  auto history = llm_history(substrate);
  request.approved = std::move(history.approved);
  request.rejected = std::move(history.rejected);
  // Needs request.findings, so the briefs must be filled in before this call.
  request.instructions = discover_instructions_for(legs.policy, request.findings);

  auto reply = legs.llm.complete(p::write_request(request));
  if (!reply) return {};
  auto drafts = p::parse_discover(*reply);
  // Cut before counting, so funnel.proposed is at most 8 however many drafts the reply holds.
  if (drafts.size() > kMaxDrafts) drafts.resize(kMaxDrafts);
  funnel.proposed = drafts.size();

  const auto ids = bundle.id_map();
  std::vector<ValidatedDraft> validated;
  for (auto& draft : drafts) {
    std::vector<std::string> cited;
    for (const auto& citation : draft.evidence) {
      auto hash = resolve_citation(citation, bundle.seen, ids);
      // A draft that cites both "e1" and the hash behind it counts one piece of evidence;
      // otherwise repeats could reach min_evidence.
      if (hash && std::ranges::find(cited, *hash) == cited.end()) cited.push_back(std::move(*hash));
    }
    if (cited.empty()) {
      ++funnel.dropped_uncited;
      continue;
    }
    auto target = TargetRef::parse(draft.target);
    if (!target) {
      ++funnel.dropped_target;
      continue;
    }
    const std::string_view cls = target->target_class();
    if (cls != "memory" && cls != "query" && cls != "code") {
      ++funnel.dropped_target;
      continue;
    }
    std::optional<ResolvedProposal> proposal;
    // Thin evidence costs a draft its proposal, not its place: with min_evidence 3 and two cited
    // grains it goes on as advice only. The exception is the code class, dropped just below when
    // it has no proposal.
    if (cited.size() < legs.policy.min_evidence) {
      ++funnel.advisory_thin_evidence;
    } else {
      proposal = resolve_proposal(substrate, draft, *target, cited, bundle.evidence_namespaces, legs.policy);
    }
    if (cls == "code" && !proposal) {
      ++funnel.dropped_target;
      continue;
    }
    std::string normalized = target->scheme + ":" + target->opaque;
    // The draft is moved from here, so anything read from it must come earlier in the loop.
    validated.push_back({std::move(proposal), std::move(draft), std::move(normalized), std::move(cited)});
  }
  funnel.cited = validated.size();
  if (validated.empty()) return {};
  // Read once, after the early return, and shared by all the drafts.
  const auto metric = metric_snapshot(legs.policy, substrate);
  return verify_drafts(legs, std::move(validated), bundle, metric, namespaces, now_ms, funnel, substrate);
}

}  // namespace kelno::loop
