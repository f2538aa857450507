// Replay arms over the recorded past, and the report.
#include "loop/replay/replay.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/json/json_writer.hpp"
#include "core/result.hpp"
#include "loop/analyzer/analyzer.hpp"
#include "loop/engine/analysis.hpp"
#include "loop/engine/stamp.hpp"
#include "loop/records/dedup_key.hpp"
#include "loop/records/grain_spec.hpp"
#include "loop/replay/prefix_view.hpp"

namespace kelno::loop {
namespace {

// Runs the analyzers again at past instants, once with the configuration in force and once with
// the candidate's, and labels each would-be finding with what the records say about its key. The
// entry point loads the loop state, indexes the stored recommendations by hash and by dedup key,
// reads the audit trail and picks the steps; both arms then share these read-only inputs. Within
// an arm each step first applies the reviews recorded up to that time, then analyzes, then filters
// the queue, then marks the kept keys as open. This order matters, because the open keys and
// cooldowns left by one step decide what the next may show. The finished report is written as JSON
// by a separate function.
constexpr std::string_view kMatching =
    "recorded review decisions and Verify-gate outcomes are matched to would-be findings by dedup key";
constexpr std::string_view kModelReason = "a model is not a pure function of the evidence";
constexpr std::string_view kCommandReason = "an external command is out of process";

// The verdict of the outcome measured last (the later record of equal times).
std::optional<std::string> latest_outcome(const std::vector<OutcomeResult>& outcomes) {
  // The comparison is >=, so of two outcomes measured at the same time the one further back in the
  // list wins. An empty list gives no verdict.
  const OutcomeResult* last = nullptr;
  for (const auto& o : outcomes)
    if (last == nullptr || o.measured_at_ms >= last->measured_at_ms) last = &o;
  return last ? std::optional<std::string>(last->verdict) : std::nullopt;
}

// Returns the audit trail in time order. A failed read is reported through the error argument
// along with an empty list, so the caller must check the error before it takes an empty list for
// an empty history.
std::vector<AuditEvent> read_events(const SubstrateRead& substrate, LoopResult<void>& error) {
  std::vector<AuditEvent> events;
  auto grains = substrate.grains_of_type("observation", kLoopNamespace, GrainQuery{});
  if (!grains) {
    error = std::unexpected(std::move(grains).error());
    return events;
  }
  for (const auto& g : *grains) {
    const auto kind = g.str_field("observation_kind");
    const auto rec = g.str_field("rec_hash");
    const auto to = g.str_field("to_status");
    // Other observations share this grain type, so anything that is not a loop audit record, or
    // lacks the hash or the new status, is passed over without an error.
    if (!kind || *kind != "loop_audit" || !rec || !to) continue;
    AuditEvent e{std::string(*rec), std::string(*to), std::nullopt, g.created_at_ms};
    if (const auto from = g.str_field("from_status")) e.from_status = std::string(*from);
    // The event starts with the grain's creation time, and an integer at_ms field replaces it. An
    // unsigned value above the signed 64-bit maximum is ignored, because the cast would turn it
    // negative and sort the event before the rest; the creation time then stands.
    if (const auto it = g.fields.find("at_ms"); it != g.fields.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          e.at_ms = static_cast<std::int64_t>(v);
      } else {
        e.at_ms = it->get<std::int64_t>();
      }
    }
    events.push_back(std::move(e));
  }
  // The order is needed because apply_reviews_until walks the list with an index that only moves
  // forward. Equal times are ordered by hash, and the stable sort keeps events of one
  // recommendation at the same millisecond in the order they were read.
  std::ranges::stable_sort(events, [](const AuditEvent& a, const AuditEvent& b) {
    if (a.at_ms != b.at_ms) return a.at_ms < b.at_ms;
    return a.rec_hash < b.rec_hash;
  });
  return events;
}

// Recorded keys may be of the form stored before targets kept their case:
// a finding matches a recorded key that is its own key or its key in that
// former form.
ByKey::const_iterator find_recorded(const ByKey& by_key, const std::string& key) {
  // The key as it stands is tried first, so the former form is consulted only when there is no
  // exact entry. An empty former key means there is no second form to look up.
  auto entry = by_key.find(key);
  if (entry != by_key.end()) return entry;
  const std::string former = former_dedup_key(key);
  return former.empty() ? by_key.end() : by_key.find(former);
}

// A recorded recommendation leaves the open set: its key, and, for a key of
// the former form, the open findings whose key reads that way.
void close_finding(std::set<std::string>& open, const std::string& recorded_key) {
  open.erase(recorded_key);
  // Several open keys can share one former form, so one recorded key may close more than one
  // finding. The exact erase above does not cover these, since the open set holds keys in their
  // present form.
  std::erase_if(open, [&](const std::string& key) { return former_dedup_key(key) == recorded_key; });
}

// Tells whether a key must stay out of the queue at t. Both forms of the key are checked, because
// a strike taken from an old record is stored under the former form. A cooldown that ends exactly
// at t no longer holds: with an end of 5000, the key is held back at 4999 and free at 5000.
bool held_back(const std::set<std::string>& open, const std::map<std::string, std::int64_t>& cooldowns,
               const std::string& key, std::int64_t t) {
  const std::string former = former_dedup_key(key);
  for (const std::string* k : {&key, &former}) {
    if (k->empty()) continue;
    if (open.contains(*k)) return true;
    if (const auto cd = cooldowns.find(*k); cd != cooldowns.end() && cd->second > t) return true;
  }
  return false;
}

// Reduces all stored recommendations with this key to one label, in which an approval outranks a
// rejection. For example, a key with one rejected and one applied record reads as approved, and a
// key whose records are all pending reads as never_reviewed. Only the approved label carries an
// outcome.
std::pair<std::string, std::optional<std::string>> match(const std::string& key, const RecordedMap& recorded,
                                                         const ByKey& by_key) {
  const auto entry = find_recorded(by_key, key);
  if (entry == by_key.end()) return {"never_proposed", std::nullopt};
  std::vector<const Recorded*> list;
  for (const auto& hash : entry->second)
    if (const auto r = recorded.find(hash); r != recorded.end()) list.push_back(&r->second);
  const bool approved = std::ranges::any_of(list, [](const Recorded* r) {
    // Applied and rolled back count as approved too, since the label tells how the review went and
    // not what is in force today.
    return r->status == RecStatus::Approved || r->status == RecStatus::Applied || r->status == RecStatus::RolledBack;
  });
  if (approved) {
    std::optional<std::string> outcome;
    // Later entries overwrite earlier ones, so the outcome comes from the last listed record that
    // has one. Records without an outcome do not clear it.
    for (const Recorded* r : list)
      if (r->outcome) outcome = r->outcome;
    return {"approved", outcome};
  }
  if (std::ranges::any_of(list, [](const Recorded* r) { return r->status == RecStatus::Rejected; }))
    return {"rejected", std::nullopt};
  return {"never_reviewed", std::nullopt};
}

void write_tally(core::JsonTextWriter& w, const ReplayTally& t) {
  w.begin_object();
  w.key("findings").unsigned_integer(t.findings);
  w.key("approved").unsigned_integer(t.approved);
  w.key("rejected").unsigned_integer(t.rejected);
  w.key("never_reviewed").unsigned_integer(t.never_reviewed);
  w.key("never_proposed").unsigned_integer(t.never_proposed);
  w.key("regressed").unsigned_integer(t.regressed);
  w.key("drifted").unsigned_integer(t.drifted);
  w.key("held").unsigned_integer(t.held);
  w.end_object();
}

// Writes one arm with its keys in a fixed order. The per-analyzer tallies and the skip reasons
// come from ordered maps and so appear sorted by id, while findings keep the order in which the
// steps produced them. An absent address or outcome is left out rather than written as null.
void write_arm(core::JsonTextWriter& w, const ReplayArm& arm) {
  w.begin_object();
  w.key("total");
  write_tally(w, arm.total);
  w.key("per_analyzer").begin_object();
  for (const auto& [id, tally] : arm.per_analyzer) {
    w.key(id);
    write_tally(w, tally);
  }
  w.end_object();
  w.key("queue_per_step").begin_array();
  for (auto n : arm.queue_per_step) w.unsigned_integer(n);
  w.end_array();
  w.key("findings").begin_array();
  for (const auto& f : arm.findings) {
    w.begin_object();
    w.key("step_ms").integer(f.step_ms);
    w.key("analyzer").string(f.analyzer);
    w.key("dedup_key").string(f.dedup_key);
    w.key("summary").string(f.summary);
    w.key("severity").string(f.severity);
    w.key("target_ref").string(f.target_ref);
    if (f.address) w.key("address").string(*f.address);
    w.key("recorded").string(f.recorded);
    if (f.outcome) w.key("outcome").string(*f.outcome);
    w.end_object();
  }
  w.end_array();
  w.key("skipped").begin_object();
  for (const auto& [id, reason] : arm.skipped) w.key(id).string(reason);
  w.end_object();
  w.end_object();
}

}  // namespace

