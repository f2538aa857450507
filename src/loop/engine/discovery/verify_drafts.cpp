// Grounding, verification, near-duplicate search and stamping of the
// discovery leg's validated drafts.
#include <algorithm>
#include <cmath>

#include "core/text/trim.hpp"
#include "loop/analyzers/duplicate_sweep.hpp"
#include "loop/engine/discovery/discover.hpp"
#include "llm/protocol/instructions.hpp"
#include "llm/protocol/reply.hpp"

namespace kelno::loop {
namespace {

namespace p = llm::protocol;

// Used twice: an evidence answer must reach it to ground a draft, and the final confidence must
// reach it for a recommendation to be stored.
constexpr double kAccept = 0.75;
constexpr double kCosineBar = 0.9;
constexpr double kJaccardBar = 0.6;
constexpr std::size_t kMaxNear = 8;
constexpr std::string_view kGroundStage = "ground_verify";

// Lowercases ASCII letters only; bytes of other characters pass through unchanged. Subjects of
// lessons are compared in this form.
std::string lower_trim(std::string_view text) {
  std::string out(core::trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Vectors of different length, empty ones and all-zero ones score 0.0, which also keeps the
// division from meeting a zero norm. {1,0} against {1,1} gives 1 / (1 * 1.414) = 0.707, below the
// cosine bar.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Applied after the bar was tested on the raw score: a cosine of 0.8996 would round to 0.9 but has
// already been turned down.
double round3(double v) { return std::isfinite(v) ? std::round(v * 1000.0) / 1000.0 : v; }

}  // namespace

// All or nothing: an absent or uncalibrated decider, one failed ask or a missing "sound" answer
// gives nullopt, and verify_drafts then grounds the whole batch through a model instead. The map's
// keys are positions in `drafts`, so `items` must be in the same order.
std::optional<std::map<std::size_t, DecidedDraft>> decide_ground_verify(
    const Decider* decider, std::span<const ValidatedDraft> drafts, std::span<const p::GroundItem> items) {
  if (decider == nullptr) return std::nullopt;
  const DeciderReport before = decider->report();
  if (!before.calibrated) return std::nullopt;
  const std::string& backend = before.backend;
  std::map<std::size_t, DecidedDraft> out;
  const std::size_t n = std::min(drafts.size(), items.size());
  for (std::size_t i = 0; i < n; ++i) {
    core::Json evidence = core::Json::array();
    // One question per evidence item plus "sound". A draft without evidence is asked only "sound"
    // and can't become grounded.
    std::vector<Ask> asks;
    for (const auto& item : items[i].evidence) {
      evidence.push_back({{"grain_type", item.grain_type}, {"id", item.id}, {"text", item.text}});
      asks.push_back(Ask::noul("ev_" + item.id, "Does evidence item \"" + item.id +
                                                    "\" (in state.evidence) contain the premise the recommendation "
                                                    "relies on?"));
    }
    asks.push_back(Ask::noul("sound", "Given only this evidence, is the recommendation sound?"));
    const core::Json state = {
        {"evidence", std::move(evidence)},
        {"recommendation", {{"guidance", drafts[i].draft.guidance}, {"summary", items[i].claim}}}};
    auto answer = decider->ask(state, asks);
    if (!answer || !answer->calibrated) return std::nullopt;
    const auto sound = answer->noul.find("sound");
    if (sound == answer->noul.end()) return std::nullopt;
    bool grounded = false;
    // A single strong item is enough: probabilities of 0.4 and 0.8 ground the draft. The prefix
    // test keeps the "sound" answer from counting as evidence.
    for (const auto& [id, probability] : answer->noul)
      if (id.starts_with("ev_") && probability >= kAccept) grounded = true;
    out[i] = DecidedDraft{answer->judged_by(backend, kGroundStage, answer->noul), sound->second, grounded};
  }
  return out;
}

// Applies only to a proposed lesson with a subject and a non-blank object. A failed read also
// gives an empty list, so to the caller it looks the same as finding no duplicate.
std::vector<NearDuplicate> near_duplicates_of(const SubstrateRead& substrate, const ResolvedProposal& proposal) {
  if (!proposal.fields || proposal.action_kind == ActionKind::Consolidate) return {};
  const core::Json& fields = *proposal.fields;
  // The pointers lead into the proposal's own fields, so the proposal must stay unmoved while they
  // are in use.
  auto text_of = [&](std::string_view key) -> const std::string* {
    const auto it = fields.find(key);
    return it != fields.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* relation = text_of("relation");
  const std::string* subject = text_of("subject");
  const std::string* object = text_of("object");
  if (relation == nullptr || *relation != "lesson" || subject == nullptr || subject->empty() || object == nullptr ||
      core::is_blank(*object))
    return {};
  const std::string* ns = text_of("namespace");
  GrainQuery query;
  query.skip_derived_sources = true;
  auto facts = substrate.grains_of_type("fact", ns ? std::optional<std::string_view>(*ns) : std::nullopt, query);
  if (!facts) return {};
  // A failed embedding isn't an error: `mine` stays empty and every fact is compared by its
  // tokens.
  auto vector = substrate.embed(*object);
  const std::optional<std::vector<float>> mine = vector ? std::move(*vector) : std::nullopt;
  const auto tokens = duplicate_sweep::tokenize(*object);
  const std::string want_subject = lower_trim(*subject);

  std::vector<NearDuplicate> out;
  for (const auto& fact : *facts) {
    const auto r = fact.str_field("relation");
    const auto s = fact.str_field("subject");
    const auto o = fact.str_field("object");
    // The relation must match exactly, the subject only after trimming and lowercasing.
    if (!r || *r != "lesson" || !s || lower_trim(*s) != want_subject || !o) continue;
    double score = 0.0;
    // Bar and method are chosen anew for each fact, since cosine and Jaccard have different bars.
    // A fact whose own text gets no vector falls back to Jaccard, so one result can hold both
    // methods.
    double bar = kJaccardBar;
    std::string method = "jaccard";
    std::optional<std::vector<float>> theirs;
    if (mine) {
      if (auto v = substrate.embed(*o); v && *v) theirs = std::move(**v);
    }
    if (mine && theirs) {
      score = cosine(*mine, *theirs);
      bar = kCosineBar;
      method = "cosine";
    } else {
      score = duplicate_sweep::jaccard(tokens, duplicate_sweep::tokenize(*o));
    }
    if (score >= bar) out.push_back(NearDuplicate{fact.hash, round3(score), method});
  }
  // Ties on the rounded score are broken by hash, which keeps the order stable between runs.
  // Sorting has to come before the cut to kMaxNear, and verify_drafts relies on the first entry
  // being the best.
  std::ranges::stable_sort(out, [](const NearDuplicate& a, const NearDuplicate& b) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
    return a.hash < b.hash;
  });
  if (out.size() > kMaxNear) out.resize(kMaxNear);
  return out;
}

// Drafts pass through grounding, a verify call, the confidence bar and the duplicate search before
// being stamped, and each stage writes its count to the funnel. `drafts` is taken by value because
// the proposals are moved out of it. The output keeps the drafts' order.
std::vector<Recommendation> verify_drafts(const DiscoveryLegs& legs, std::vector<ValidatedDraft> drafts,
                                          const EvidenceBundle& bundle, const std::optional<MetricSnapshot>& metric,
                                          const std::vector<std::string>& namespaces, std::int64_t now_ms,
                                          LlmFunnel& funnel, const SubstrateRead& substrate) {
  std::vector<p::GroundItem> items;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const auto& d = drafts[i];
    const std::optional<std::string_view> change =
        d.proposal ? std::optional<std::string_view>(d.proposal->change_text) : std::nullopt;
    // The id is the draft's position, and every later stage uses it to find the draft again, so
    // items are built for all drafts and none is skipped.
    items.push_back({i, claim_text(d.draft.summary, change), bundle.items_of(d.cited)});
  }

  std::set<std::size_t> grounded;
  const auto decided = decide_ground_verify(legs.decider, drafts, items);
  if (decided) {
    funnel.ground_verdicts = decided->size();
    for (const auto& [i, d] : *decided)
      if (d.grounded) grounded.insert(i);
  } else {
    p::GroundRequest request{std::string(p::ground_instructions()), items};
    // The separate grounding model is preferred when there is one; otherwise the main model
    // grounds its own drafts.
    const llm::LlmBackend& backend = legs.ground_llm != nullptr ? *legs.ground_llm : legs.llm;
    auto reply = backend.complete(p::write_request(request));
    if (!reply) {
      funnel.ground_call_failed = true;
      return {};
    }
    const auto results = p::parse_ground(*reply);
    funnel.ground_verdicts = results.size();
    // Ids come from the model's reply, so one beyond the drafts is ignored, and the set absorbs
    // repeated ids.
    for (const auto& r : results)
      if (r.supported && r.id < drafts.size()) grounded.insert(static_cast<std::size_t>(r.id));
  }
  funnel.grounded = grounded.size();
  if (grounded.empty()) return {};

  p::VerifyRequest verify{std::string(p::verify_instructions()), {}};
  // Only grounded drafts are sent on, still under their original positions rather than renumbered.
  for (const std::size_t i : grounded)
    verify.findings.push_back({i, items[i].claim, drafts[i].target, items[i].evidence});
  auto reply = legs.llm.complete(p::write_request(verify));
  if (!reply) return {};
  std::map<std::size_t, double> kept;
  for (const auto& r : p::parse_verify(*reply)) {
    // A verdict on a draft that was never grounded is ignored, even when the model says to keep
    // it.
    if (!r.keep || !grounded.contains(static_cast<std::size_t>(r.id)) || r.id >= drafts.size()) continue;
    // Confidence is forced into 0 to 1, so 1.4 becomes 1.0. When an id is kept twice, the later
    // confidence replaces the earlier one.
    kept[static_cast<std::size_t>(r.id)] = std::clamp(r.confidence, 0.0, 1.0);
  }
  funnel.kept = kept.size();

  std::vector<Recommendation> out;
  const std::string model = legs.llm.model();
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const auto k = kept.find(i);
    if (k == kept.end()) continue;
    const DecidedDraft* judged = nullptr;
    if (decided) {
      if (const auto it = decided->find(i); it != decided->end()) judged = &it->second;
    }
    // With a decider its "sound" probability decides, though the model must still have kept the
    // draft. Model 0.6 and decider 0.8 passes with 0.8; model 0.95 and decider 0.7 is dropped.
    const double confidence = judged != nullptr ? judged->sound : k->second;
    // Written as a negation so that a NaN confidence is dropped too.
    if (!(confidence >= kAccept)) continue;
    ValidatedDraft& d = drafts[i];
    std::vector<NearDuplicate> near;
    // Has to run before stamp_llm is called, because the proposal is moved away there.
    if (d.proposal) near = near_duplicates_of(substrate, *d.proposal);
    if (!near.empty() && legs.policy.near_duplicate == NearDuplicateMode::Suppress) {
      ++funnel.dropped_near_duplicate;
      continue;
    }
    Recommendation rec =
        stamp_llm(model, d.draft, d.target, d.cited, confidence, std::move(d.proposal), now_ms, namespaces);
    if (judged != nullptr) {
      rec.llm_confidence = k->second;
      rec.judged_by = judged->judged_by;
    }
    if (!near.empty()) {
      const NearDuplicate& best = near.front();
      rec.summary.template_id = "llm.lesson_near_duplicate";
      rec.summary.args["near_count"] = near.size();
      if (std::isfinite(best.score)) rec.summary.args["near_score"] = best.score;
      rec.summary.args["near_method"] = best.method;
      rec.summary.args["near_hash"] = best.hash.substr(0, 12);
      // `best` refers into `near`, so the move must come after its last use.
      rec.near_duplicate_of = std::move(near);
    }
    if (rec.rollbackable) rec.metric = metric;
    out.push_back(std::move(rec));
  }
  funnel.stored = out.size();
  return out;
}

}  // namespace kelno::loop
