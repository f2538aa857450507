/*
 * Turns the text of a host policy into a checked Policy and answers the questions asked of it.
 * Policy::from_json captures the JSON, runs the table-driven record readers over the capture, then
 * applies the value rules that no single reader can judge. The readers know no text positions: a
 * failing one leaves a pointer to its value in thread-local state, and the text is walked a second
 * time to turn that pointer into a line and column. That makes the order strict: the note is
 * cleared before reading and used while the capture is still alive. The queries at the end compare
 * analyzers by prefix.
 */
#include "loop/records/policy.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/trim.hpp"

namespace kelno::loop {
namespace {

// These tables follow the declaration order of their enums, because name() uses the enum value as
// index: TelemetryMode::Aggregate is 1 and gives "aggregate". A new enumerator needs its text at
// the same place, or name() reads the wrong entry or past the end.
constexpr std::array<std::string_view, 3> kTelemetry = {"off", "aggregate", "full"};
constexpr std::array<std::string_view, 2> kObjective = {"review_queue", "learner"};
constexpr std::array<std::string_view, 2> kAttribution = {"named", "anonymous"};
constexpr std::array<std::string_view, 2> kNearDuplicate = {"flag", "suppress"};
constexpr std::array<std::string_view, 2> kBaseline = {"newest_before_apply", "high_water"};

constexpr auto kRefuse = rec::Unknown::Refuse;
using rec::Missing;

// ---- where a refusal points ----
// The records are read from a capture, which keeps no positions, so a refusal is
// placed afterwards: while a policy text is read, every member and element
// reader notes the innermost value it failed on, and that value is found
// again in the text. The note is per thread and only taken inside
// Policy::from_json.
thread_local bool t_tracing = false;
// Points into the capture held by Policy::from_json, so it means nothing once that call has
// returned.
thread_local const BufferedJson* t_failed = nullptr;

template <auto Reader>
auto traced(const BufferedJson& value) -> decltype(Reader(value)) {
  auto r = Reader(value);
  // Inner readers return before the ones around them, so the first failure noted is the innermost.
  // The null test keeps the enclosing readers from overwriting it as the error passes outwards.
  if (!r && t_tracing && t_failed == nullptr) t_failed = &value;
  return r;
}

// A record field whose value is traced.
template <auto Member, auto Reader>
constexpr auto policy_member(std::string_view name, Missing missing = Missing::Refuse) {
  // Policy tables build their members through this wrapper. A member made with rec::field directly
  // would leave its failure unnoted, and the refusal would then point at an enclosing value.
  return rec::field<Member, traced<Reader>>(name, missing);
}

// Numbers of the policy: null is a wrong type here, unlike in stored records.
JsonResult<double> read_policy_number(const BufferedJson& value) { return core::expect_f64(value); }
// Null is accepted here as "absent", whereas read_policy_number on its own refuses it.
JsonResult<std::optional<double>> read_opt_number(const BufferedJson& value) {
  return rec::read_optional<read_policy_number>(value);
}

template <class E, std::size_t N>
JsonResult<E> read_enum(const BufferedJson& value, const std::array<std::string_view, N>& names) {
  return rec::read_unit_enum<E>(value, names);
}
JsonResult<TelemetryMode> read_telemetry(const BufferedJson& v) { return read_enum<TelemetryMode>(v, kTelemetry); }
JsonResult<DiscoverObjective> read_objective(const BufferedJson& v) {
  return read_enum<DiscoverObjective>(v, kObjective);
}
JsonResult<EvidenceAttribution> read_attribution(const BufferedJson& v) {
  return read_enum<EvidenceAttribution>(v, kAttribution);
}
JsonResult<NearDuplicateMode> read_near_duplicate(const BufferedJson& v) {
  return read_enum<NearDuplicateMode>(v, kNearDuplicate);
}
JsonResult<BaselineKind> read_baseline(const BufferedJson& v) { return read_enum<BaselineKind>(v, kBaseline); }

JsonResult<AutoApplyGrant> read_grant(const BufferedJson& value) {
  using G = AutoApplyGrant;
  // The order of the entries is part of the format, since a record may also be given as a
  // positional array; keep it equal to the declaration order in the struct. A member without a
  // Missing argument is required.
  static constexpr std::array fields = {
      policy_member<&G::analyzer, rec::read_string>("analyzer"),
      policy_member<&G::targets, read_strings>("targets"),
      policy_member<&G::max_severity, read_severity>("max_severity"),
  };
  return rec::read_struct(value, "AutoApplyGrant", fields, G{}, kRefuse);
}
JsonResult<std::vector<AutoApplyGrant>> read_grants(const BufferedJson& value) {
  // Each element is traced as well, so an unknown key inside the second grant notes that grant and
  // not the whole list. place_refusal can then look for the key among the grant's own members.
  return rec::read_list<traced<read_grant>>(value);
}

JsonResult<std::map<std::string, Severity>> read_floors(const BufferedJson& value) {
  return rec::read_text_map<read_severity>(value);  // two floors for one key: refused
}

JsonResult<Cadence> read_cadence(const BufferedJson& value) {
  using C = Cadence;
  static constexpr auto opt_u64 = rec::read_optional<rec::read_u64>;
  static constexpr std::array fields = {
      policy_member<&C::every_ms, rec::read_optional<rec::read_i64>>("every_ms", Missing::Optional),
      policy_member<&C::every_grains, opt_u64>("every_grains", Missing::Optional),
      policy_member<&C::every_events, opt_u64>("every_events", Missing::Optional),
      policy_member<&C::every_sessions, opt_u64>("every_sessions", Missing::Optional),
  };
  return rec::read_struct(value, "Cadence", fields, C{}, kRefuse);
}

JsonResult<SkillAuthoring> read_skills(const BufferedJson& value) {
  using S = SkillAuthoring;
  // Members marked Default keep the value from `S{}`: {"enabled": false} still has min_steps 2.
  static constexpr std::array fields = {
      policy_member<&S::enabled, rec::read_bool>("enabled", Missing::Default),
      policy_member<&S::min_steps, rec::read_u32>("min_steps", Missing::Default),
  };
  return rec::read_struct(value, "SkillAuthoring", fields, S{}, kRefuse);
}

JsonResult<PlanAuthoring> read_plans(const BufferedJson& value) {
  using P = PlanAuthoring;
  static constexpr std::array fields = {
      policy_member<&P::enabled, rec::read_bool>("enabled", Missing::Default),
      policy_member<&P::min_nodes, rec::read_u32>("min_nodes", Missing::Default),
  };
  return rec::read_struct(value, "PlanAuthoring", fields, P{}, kRefuse);
}

JsonResult<MinEffect> read_min_effect(const BufferedJson& value) {
  // Both members are optional to the reader, so {} and an object with both get through here;
  // check_values refuses them afterwards.
  static constexpr std::array fields = {
      policy_member<&MinEffect::count, read_opt_number>("count", Missing::Optional),
      policy_member<&MinEffect::points, read_opt_number>("points", Missing::Optional),
  };
  return rec::read_struct(value, "MinEffect", fields, MinEffect{}, kRefuse);
}

JsonResult<CostBound> read_cost_bound(const BufferedJson& value) {
  static constexpr std::array fields = {
      policy_member<&CostBound::field, rec::read_string>("field"),
      policy_member<&CostBound::max_increase_ratio, read_policy_number>("max_increase_ratio"),
  };
  return rec::read_struct(value, "CostBound", fields, CostBound{}, kRefuse);
}

JsonResult<OutcomeEvalset> read_outcome_evalset(const BufferedJson& value) {
  using O = OutcomeEvalset;
  // The first three members have no fallback, so an evalset that leaves one out is refused. For
  // horizons_ms, leaving the key out gives the default horizons, while an explicit [] stays empty.
  static constexpr std::array fields = {
      policy_member<&O::hash, rec::read_string>("hash"),
      policy_member<&O::field, rec::read_string>("field"),
      policy_member<&O::higher_is_better, rec::read_bool>("higher_is_better"),
      policy_member<&O::horizons_ms, read_i64s>("horizons_ms", Missing::Default),
      policy_member<&O::checkpoints, read_checkpoints>("checkpoints", Missing::Default),
      policy_member<&O::baseline, read_baseline>("baseline", Missing::Default),
      policy_member<&O::min_effect, rec::read_optional<read_min_effect>>("min_effect", Missing::Optional),
      policy_member<&O::cost, rec::read_optional<read_cost_bound>>("cost", Missing::Optional),
  };
  return rec::read_struct(value, "OutcomeEvalset", fields, O{}, kRefuse);
}

JsonResult<PlanReplayPolicy> read_plan_replay(const BufferedJson& value) {
  using P = PlanReplayPolicy;
  // An empty object is meaningful: it switches the replay rule on with 3 runs, no worse run
  // allowed and a limit of 0.5. Leaving plan_replay out of the policy means no such rule at all.
  static constexpr std::array fields = {
      policy_member<&P::min_runs, rec::read_u32>("min_runs", Missing::Default),
      policy_member<&P::require_no_worse, rec::read_bool>("require_no_worse", Missing::Default),
      policy_member<&P::max_out_of_support, read_policy_number>("max_out_of_support", Missing::Default),
  };
  return rec::read_struct(value, "PlanReplayPolicy", fields, P{}, kRefuse);
}

// Where each value of a capture stands in its text: the value's first byte
// and, for an object member, its key's opening quote.
struct Spot {
  // npos marks a value without a key: the root or an array element.
  std::size_t key = std::string_view::npos;
  std::size_t value = 0;
};
using Spots = std::unordered_map<const BufferedJson*, Spot>;

// The cursor walks the text the capture was read from (already read once,
// so no step can fail) in step with the capture.
void map_spots(core::JsonCursor& c, const BufferedJson& node, std::size_t key_at, Spots& spots) {
  (void)c.peek();
  // Taken after the peek, so that the offset stands on the value and not on white space before it.
  // The node's address is the map key, so the capture must not be copied or moved between reading
  // and lookup.
  spots[&node] = Spot{key_at, c.offset()};
  if (const auto* members = node.if_object()) {
    (void)c.begin_object();
    // The walk stays in step just as long as the capture lists its members in text order with
    // repeated keys kept. The bindings are references, so the addresses recorded are those the
    // readers saw.
    for (const auto& [key, value] : *members) {
      std::size_t at = c.offset();
      while (at < c.text().size() && c.text()[at] != '"') ++at;  // white space and the comma before the key
      (void)c.next_key();
      map_spots(c, value, at, spots);
    }
    (void)c.next_key();
  } else if (const auto* elements = node.if_array()) {
    (void)c.begin_array();
    for (const auto& element : *elements) {
      (void)c.next_element();
      map_spots(c, element, std::string_view::npos, spots);
    }
    (void)c.next_element();
  } else {
    (void)c.skip_value();
  }
}

// Line and column both start at 1, and the column counts bytes. With a newline at offset 1 and the
// target at offset 4, the line is 2 and the column is 4 - 2 + 1 = 3. On the first line the column
// is offset + 1.
core::JsonPosition position_at(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const std::size_t line_start = before.rfind('\n');
  return core::JsonPosition{1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')),
                            offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1};
}

// A refusal of the value `failed` (the root when none was noted) points at
// the offending key: the unknown or repeated member the message names, or
// else the key holding the value (the value itself in an array or at the
// top).
JsonError place_refusal(std::string_view text, const BufferedJson& root, const BufferedJson* failed,
                        JsonError error) {
  core::JsonCursor walk(text);
  Spots spots;
  map_spots(walk, root, std::string_view::npos, spots);
  // Policy::read itself is not traced, so a fault in the outermost record, such as an unknown
  // top-level key, arrives with no note and belongs to the root.
  const BufferedJson& node = failed != nullptr ? *failed : root;
  std::size_t offset = spots[&node].key != std::string_view::npos ? spots[&node].key : spots[&node].value;
  if (const auto* members = node.if_object()) {
    const std::string& message = error.message();
    std::vector<std::string_view> seen;
    for (const auto& [key, value] : *members) {
      // The backquote and comma after the key demand a full match, so key `a` is not taken for a
      // message about `ab`.
      const bool unknown = message.starts_with("unknown field `" + key + "`,");
      // The first occurrence is not yet in `seen`, so the position given is that of the second
      // one.
      const bool repeated = message == "duplicate field `" + key + "`" && std::ranges::find(seen, key) != seen.end();
      if (unknown || repeated) {
        offset = spots[&value].key;
        break;
      }
      seen.push_back(key);
    }
  }
  return JsonError(error.message(), position_at(text, offset));
}

LoopError invalid_policy(std::string_view detail) {
  return {LoopErrorKind::InvalidProposal, "policy: " + std::string(detail)};
}

// Holds the rules that span members or limit a range. They run on a Policy that has been read in
// full, so their messages name the member by path and carry no position.
LoopResult<void> check_values(const Policy& p) {
  if (p.outcome_evalset && p.outcome_evalset->min_effect) {
    const auto& m = *p.outcome_evalset->min_effect;
    if (m.count && m.points)
      return std::unexpected(invalid_policy("outcome_evalset.min_effect: give count or points, not both"));
    if (!m.count && !m.points)
      return std::unexpected(invalid_policy(R"(outcome_evalset.min_effect: give {"count": n} or {"points": p})"));
    // Exactly one of the two is set at this point, so the dereference is valid. Zero is allowed.
    const double v = m.count ? *m.count : *m.points;
    if (!std::isfinite(v) || v < 0.0)
      return std::unexpected(invalid_policy("outcome_evalset.min_effect: must be a finite number \u2265 0"));
  }
  if (p.outcome_evalset && p.outcome_evalset->cost) {
    const auto& c = *p.outcome_evalset->cost;
    if (core::is_blank(c.field))
      return std::unexpected(invalid_policy(
          "outcome_evalset.cost: field must name a cost field (effects, tokens, usd, wall_ms, cost_per_pass, or a "
          "harness key)"));
    // Unlike min_effect, zero is refused here: the ratio must be above 0.
    if (!std::isfinite(c.max_increase_ratio) || !(c.max_increase_ratio > 0.0))
      return std::unexpected(invalid_policy("outcome_evalset.cost: max_increase_ratio must be a finite number > 0"));
  }
  if (p.plan_replay) {
    const double f = p.plan_replay->max_out_of_support;
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    // The ends 0 and 1 are allowed.
    if (!(f >= 0.0 && f <= 1.0))
      return std::unexpected(invalid_policy("plan_replay.max_out_of_support must be a fraction in 0..=1"));
  }
  return {};
}

}  // namespace

std::string_view name(TelemetryMode v) { return kTelemetry[static_cast<std::size_t>(v)]; }
std::string_view name(DiscoverObjective v) { return kObjective[static_cast<std::size_t>(v)]; }
std::string_view name(EvidenceAttribution v) { return kAttribution[static_cast<std::size_t>(v)]; }
std::string_view name(NearDuplicateMode v) { return kNearDuplicate[static_cast<std::size_t>(v)]; }
std::string_view name(BaselineKind v) { return kBaseline[static_cast<std::size_t>(v)]; }

std::vector<std::int64_t> default_horizons() { return {86400000, 604800000, 2592000000}; }

// Explicit checkpoints replace the horizons entirely, the default ones included; the two lists are
// not merged. Sorting works on a copy, so the policy keeps the order it was given. With both lists
// empty the schedule is empty.
std::vector<Checkpoint> OutcomeEvalset::schedule() const {
  std::vector<Checkpoint> out;
  if (!checkpoints.empty()) {
    out = checkpoints;
  } else {
    for (auto ms : horizons_ms) out.push_back(Checkpoint::after_ms(ms));
  }
  sort_schedule(out);
  return out;
}

// "a/b/c" gives "a". Without a slash, find returns npos and substr keeps the whole id. The result
// is a view into the argument, so the caller's text must outlive it.
std::string_view analyzer_prefix(std::string_view analyzer_id) {
  return analyzer_id.substr(0, analyzer_id.find('/'));
}

JsonResult<Policy> Policy::read(const BufferedJson& value) {
  using P = Policy;
  // As in the nested records, this order is the positional form of the policy and must follow the
  // struct.
  static constexpr std::array fields = {
      policy_member<&P::auto_apply_enabled, rec::read_bool>("auto_apply_enabled", Missing::Default),
      policy_member<&P::auto_apply, read_grants>("auto_apply", Missing::Default),
      policy_member<&P::deny, read_strings>("deny", Missing::Default),
      policy_member<&P::severity_floors, read_floors>("severity_floors", Missing::Default),
      policy_member<&P::telemetry, read_telemetry>("telemetry", Missing::Default),
      policy_member<&P::discover_objective, read_objective>("discover_objective", Missing::Default),
      policy_member<&P::outcome_evalset, rec::read_optional<read_outcome_evalset>>("outcome_evalset", Missing::Optional),
      policy_member<&P::evidence_attribution, read_attribution>("evidence_attribution", Missing::Default),
      policy_member<&P::cadence, read_cadence>("cadence", Missing::Default),
      policy_member<&P::skills, read_skills>("skills", Missing::Default),
      policy_member<&P::min_evidence, rec::read_u32>("min_evidence", Missing::Default),
      policy_member<&P::plans, read_plans>("plans", Missing::Default),
      policy_member<&P::premise_drift, rec::read_bool>("premise_drift", Missing::Default),
      policy_member<&P::premise_drift_open_all, rec::read_bool>("premise_drift_open_all", Missing::Default),
      policy_member<&P::near_duplicate, read_near_duplicate>("near_duplicate", Missing::Default),
      policy_member<&P::plan_replay, rec::read_optional<read_plan_replay>>("plan_replay", Missing::Optional),
  };
  return rec::read_struct(value, "Policy", fields, P{}, kRefuse);
}

LoopResult<Policy> Policy::from_json(std::string_view text) {
  core::JsonCursor cursor(text);
  auto value = cursor.read_buffered();
  // A syntax error brings its own position from the cursor and needs no tracing.
  if (!value) return std::unexpected(invalid_policy(value.error().to_string()));
  t_tracing = true;
  // An earlier refusal on this thread may have left its pointer behind; without the reset,
  // traced() would keep that one and ignore the new failure.
  t_failed = nullptr;
  auto policy = read(*value);
  t_tracing = false;
  if (!policy) {
    // The noted pointer refers into `*value`, so the refusal is placed here, before the capture
    // goes out of scope.
    return std::unexpected(
        invalid_policy(place_refusal(text, *value, t_failed, std::move(policy).error()).to_string()));
  }
  // Trailing text is looked at after the record, so a bad member is reported first when both are
  // wrong.
  auto end = cursor.finish();
  if (!end) return std::unexpected(invalid_policy(end.error().to_string()));
  auto checked = check_values(*policy);
  if (!checked) return std::unexpected(std::move(checked).error());
  return std::move(*policy);
}

// Tracing is off on this road, so a failure leaves no note in t_failed.
JsonResult<std::optional<Policy>> read_opt_policy(const BufferedJson& value) {
  return rec::read_optional<Policy::read>(value);
}

// An entry counts by its prefix alone: "dup/v2" in the list denies all of "dup". The argument must
// already be cut, since one that still holds a slash can equal no prefix.
bool Policy::denies(std::string_view prefix) const {
  for (const auto& entry : deny)
    if (analyzer_prefix(entry) == prefix) return true;
  return false;
}

// Two keys such as "a/x" and "a/y" share the prefix "a". The map iterates in key order, so the
// floor of "a/x" is the one returned.
std::optional<Severity> Policy::severity_floor(std::string_view prefix) const {
  for (const auto& [key, floor] : severity_floors)
    if (analyzer_prefix(key) == prefix) return floor;
  return std::nullopt;
}

// Auto-apply is possible for the target class "memory" alone, whatever other targets a grant
// lists. The deny list and the severity floors are not consulted here; they are separate questions
// for the caller to ask.
bool Policy::grants_auto_apply(std::string_view prefix, std::string_view target_class, Severity severity) const {
  if (!auto_apply_enabled || target_class != "memory") return false;
  for (const auto& grant : auto_apply) {
    if (analyzer_prefix(grant.analyzer) != prefix) continue;
    bool memory = false;
    for (const auto& t : grant.targets) memory = memory || t == "memory";
    // A grant that falls short does not end the search, so a later grant for the same analyzer can
    // still allow a higher severity.
    if (memory && severity <= grant.max_severity) return true;
  }
  return false;
}

}  // namespace kelno::loop