// Each finding raises exactly one of the four review counters, so these add up to the findings
// total. The last branch takes every label not named before it, which means a new label from match
// would be counted as never_proposed until it gets a branch here.
void ReplayTally::count(const ReplayFinding& f) {
  ++findings;
  if (f.recorded == "approved") {
    ++approved;
  } else if (f.recorded == "rejected") {
    ++rejected;
  } else if (f.recorded == "never_reviewed") {
    ++never_reviewed;
  } else {
    ++never_proposed;
  }
  // Outcome counters are separate from the review counters and need not add up to the approved
  // count: a finding may have no outcome, and a verdict not listed here is counted nowhere.
  if (!f.outcome) return;
  if (*f.outcome == "held" || *f.outcome == "held_costlier") {
    ++held;
  } else if (*f.outcome == "regressed") {
    ++regressed;
  } else if (*f.outcome == "drifted") {
    ++drifted;
  }
}

namespace {

// The reviews recorded up to `t`: a rejection or rollback closes the
// finding, and a rejection (or an applied revert) strikes its cooldown, as
// the live loop would have done.
void apply_reviews_until(std::int64_t t, const std::vector<AuditEvent>& events, std::size_t& next_event,
                         const RecordedMap& recorded, std::set<std::string>& open, LoopPersisted& sim) {
  // The index belongs to the caller and survives between steps, so each event is applied once.
  // With events at 10, 20 and 30 and steps at 20 and 40, the first step takes two events and the
  // second takes one. An event exactly at t is included, matching the view's cut.
  for (; next_event < events.size() && events[next_event].at_ms <= t; ++next_event) {
    const AuditEvent& e = events[next_event];
    const auto r = recorded.find(e.rec_hash);
    if (r == recorded.end()) continue;
    if (e.to_status == "rejected") {
      close_finding(open, r->second.dedup_key);
      // The strike is dated by the review and not by the step, so the cooldown does not depend on
      // how far apart the steps lie.
      strike_cooldown(sim, r->second.dedup_key, e.at_ms);
    } else if (e.to_status == "rolled_back") {
      close_finding(open, r->second.dedup_key);
    } else if (e.to_status == "applied" && r->second.revert_of) {
      // An applied revert acts on the recommendation it reverts and not on its own key, hence the
      // second lookup by hash. An approval, or the applying of anything that is no revert, leaves
      // its key open, so the finding is not queued again.
      if (const auto v = recorded.find(*r->second.revert_of); v != recorded.end()) {
        close_finding(open, v->second.dedup_key);
        strike_cooldown(sim, v->second.dedup_key, e.at_ms);
      }
    }
  }
}

// What one step produced before the queue rules: the stamped recommendations, and pairs of
// analyzer id and reason for what was left out. An id can occur more than once among the pairs.
struct StepDrafts {
  std::vector<Recommendation> stamped;
  std::vector<std::pair<std::string, std::string>> skips;
};

// Every analyzer the configuration enables, run against the substrate as it
// stood at `t`; an analyzer that cannot be replayed is named with why.
StepDrafts analyze_step(const Engine& engine, const LoopPersisted& sim, const Policy& policy, const PrefixView& view,
                        std::int64_t t, std::optional<std::int64_t> previous,
                        const std::vector<std::string>& namespaces) {
  StepDrafts out;
  const CapabilitySet caps = view.capabilities();
  const auto verdicts = latest_verdicts(sim);
  for (const auto& analyzer : engine.analyzers) {
    const AnalyzerManifest& manifest = analyzer->manifest();
    const std::string& id = manifest.id;
    // The checks run from here down and the first that fails gives the reason. An analyzer that is
    // both disabled and in need of telemetry is therefore named for the telemetry.
    if (manifest.trust_class == TrustClass::Command) {
      out.skips.emplace_back(id, "not replayed: replay");
      continue;
    }
    if (std::ranges::find(manifest.requires_caps, Capability::Telemetry) != manifest.requires_caps.end()) {
      out.skips.emplace_back(id, "not replayed: telemetry rollups are not time-indexed");
      continue;
    }
    const auto cfg = sim.config.find(id);
    const AnalyzerConfig* entry = cfg == sim.config.end() ? nullptr : &cfg->second;
    // The entry's own switch wins when it is set; an entry without one, or no entry at all, falls
    // back to the manifest's default.
    const bool enabled = entry != nullptr && entry->enabled ? *entry->enabled : manifest.default_on;
    if (!enabled) {
      out.skips.emplace_back(id, "disabled");
      continue;
    }
    if (policy.denies(analyzer_prefix(id))) {
      out.skips.emplace_back(id, "denied by host policy");
      continue;
    }
    if (const auto lacking = missing_capability(manifest.requires_caps, caps)) {
      out.skips.emplace_back(id, "missing capability: " + std::string(*lacking));
      continue;
    }
    auto params = manifest.resolve_params(entry != nullptr ? entry->params : core::Json::object());
    if (!params) {
      out.skips.emplace_back(id, params.error().to_string());
      continue;
    }
    // Namespaces set on the analyzer's entry replace the ones given for the replay; the two lists
    // are not merged.
    const std::vector<std::string>& scope =
        entry != nullptr && !entry->namespaces.empty() ? entry->namespaces : namespaces;
    // The analyzer gets the view and the time t in place of the live memory and the clock. The
    // previous step is empty on the first step of an arm.
    const AnalyzeCtx ctx{previous, view, *params, scope, {}, verdicts, t, nullptr};
    auto drafts = analyzer->analyze(ctx);
    if (!drafts) {
      out.skips.emplace_back(id, drafts.error().to_string());
      continue;
    }
    const StampSource source{id, false};
    for (auto& draft : *drafts) {
      auto rec = stamp(source, *params, std::move(draft), t, scope);
      if (!rec) {
        // A draft that cannot be stamped costs only itself. The analyzer's other drafts go on, so
        // an id can have both findings and a skip reason.
        out.skips.emplace_back(id, rec.error().to_string());
        continue;
      }
      out.stamped.push_back(std::move(*rec));
    }
  }
  return out;
}

// What the queue would have shown at `t`: above each severity floor, once
// per dedup key, and neither open already nor cooling down.
std::vector<Recommendation*> queued_at(std::vector<Recommendation>& stamped, const LoopPersisted& sim,
                                       const Policy& policy, const std::set<std::string>& open, std::int64_t t) {
  std::set<std::string> seen;
  std::vector<Recommendation*> kept;
  for (auto& rec : stamped) {
    std::optional<Severity> floor;
    if (const auto cfg = sim.config.find(rec.analyzer); cfg != sim.config.end()) floor = cfg->second.severity_floor;
    // The stricter of the two floors applies: the host policy can raise the configured floor but
    // not lower it. A finding exactly at the floor is kept.
    if (const auto p = policy.severity_floor(analyzer_prefix(rec.analyzer)); p && (!floor || *p > *floor)) floor = p;
    if (floor && rec.severity < *floor) continue;
    // The key is noted only after the floor test, so a finding that is too mild does not block a
    // more severe one with the same key later in the list.
    if (!seen.insert(rec.dedup_key).second) continue;
    if (held_back(open, sim.cooldowns, rec.dedup_key, t)) continue;
    kept.push_back(&rec);
  }
  return kept;
}

ReplayFinding finding_of(const Recommendation& rec, std::int64_t t, const PrefixView& view,
                         const RecordedMap& recorded, const ByKey& by_key) {
  auto [label, outcome] = match(rec.dedup_key, recorded, by_key);
  ReplayFinding f;
  f.step_ms = t;
  f.analyzer = rec.analyzer;
  f.dedup_key = rec.dedup_key;
  f.summary = rec.summary.render();
  f.severity = std::string(name(rec.severity));
  f.target_ref = rec.target_ref;
  if (auto spec = rec.to_grain_spec(kLoopNamespace)) {
    // The address is best effort: if the spec cannot be built or no address is found, the finding
    // is still reported, without one.
    if (auto address = view.address_of(*spec); address && *address) f.address = **address;
  }
  f.recorded = std::move(label);
  f.outcome = std::move(outcome);
  return f;
}

}  // namespace

