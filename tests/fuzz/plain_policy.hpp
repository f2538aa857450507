/*
 * Reads a PlainNode tree into a loop::Policy, then judges the values in a separate step.
 * plain_policy sorts the top-level members into slots with plain_record and hands each slot to a
 * small reader; nested records repeat the same pattern. A reader answers false to refuse, and that
 * false travels up until the whole policy is none. plain_policy_refusal expects a policy that was
 * already read and checks the ranges and combinations that the shape alone lets through. Slots are
 * addressed by number, so each field table and the indexes used after it must change together.
 */
#pragma once
// A plain reading of the host loop policy, for the oracles of the policy and
// replay-request targets: the file format's rules written out over the JSON
// library's parse (every member kept, repeats included), giving the policy
// the engine's reader must give, or none when it must refuse.
//
// A record is an object (named members; an unknown or repeated key refuses;
// a required member missing refuses) or an array of its members in
// declaration order (a member with a default, or an optional one, may be
// left off the end; more entries than members refuse). An optional member
// may be null (absent); every other member must have its type. An
// enumeration is its name as a string, or an object of that one name whose
// value is null.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loop/records/policy.hpp"
#include "plain_json.hpp"
#include "plain_text.hpp"

namespace kelno::fuzz {

// Defaulted covers optional members too: this says only whether absence refuses. Whether null is
// accepted depends on the caller's choice of optional() or defaulted().
enum class Need : std::uint8_t { Required, Defaulted };

struct PlainField {
  std::string_view name;
  Need need;
};

// The members of a record by declaration index (nullptr: not given), or
// none when the record's shape refuses.
inline std::optional<std::vector<const PlainNode*>> plain_record(const PlainNode& node,
                                                                 std::span<const PlainField> fields,
                                                                 bool unknown_refused = true) {
  // The slots point into `node`, which must outlive the result. A null slot also means "not seen
  // yet", which is how a repeated key is noticed.
  std::vector<const PlainNode*> out(fields.size(), nullptr);
  if (node.is(PlainNode::Kind::Object)) {
    for (const auto& [key, value] : node.members) {
      bool known = false;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        // A repeat refuses even when both values are equal or null, since the slot holds the
        // address of the first value, not its content.
        if (out[i] != nullptr) return std::nullopt;
        out[i] = &value;
        known = true;
      }
      if (!known && unknown_refused) return std::nullopt;
    }
  } else if (node.is(PlainNode::Kind::Array)) {
    // Position stands for the name here: for the cost record, ["usd", 1.5] reads as field "usd"
    // and max_increase_ratio 1.5, while ["usd"] alone refuses below because the second member is
    // required.
    if (node.elements.size() > fields.size()) return std::nullopt;
    for (std::size_t i = 0; i < node.elements.size(); ++i) out[i] = &node.elements[i];
  } else {
    return std::nullopt;
  }
  // Runs for both forms, so callers may dereference a Required slot without a test once the result
  // itself is known to be set.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (out[i] == nullptr && fields[i].need == Need::Required) return std::nullopt;
  return out;
}

