// The analysis pass: every enabled analyzer over the substrate, the model
// leg's drafts after them, then one filter (severity floors, repeats in the
// pass, keys still open or cooling down) and reviewer guidance. It stores
// nothing; the pass stores what it returns.
#include <set>

#include "core/json/json_writer.hpp"
#include "core/text/trim.hpp"
#include "llm/protocol/reply.hpp"
#include "loop/analyzer/analyzer.hpp"
#include "loop/engine/analysis.hpp"
#include "loop/engine/auto_apply_check.hpp"
#include "loop/engine/engine.hpp"
#include "loop/engine/lifecycle.hpp"
#include "loop/engine/pass_legs.hpp"
#include "loop/engine/stamp.hpp"
#include "loop/records/dedup_key.hpp"
#include "loop/records/target_ref.hpp"

namespace kelno::loop {
namespace {

// `enrich` matches each note by the `target` asked back here, so the model has to return the
// string it was sent for that finding.
constexpr std::string_view kEnrichInstructions =
    "For each finding, optionally add a one-sentence guidance note to help a human reviewer decide. Do not restate "
    "the finding. Return JSON: {\"notes\":[{\"target\":\"<target_ref>\",\"guidance\":\"...\"}]}.";

// A recommendation in another status no longer blocks its key by itself, though a cooldown on the
// key still can.
bool blocks(RecStatus status) {
  return status == RecStatus::Pending || status == RecStatus::Approved || status == RecStatus::Applied;
}

// The keys of stored recommendations that still hold a new one back: open
// or applied ones, and those the index does not know (a pass that failed
// after storing them).
std::set<std::string> open_keys(const std::vector<GrainRecord>& stored, const LoopPersisted& state) {
  std::set<std::string> keys;
  for (const GrainRecord& g : stored) {
    auto it = state.status_index.find(g.hash);
    if (it != state.status_index.end() && !blocks(it->second)) continue;
    if (auto key = g.str_field("dedup_key")) keys.emplace(*key);
  }
  return keys;
}

// A stored key holds a finding back when it is the finding's key, or the
// finding's key in the form keys were stored in before targets kept their
// case (only such an older key can equal that form).
bool held_by(const std::set<std::string>& keys, const std::string& key, const std::string& former) {
  // An empty `former` means there is no second form to look up.
  return keys.contains(key) || (!former.empty() && keys.contains(former));
}
bool cooling_down(const std::map<std::string, std::int64_t>& cooldowns, const std::string& key,
                  const std::string& former, std::int64_t now_ms) {
  // Each cooldown entry is the time it ends, exclusive: an entry of 5000 holds the key back at
  // 4999 and frees it at 5000. Either form of the key is enough.
  for (const std::string* k : {&key, &former}) {
    if (k->empty()) continue;
    if (auto it = cooldowns.find(*k); it != cooldowns.end() && now_ms < it->second) return true;
  }
  return false;
}

// The config is looked up by the full analyzer id, the policy by its prefix. When both set a floor
// the higher one wins, so a config can tighten the host's floor but not loosen it. With neither
// set, severity filters nothing.
std::optional<Severity> floor_for(const LoopPersisted& state, const Policy& policy, const std::string& analyzer) {
  std::optional<Severity> floor;
  if (auto it = state.config.find(analyzer); it != state.config.end()) floor = it->second.severity_floor;
  if (auto p = policy.severity_floor(analyzer_prefix(analyzer))) floor = floor ? std::max(*floor, *p) : *p;
  return floor;
}

}  // namespace

std::map<std::string, std::string> latest_verdicts(const LoopPersisted& state) {
  std::map<std::string, std::string> out;
  for (const auto& [rec_hash, applied] : state.applied) {
    std::string verdict = "unmeasured";
    if (auto it = state.outcomes.find(rec_hash); it != state.outcomes.end() && !it->second.empty()) {
      const OutcomeResult* last = &it->second.front();
      for (const OutcomeResult& r : it->second) {
        // `>=` lets the later entry win a tie: outcomes measured at 10, 30 and 30 yield the third
        // one's verdict. The list need not be sorted by time.
        if (r.measured_at_ms >= last->measured_at_ms) last = &r;
      }
      verdict = last->verdict;
    }
    for (const std::string& created : applied.created_hashes) out[created] = verdict;
  }
  return out;
}

std::optional<std::string_view> missing_capability(const std::vector<Capability>& required,
                                                   const CapabilitySet& available) {
  for (Capability c : required) {
    if (!available.has(c)) return name(c);
  }
  return std::nullopt;
}

// Only a failed read of the stored recommendations ends the pass with an error. An analyzer that
// cannot run, or a finding that cannot be stamped, becomes an entry in `analyzers_skipped` and the
// rest carry on.
LoopResult<AnalysisOutput> Engine::analysis_pass(const Substrate& substrate, const LoopPersisted& state,
                                                 const std::vector<std::string>& namespaces,
                                                 const NewSince& since, std::int64_t now_ms,
                                                 const std::vector<OutcomeInput>& outcomes) const {
  KELNO_TRY(auto stored, substrate.grains_of_type("recommendation", std::nullopt, GrainQuery{}));
  const std::set<std::string> open = open_keys(stored, state);
  const CapabilitySet caps = substrate.capabilities();
  const std::map<std::string, std::string> verdicts = latest_verdicts(state);
  // Has to come before the first analyzer, so that the report taken at the end covers this pass
  // alone.
  if (decider) decider->reset();

  AnalysisOutput out;
  std::vector<Recommendation> candidates;
  for (const auto& analyzer : analyzers) {
    const AnalyzerManifest& manifest = analyzer->manifest();
    const std::string& id = manifest.id;
    const auto cfg_it = state.config.find(id);
    const AnalyzerConfig* cfg = cfg_it == state.config.end() ? nullptr : &cfg_it->second;
    // An explicit setting wins either way; a config entry that leaves `enabled` unset keeps the
    // manifest's default.
    const bool enabled = cfg != nullptr && cfg->enabled ? *cfg->enabled : manifest.default_on;
    if (!enabled) {
      out.analyzers_skipped.push_back({id, "disabled"});
      continue;
    }
    if (policy.denies(analyzer_prefix(id))) {
      out.analyzers_skipped.push_back({id, "denied by host policy"});
      continue;
    }
    if (auto missing = missing_capability(manifest.requires_caps, caps)) {
      out.analyzers_skipped.push_back({id, "missing capability: " + std::string(*missing)});
      continue;
    }
    auto params = manifest.resolve_params(cfg != nullptr ? cfg->params : Json::object());
    if (!params) {
      out.analyzers_skipped.push_back({id, params.error().to_string()});
      continue;
    }
    // An empty namespace list in the config means no narrowing, so the pass's own namespaces
    // apply.
    const std::vector<std::string>& scope = cfg != nullptr && !cfg->namespaces.empty() ? cfg->namespaces : namespaces;
    const bool command = manifest.trust_class == TrustClass::Command;
    // Only command analyzers are given `command_view`, and only when one is set; the others read
    // the substrate itself.
    const SubstrateRead& view = command && command_view != nullptr ? *command_view : substrate;
    const AnalyzeCtx ctx{since.watermark_ms, view, *params, scope, outcomes, verdicts, now_ms, decider.get()};
    auto findings = analyzer->analyze(ctx);
    if (!findings) {
      out.analyzers_skipped.push_back({id, findings.error().to_string()});
      continue;
    }
    // Counts as run even with no findings. Since a finding that fails to stamp is entered as
    // skipped below, one id can stand in both lists.
    out.analyzers_run.push_back(id);
    const StampSource source{id, command};
    for (RecDraft& finding : *findings) {
      auto rec = stamp(source, *params, std::move(finding), now_ms, scope);
      if (!rec) {
        out.analyzers_skipped.push_back({id, rec.error().to_string()});
        continue;
      }
      candidates.push_back(std::move(*rec));
    }
  }

  // Runs after the loop because `discover` is handed the analyzers' candidates. Its own go behind
  // them, so when two share a key and both clear their floors, the filter keeps the analyzer's.
  if (llm) {
    DiscoveryLeg found = discover(*this, substrate, candidates, since.analysed(), namespaces, now_ms);
    for (Recommendation& rec : found.recommendations) candidates.push_back(std::move(rec));
    out.funnel = found.funnel;
  }

  out.proposed = candidates.size();
  std::set<std::string> kept_keys;
  for (Recommendation& rec : candidates) {
    // The floor comes before the key is claimed, so a finding that is too mild does not shut out a
    // later one with the same key. A severity equal to the floor passes.
    if (auto floor = floor_for(state, policy, rec.analyzer); floor && rec.severity < *floor) continue;
    const std::string former = former_dedup_key(rec.dedup_key);
    if (kept_keys.contains(rec.dedup_key) || held_by(open, rec.dedup_key, former)) continue;
    if (cooling_down(state.cooldowns, rec.dedup_key, former, now_ms)) continue;
    // The key is copied before the move below, which may leave `rec` without it.
    kept_keys.insert(rec.dedup_key);
    out.recommendations.push_back(std::move(rec));
  }
  // Counts whatever the filter dropped, floors and cooldowns included, not just repeats: 10
  // proposed and 6 kept give 4.
  out.deduped = out.proposed - out.recommendations.size();
  // Placed after the filter so that the model is asked only about recommendations that are kept.
  if (llm) enrich(out.recommendations);
  if (decider) out.decider = decider->report();
  return out;
}

void Engine::enrich(std::vector<Recommendation>& recommendations) const {
  if (recommendations.empty() || !llm) return;
  std::string request;
  core::JsonTextWriter w(request);
  w.begin_object().key("loop").integer(1).key("op").string("enrich");
  w.key("instructions").string(kEnrichInstructions);
  w.key("findings").begin_array();
  for (const Recommendation& rec : recommendations) {
    w.begin_object();
    w.key("analyzer").string(rec.analyzer);
    w.key("summary").string(rec.summary.render());
    w.key("target").string(rec.target_ref);
    w.key("severity").string(name(rec.severity));
    w.end_object();
  }
  w.end_array().end_object();
  auto reply = llm->complete(request);
  // Guidance is an extra: when the model call fails, the recommendations go out without it and the
  // pass still succeeds.
  if (!reply) return;
  for (const auto& note : llm::protocol::parse_enrich(*reply)) {
    const std::string_view guidance = core::trim_white_space(note.guidance);
    if (guidance.empty()) continue;
    for (Recommendation& rec : recommendations) {
      // Each note goes to the first recommendation of its target that has no guidance yet. With
      // two findings on one target, the first note fills the first and a second note the second; a
      // third finds no place and is dropped.
      if (rec.target_ref == note.target && !rec.guidance) {
        rec.guidance = std::string(code_point_prefix(guidance, 600));
        break;
      }
    }
  }
}

// Each test can only refuse, and the grant needs all of them to pass. A recommendation that
// carries a `judged_by` stamp is turned down at once, whatever the policy grants.
bool Engine::can_auto_apply(const SubstrateRead& substrate, const Recommendation& rec) const {
  if (rec.origin.kind != Origin::Kind::Builtin || rec.destructive || rec.judged_by) return false;
  const Analyzer* found = nullptr;
  for (const auto& a : analyzers) {
    if (a->manifest().id == rec.analyzer) {
      found = a.get();
      break;
    }
  }
  // An analyzer not registered with this engine has no manifest to vouch for it, so its
  // recommendation is refused.
  if (found == nullptr || !found->manifest().auto_apply_eligible) return false;
  auto target = TargetRef::parse(rec.target_ref);
  if (!target) return false;
  if (!policy.grants_auto_apply(analyzer_prefix(rec.analyzer), target->target_class(), rec.severity)) return false;
  // A data proposal gives null here and is refused; only a CAL proposal goes on to the check
  // against the substrate.
  const auto* cal = std::get_if<CalProposal>(&rec.proposal);
  return cal != nullptr && cal_restates_only(substrate, cal->cal);
}

}  // namespace kelno::loop