// Runs one configuration through the steps. The steps must ascend and the events must be sorted by
// time, because the event index, the open keys and the cooldowns only move forward. The state
// passed in is copied and stays as it was, which lets replay start the second arm from the same
// point.
LoopResult<ReplayArm> replay_arm(const Engine& engine, const SubstrateRead& substrate, const LoopPersisted& state,
                                 const AnalyzerConfigMap& config, const Policy& policy,
                                 const std::vector<std::int64_t>& steps, const std::vector<std::string>& namespaces,
                                 const std::vector<AuditEvent>& events, const RecordedMap& recorded,
                                 const ByKey& by_key) {
  LoopPersisted sim = state;
  sim.config = config;
  // The stored cooldowns come from the whole recorded past, including reviews later than the first
  // step. They are cleared here and built up again from the events, of which the first step
  // applies all those up to its own time.
  sim.cooldowns.clear();
  sim.cooldown_strikes.clear();
  std::set<std::string> open;
  ReplayArm arm;
  std::size_t next_event = 0;
  std::optional<std::int64_t> previous;

  for (const std::int64_t t : steps) {
    apply_reviews_until(t, events, next_event, recorded, open, sim);
    const PrefixView view(substrate, t);
    StepDrafts drafts = analyze_step(engine, sim, policy, view, t, previous, namespaces);
    const std::vector<Recommendation*> kept = queued_at(drafts.stamped, sim, policy, open, t);
    // Only the first reason per analyzer is kept for the whole arm, so a different reason at a
    // later step does not show.
    for (auto& [id, reason] : drafts.skips) arm.skipped.try_emplace(id, reason);
    // Steps with an empty queue are recorded as zero, which keeps this list aligned with the list
    // of steps.
    arm.queue_per_step.push_back(kept.size());

    for (const Recommendation* rec : kept) {
      // Marking the key as open here holds the same finding back at later steps until a recorded
      // review closes it.
      open.insert(rec->dedup_key);
      ReplayFinding f = finding_of(*rec, t, view, recorded, by_key);
      arm.total.count(f);
      arm.per_analyzer[f.analyzer].count(f);
      arm.findings.push_back(std::move(f));
    }
    previous = t;
  }
  return arm;
}