namespace plain {

using K = PlainNode::Kind;

// The readers below give no reason for a refusal, and some have already filled part of `out` by
// then, so a caller must discard the target on false.
inline bool boolean(const PlainNode& n, bool& out) {
  if (!n.is(K::Bool)) return false;
  out = n.flag;
  return true;
}
inline bool text(const PlainNode& n, std::string& out) {
  if (!n.is(K::String)) return false;
  out = n.text;
  return true;
}
// Kind decides, not value: 5 is read, but 5.0 is a Float and refuses, and so does "-0", which the
// plain parse keeps as a float.
inline bool u64(const PlainNode& n, std::uint64_t& out) {
  if (!n.is(K::Unsigned)) return false;
  out = n.u;
  return true;
}
inline bool u32(const PlainNode& n, std::uint32_t& out) {
  // The bound is tested before the cast, which would otherwise wrap: 4294967295 passes, while
  // 4294967296 refuses instead of becoming 0.
  if (!n.is(K::Unsigned) || n.u > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(n.u);
  return true;
}
// Non-negative integers arrive as Unsigned and need the upper bound; a Negative node already holds
// an int64. So 9223372036854775807 is read and 9223372036854775808 refuses.
inline bool i64(const PlainNode& n, std::int64_t& out) {
  if (n.is(K::Negative)) {
    out = n.i;
    return true;
  }
  if (!n.is(K::Unsigned) || n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = static_cast<std::int64_t>(n.u);
  return true;
}
// Integers are accepted as well as floats, so 2 and 2.0 give the same double. Sign and range are
// left to the value checks.
inline bool number(const PlainNode& n, double& out) {
  if (!n.is_number()) return false;
  out = n.as_double();
  return true;
}
// Appends to `out` without clearing it, so entries already there stay in front.
inline bool texts(const PlainNode& n, std::vector<std::string>& out) {
  if (!n.is(K::Array)) return false;
  for (const auto& e : n.elements) {
    if (!e.is(K::String)) return false;
    out.push_back(e.text);
  }
  return true;
}
// The index of the matching name is cast straight to E, so `names` must follow the enum's numeric
// order. With the severity names, "low" and {"low": null} both give index 1, while {"low": 1} and
// "Low" refuse.
template <class E>
bool enumeration(const PlainNode& n, std::span<const std::string_view> names, E& out) {
  const std::string* name = nullptr;
  if (n.is(K::String)) {
    name = &n.text;
  } else if (n.is(K::Object) && n.members.size() == 1 && n.members[0].second.is(K::Null)) {
    name = &n.members[0].first;
  } else {
    return false;
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) {
      out = static_cast<E>(i);
      return true;
    }
  return false;
}
// An optional member: absent or null is none.
template <class T, class Read>
bool optional(const PlainNode* n, std::optional<T>& out, Read read) {
  // Absence and null both succeed and leave `out` untouched. A present value is read into a
  // temporary first, so a failed read does not leave a half-filled optional.
  if (n == nullptr || n->is(K::Null)) return true;
  T value{};
  if (!read(*n, value)) return false;
  out = std::move(value);
  return true;
}
// A member with a default: absent keeps it.
template <class T, class Read>
bool defaulted(const PlainNode* n, T& out, Read read) {
  // A null value is present, so it goes to the reader, and the readers used here refuse it. The
  // target is written in place, so members missing from a nested record keep what it already held.
  return n == nullptr || read(*n, out);
}

inline constexpr std::string_view kSeverities[] = {"info", "low", "medium", "high"};

inline bool severity(const PlainNode& n, loop::Severity& out) { return enumeration(n, kSeverities, out); }

// A bare number means milliseconds: 60000 equals {"after_ms": 60000}. Zero is accepted; negative
// numbers and floats refuse in both forms.
inline bool checkpoint(const PlainNode& n, loop::Checkpoint& out) {
  constexpr std::uint64_t kI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (n.is_number()) {
    if (!n.is(K::Unsigned) || n.u > kI64) return false;
    out = loop::Checkpoint::after_ms(static_cast<std::int64_t>(n.u));
    return true;
  }
  if (!n.is(K::Object) || n.members.size() != 1 || !n.members[0].second.is(K::Unsigned)) return false;
  const auto& [unit, amount] = n.members[0];
  if (unit == "after_ms" && amount.u <= kI64) {
    out = loop::Checkpoint::after_ms(static_cast<std::int64_t>(amount.u));
    return true;
  }
  // Runs and grains are held in 32 bits, so 4294967296 refuses here although the same amount is
  // accepted as after_ms.
  if ((unit == "after_runs" || unit == "after_grains") && amount.u <= std::numeric_limits<std::uint32_t>::max()) {
    const auto v = static_cast<std::uint32_t>(amount.u);
    out = unit == "after_runs" ? loop::Checkpoint::after_runs(v) : loop::Checkpoint::after_grains(v);
    return true;
  }
  return false;
}

// Appends like texts(), and one bad element refuses the whole list.
template <class T, class Read>
bool list(const PlainNode& n, std::vector<T>& out, Read read) {
  if (!n.is(K::Array)) return false;
  for (const auto& e : n.elements) {
    T one{};
    if (!read(e, one)) return false;
    out.push_back(std::move(one));
  }
  return true;
}

inline bool grant(const PlainNode& n, loop::AutoApplyGrant& g) {
  static constexpr PlainField f[] = {{"analyzer", Need::Required}, {"targets", Need::Required},
                                     {"max_severity", Need::Required}};
  const auto m = plain_record(n, f);
  // `m` is tested first, and && stops there on a refused shape; the slots are all Required, so the
  // dereferences that follow have a node.
  return m && text(*(*m)[0], g.analyzer) && texts(*(*m)[1], g.targets) && severity(*(*m)[2], g.max_severity);
}

// A map, not a record: any key is taken and there is no array form. emplace reports a key already
// present, so {"a": "low", "a": "high"} refuses rather than keeping either value.
inline bool floors(const PlainNode& n, std::map<std::string, loop::Severity>& out) {
  if (!n.is(K::Object)) return false;
  for (const auto& [key, value] : n.members) {
    loop::Severity s{};
    if (!severity(value, s) || !out.emplace(key, s).second) return false;
  }
  return true;
}

// every_ms is signed, so -1 is read here, while the three counts refuse it. The members go through
// optional(), so [null, 10] leaves every_ms unset and sets every_grains to 10.
inline bool cadence(const PlainNode& n, loop::Cadence& c) {
  static constexpr PlainField f[] = {{"every_ms", Need::Defaulted}, {"every_grains", Need::Defaulted},
                                     {"every_events", Need::Defaulted}, {"every_sessions", Need::Defaulted}};
  const auto m = plain_record(n, f);
  return m && optional((*m)[0], c.every_ms, i64) && optional((*m)[1], c.every_grains, u64) &&
         optional((*m)[2], c.every_events, u64) && optional((*m)[3], c.every_sessions, u64);
}

// Both members go through defaulted(), so {} and [] are valid and change nothing, but [null]
// refuses, unlike in cadence().
inline bool skills(const PlainNode& n, loop::SkillAuthoring& s) {
  static constexpr PlainField f[] = {{"enabled", Need::Defaulted}, {"min_steps", Need::Defaulted}};
  const auto m = plain_record(n, f);
  return m && defaulted((*m)[0], s.enabled, boolean) && defaulted((*m)[1], s.min_steps, u32);
}

inline bool plans(const PlainNode& n, loop::PlanAuthoring& p) {
  static constexpr PlainField f[] = {{"enabled", Need::Defaulted}, {"min_nodes", Need::Defaulted}};
  const auto m = plain_record(n, f);
  return m && defaulted((*m)[0], p.enabled, boolean) && defaulted((*m)[1], p.min_nodes, u32);
}

// Reads both members, one or neither; plain_policy_refusal is what insists on exactly one.
inline bool min_effect(const PlainNode& n, loop::MinEffect& e) {
  static constexpr PlainField f[] = {{"count", Need::Defaulted}, {"points", Need::Defaulted}};
  const auto m = plain_record(n, f);
  return m && optional((*m)[0], e.count, number) && optional((*m)[1], e.points, number);
}

inline bool cost(const PlainNode& n, loop::CostBound& c) {
  static constexpr PlainField f[] = {{"field", Need::Required}, {"max_increase_ratio", Need::Required}};
  const auto m = plain_record(n, f);
  return m && text(*(*m)[0], c.field) && number(*(*m)[1], c.max_increase_ratio);
}

inline constexpr std::string_view kBaselines[] = {"newest_before_apply", "high_water"};

inline bool outcome_evalset(const PlainNode& n, loop::OutcomeEvalset& o) {
  static constexpr PlainField f[] = {{"hash", Need::Required},        {"field", Need::Required},
                                     {"higher_is_better", Need::Required}, {"horizons_ms", Need::Defaulted},
                                     {"checkpoints", Need::Defaulted}, {"baseline", Need::Defaulted},
                                     {"min_effect", Need::Defaulted},  {"cost", Need::Defaulted}};
  const auto m = plain_record(n, f);
  if (!m) return false;
  const auto& v = *m;
  // list() appends, so the vector is emptied first to make a given horizons_ms replace the
  // struct's initial entries instead of following them.
  const auto horizons = [](const PlainNode& x, std::vector<std::int64_t>& out) {
    out.clear();
    return list(x, out, i64);
  };
  const auto checkpoints = [](const PlainNode& x, std::vector<loop::Checkpoint>& out) {
    return list(x, out, checkpoint);
  };
  const auto baseline = [](const PlainNode& x, loop::BaselineKind& out) { return enumeration(x, kBaselines, out); };
  // Slots 0 to 2 are Required and may be dereferenced. Of the rest, a null min_effect or cost
  // means none, while a null horizons_ms, checkpoints or baseline refuses.
  return text(*v[0], o.hash) && text(*v[1], o.field) && boolean(*v[2], o.higher_is_better) &&
         defaulted(v[3], o.horizons_ms, horizons) && defaulted(v[4], o.checkpoints, checkpoints) &&
         defaulted(v[5], o.baseline, baseline) && optional(v[6], o.min_effect, min_effect) &&
         optional(v[7], o.cost, cost);
}

inline bool plan_replay(const PlainNode& n, loop::PlanReplayPolicy& p) {
  static constexpr PlainField f[] = {{"min_runs", Need::Defaulted}, {"require_no_worse", Need::Defaulted},
                                     {"max_out_of_support", Need::Defaulted}};
  const auto m = plain_record(n, f);
  return m && defaulted((*m)[0], p.min_runs, u32) && defaulted((*m)[1], p.require_no_worse, boolean) &&
         defaulted((*m)[2], p.max_out_of_support, number);
}

// In these four tables too, a name's position is its enum value, so reordering one would silently
// change what a policy means.
inline constexpr std::string_view kTelemetry[] = {"off", "aggregate", "full"};
inline constexpr std::string_view kObjectives[] = {"review_queue", "learner"};
inline constexpr std::string_view kAttributions[] = {"named", "anonymous"};
inline constexpr std::string_view kNearDuplicates[] = {"flag", "suppress"};

}  // namespace plain

// The policy the reader must give for this value, before the value checks;
// none when it must refuse. Every member of the file is read here.
inline std::optional<loop::Policy> plain_policy(const PlainNode& n) {
  using namespace plain;
  // The order is also that of the array form, so a member inserted in the middle shifts the
  // positions after it and the v[...] indexes below. Nothing is Required: {} and [] both give an
  // untouched Policy.
  static constexpr PlainField f[] = {
      {"auto_apply_enabled", Need::Defaulted}, {"auto_apply", Need::Defaulted},
      {"deny", Need::Defaulted},               {"severity_floors", Need::Defaulted},
      {"telemetry", Need::Defaulted},          {"discover_objective", Need::Defaulted},
      {"outcome_evalset", Need::Defaulted},    {"evidence_attribution", Need::Defaulted},
      {"cadence", Need::Defaulted},            {"skills", Need::Defaulted},
      {"min_evidence", Need::Defaulted},       {"plans", Need::Defaulted},
      {"premise_drift", Need::Defaulted},      {"premise_drift_open_all", Need::Defaulted},
      {"near_duplicate", Need::Defaulted},     {"plan_replay", Need::Defaulted},
  };
  const auto m = plain_record(n, f);
  if (!m) return std::nullopt;
  const auto& v = *m;
  // Defaults come from loop::Policy's own initial values, so none are spelled out here.
  loop::Policy p;
  const auto grants = [](const PlainNode& x, std::vector<loop::AutoApplyGrant>& out) { return list(x, out, grant); };
  // Builds a reader for one name table; `auto& out` lets the enum type follow from the member it
  // is applied to. The span is copied, but the names it views must stay alive, as the namespace
  // constants do.
  const auto one_of = [](std::span<const std::string_view> names) {
    return [names](const PlainNode& x, auto& out) { return enumeration(x, names, out); };
  };
  const bool ok = defaulted(v[0], p.auto_apply_enabled, boolean) && defaulted(v[1], p.auto_apply, grants) &&
                  defaulted(v[2], p.deny, texts) && defaulted(v[3], p.severity_floors, floors) &&
                  defaulted(v[4], p.telemetry, one_of(kTelemetry)) &&
                  defaulted(v[5], p.discover_objective, one_of(kObjectives)) &&
                  optional(v[6], p.outcome_evalset, outcome_evalset) &&
                  defaulted(v[7], p.evidence_attribution, one_of(kAttributions)) &&
                  defaulted(v[8], p.cadence, cadence) && defaulted(v[9], p.skills, skills) &&
                  defaulted(v[10], p.min_evidence, u32) && defaulted(v[11], p.plans, plans) &&
                  defaulted(v[12], p.premise_drift, boolean) && defaulted(v[13], p.premise_drift_open_all, boolean) &&
                  defaulted(v[14], p.near_duplicate, one_of(kNearDuplicates)) &&
                  optional(v[15], p.plan_replay, plan_replay);
  // The chain stops at the first refusal, leaving `p` partly filled, so it is dropped whole.
  if (!ok) return std::nullopt;
  return p;
}

// The value checks after the reading: the detail of the refusal (after
// "policy: "), or none when the policy passes them.
inline std::optional<std::string> plain_policy_refusal(const loop::Policy& p) {
  // The first failing check supplies the text, so the order counts: a policy with both a bad
  // min_effect and a bad cost is refused for min_effect.
  if (p.outcome_evalset && p.outcome_evalset->min_effect) {
    const auto& m = *p.outcome_evalset->min_effect;
    if (m.count && m.points) return "outcome_evalset.min_effect: give count or points, not both";
    if (!m.count && !m.points) return R"(outcome_evalset.min_effect: give {"count": n} or {"points": p})";
    // Exactly one of the two is set by now, so the dereference is valid either way.
    const double x = m.count ? *m.count : *m.points;
    // Written as a negated comparison so that NaN, which fails every ordering test, is refused as
    // well.
    if (!(x >= 0.0) || x == std::numeric_limits<double>::infinity())
      return "outcome_evalset.min_effect: must be a finite number \u2265 0";
  }
  if (p.outcome_evalset && p.outcome_evalset->cost) {
    const auto& c = *p.outcome_evalset->cost;
    bool blank = true;
    // Strips leading white space until something else turns up or nothing is left. An empty field
    // skips the loop and stays blank; " usd" loses its space, then stops at "u" and counts as
    // named.
    for (std::string_view rest = c.field; !rest.empty();) {
      const std::size_t w = white_prefix(rest);
      if (w == 0) {
        blank = false;
        break;
      }
      rest.remove_prefix(w);
    }
    if (blank)
      return "outcome_evalset.cost: field must name a cost field (effects, tokens, usd, wall_ms, cost_per_pass, or a "
             "harness key)";
    const double r = c.max_increase_ratio;
    // Zero is refused here, whereas min_effect accepts it.
    if (!(r > 0.0) || r == std::numeric_limits<double>::infinity())
      return "outcome_evalset.cost: max_increase_ratio must be a finite number > 0";
  }
  if (p.plan_replay) {
    const double f = p.plan_replay->max_out_of_support;
    // Both ends pass: 0 and 1 are valid, 1.01 is not, and NaN fails the range test too.
    if (!(f >= 0.0 && f <= 1.0)) return "plan_replay.max_out_of_support must be a fraction in 0..=1";
  }
  return std::nullopt;
}

}  // namespace kelno::fuzz