namespace {

struct RecordedPast {
  RecordedMap recorded;
  ByKey by_key;
};

// Every stored recommendation with the status, the last outcome and the
// reverted address the loop's state gives it.
LoopResult<RecordedPast> read_recorded(const Substrate& substrate, const LoopPersisted& state) {
  auto grains = substrate.grains_of_type("recommendation", std::nullopt, GrainQuery{});
  if (!grains) return std::unexpected(std::move(grains).error());
  RecordedPast past;
  for (const auto& g : *grains) {
    auto rec = Recommendation::from_fields(g.hash, g.fields);
    // A stored record that does not parse as a recommendation is left out, and its key can then
    // read as never_proposed.
    if (!rec) continue;
    Recorded r;
    r.origin = rec->origin;
    r.dedup_key = rec->dedup_key;
    const auto status = state.status_index.find(g.hash);
    // A recommendation without an entry in the status index counts as pending.
    r.status = status == state.status_index.end() ? RecStatus::Pending : status->second;
    if (const auto o = state.outcomes.find(g.hash); o != state.outcomes.end()) r.outcome = latest_outcome(o->second);
    if (const auto* data = std::get_if<DataProposal>(&rec->proposal)) {
      if (const auto it = data->data.find("revert_of"); it != data->data.end() && it->is_string())
        r.revert_of = it->get<std::string>();
    }
    past.by_key[r.dedup_key].push_back(g.hash);
    past.recorded[g.hash] = std::move(r);
  }
  return past;
}

struct ReplayWindow {
  std::int64_t start = 0;
  std::vector<std::int64_t> steps;
};

// The times replayed: each recorded pass in the window, or a stride from its
// start. The window starts at since_ms, else at the first recorded pass.
LoopResult<ReplayWindow> replay_window(const std::vector<AuditEvent>& events, const LoopPersisted& state,
                                       const ReplayOptions& options) {
  // The set sorts the times and merges equal ones, since a pass that proposed several
  // recommendations leaves an event for each. Three first entries at 1000 and one at 2000, with a
  // last run at 3000, give the passes 1000, 2000 and 3000.
  std::set<std::int64_t> passes;
  for (const auto& e : events)
    if (e.to_status == "pending" && !e.from_status) passes.insert(e.at_ms);
  if (state.state.last_run_ms) passes.insert(*state.state.last_run_ms);

  ReplayWindow window;
  if (options.since_ms) {
    window.start = *options.since_ms;
  } else if (!passes.empty()) {
    window.start = *passes.begin();
  } else {
    return std::unexpected(
        LoopError::invalid_proposal("no recorded passes to replay through — give since_ms (or a window) and a step in the request"));
  }
  const std::int64_t end = options.until_ms;
  if (options.step.is_per_pass()) {
    for (auto t : passes)
      if (t >= window.start && t <= end) window.steps.push_back(t);
  } else {
    // Both ends are included: a start of 0, an end of 10 and a stride of 4 give the steps 0, 4 and
    // 8. The stride must be above zero or the loop would not advance, and ReplayStep::parse
    // refuses zero.
    const std::int64_t stride = options.step.stride_ms();
    // The sequence stops where the next step would pass the i64 range.
    for (std::int64_t t = window.start; t <= end;) {
      window.steps.push_back(t);
      if (__builtin_add_overflow(t, stride, &t)) break;
    }
  }
  if (window.steps.empty())
    return std::unexpected(LoopError::invalid_proposal("the window holds no step — widen it, or use a stride"));
  return window;
}

// What a replay cannot reproduce: findings of the model and of external
// commands, attached now or recorded then.
void note_not_replayed(const Engine& engine, const RecordedMap& recorded, ReplayReport& report) {
  if (engine.llm) report.not_replayed.push_back({"origin=llm (the attached backend)", std::string(kModelReason)});
  std::size_t llm_recorded = 0;
  std::size_t command_recorded = 0;
  for (const auto& [hash, r] : recorded) {
    if (r.origin.kind == Origin::Kind::Llm) ++llm_recorded;
    if (r.origin.kind == Origin::Kind::Command) ++command_recorded;
  }
  if (llm_recorded > 0)
    report.not_replayed.push_back(
        {"origin=llm (" + std::to_string(llm_recorded) + " recorded finding(s))", std::string(kModelReason)});
  bool command_named = false;
  for (const auto& analyzer : engine.analyzers) {
    if (analyzer->manifest().trust_class != TrustClass::Command) continue;
    report.not_replayed.push_back({"origin=command (" + analyzer->manifest().id + ")", std::string(kCommandReason)});
    command_named = true;
  }
  // The count of recorded command findings is given only when no attached command analyzer was
  // named above; otherwise those lines already stand for this origin.
  if (command_recorded > 0 && !command_named)
    report.not_replayed.push_back(
        {"origin=command (" + std::to_string(command_recorded) + " recorded finding(s))", std::string(kCommandReason)});
}

}  // namespace

LoopResult<ReplayReport> replay(const Engine& engine, const Substrate& substrate, ReplayCandidate candidate,
                                const ReplayOptions& options) {
  auto raw = substrate.load_state();
  if (!raw) return std::unexpected(std::move(raw).error());
  auto state = LoopPersisted::from_value(*raw);
  if (!state) return std::unexpected(std::move(state).error());
  // The state is loaded once, and both arms and the index of recorded recommendations use this
  // same copy, so differences between the arms come from configuration and policy.
  KELNO_TRY(const RecordedPast past, read_recorded(substrate, *state));

  LoopResult<void> read_error;
  const auto events = read_events(substrate, read_error);
  if (!read_error) return std::unexpected(std::move(read_error).error());
  KELNO_TRY(const ReplayWindow window, replay_window(events, *state, options));
  const std::vector<std::int64_t>& steps = window.steps;

  ReplayReport report;
  report.since_ms = window.start;
  report.until_ms = options.until_ms;
  report.step = options.step.label();
  report.steps = steps;
  report.matching = std::string(kMatching);
  note_not_replayed(engine, past.recorded, report);

  auto incumbent = replay_arm(engine, substrate, *state, state->config, engine.policy, steps, options.namespaces,
                              events, past.recorded, past.by_key);
  if (!incumbent) return std::unexpected(std::move(incumbent).error());
  AnalyzerConfigMap candidate_config = state->config;
  // A candidate entry replaces the whole entry of the same id; fields it leaves unset are not
  // filled in from the configuration in force. Analyzers the candidate does not mention keep their
  // present entry.
  for (auto& [id, entry] : candidate.config) candidate_config[id] = std::move(entry);
  const Policy& candidate_policy = candidate.policy ? *candidate.policy : engine.policy;
  auto other = replay_arm(engine, substrate, *state, candidate_config, candidate_policy, steps, options.namespaces,
                          events, past.recorded, past.by_key);
  if (!other) return std::unexpected(std::move(other).error());
  report.incumbent = std::move(*incumbent);
  report.candidate = std::move(*other);
  return report;
}

// Writes the report as one JSON object. The window is given as resolved, so since_ms is a number
// even when the request named no start.
std::string write_replay_report(const ReplayReport& r) {
  std::string out;
  core::JsonTextWriter w(out);
  w.begin_object();
  w.key("since_ms").integer(r.since_ms);
  w.key("until_ms").integer(r.until_ms);
  w.key("step").string(r.step);
  w.key("steps").begin_array();
  for (auto t : r.steps) w.integer(t);
  w.end_array();
  w.key("incumbent");
  write_arm(w, r.incumbent);
  w.key("candidate");
  write_arm(w, r.candidate);
  w.key("not_replayed").begin_array();
  for (const auto& n : r.not_replayed) w.begin_object().key("what").string(n.what).key("reason").string(n.reason).end_object();
  w.end_array();
  w.key("matching").string(r.matching);
  w.end_object();
  return out;
}

}  // namespace kelno::loop
