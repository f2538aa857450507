/*
 * Judges WHERE conditions against one grain and supplies the texts used to explain them. A
 * condition tree is walked recursively: each leaf looks up its field through resolve_grain_field,
 * comparison leaves then go through grain_matches_condition, and the inner nodes combine the
 * results in three-valued logic. An undecided leaf travels upward as an empty optional, so
 * negation cannot turn a missing field into a match. Field suggestions and literal texts stand
 * apart from this walk and read no grain.
 */
#include "cal/exec/where_eval.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "cal/ast/box.hpp"
#include "cal/diagnostic_text.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::cal {
namespace {

// Counts the segments after the root field, so a name may have nine parts in all.
constexpr std::size_t kMaxPathSegments = 8;
// Equality of numbers within one unit of double rounding at 1.0.
constexpr double kNumberEpsilon = 2.220446049250313e-16;

std::optional<core::Json> field_of(const CalGrainResult& grain, std::string_view key) {
  if (!grain.fields.is_object()) return std::nullopt;
  auto it = grain.fields.find(key);
  if (it == grain.fields.end()) return std::nullopt;
  return *it;
}

// Decimal digits with at most one leading "+"; no sign, no overflow.
std::optional<std::uint64_t> parse_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so far,
    // a next digit 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Needs a dot in the name, which resolve_grain_field checks first. For "steps.0.tool" it takes the
// field steps, then element 0, then the member tool; a step that does not fit gives none.
std::optional<core::Json> walk_path(const CalGrainResult& grain, std::string_view name) {
  const auto dot = name.find('.');
  auto root = field_of(grain, name.substr(0, dot));
  if (!root) return std::nullopt;
  core::Json current = std::move(*root);
  // Only the root is unpacked from embedded JSON text. A string met further down is a plain value,
  // and a path that tries to go into it ends as missing.
  if (current.is_string()) {
    auto parsed = core::parse_json(current.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    current = std::move(*parsed);
  }
  std::string_view rest = name.substr(dot + 1);
  std::size_t segments = 0;
  while (true) {
    const auto next = rest.find('.');
    const std::string_view segment = rest.substr(0, next);
    if (++segments > kMaxPathSegments) return std::nullopt;
    if (current.is_object()) {
      auto it = current.find(segment);
      if (it == current.end()) return std::nullopt;
      // The child lives inside current, so it is copied out before current is replaced.
      core::Json inner = *it;
      current = std::move(inner);
    } else if (current.is_array()) {
      const auto index = parse_index(segment);
      if (!index || *index >= current.size()) return std::nullopt;
      core::Json inner = current[static_cast<std::size_t>(*index)];
      current = std::move(inner);
    } else {
      return std::nullopt;
    }
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return current;
}

// Types must agree: the number 5 does not equal the text "5". Hash, array and parameter values
// fall to the last case and equal no field.
bool equals(const core::Json& field, const Value& value) {
  return std::visit(
      overloaded{
          [&](const StringValue& v) { return field.is_string() && field.get_ref<const std::string&>() == v.value; },
          [&](const NumberValue& v) {
            // The tolerance is absolute. 0.1 + 0.2 differs from 0.3 by about 5.6e-17 and counts as
            // equal, but from 2.0 upward neighbouring doubles lie further apart than this, so
            // equality is exact there.
            return field.is_number() && std::fabs(field.get<double>() - v.value) < kNumberEpsilon;
          },
          [&](const BooleanValue& v) { return field.is_boolean() && field.get<bool>() == v.value; },
          [](const auto&) { return false; },
      },
      value.node);
}

// Folds only A to Z, without a locale; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A false side decides the result even if the other is undecided. An empty optional equals neither
// true nor false, so the comparisons keep undecided apart from false, which a test like !l would
// not.
Truth truth_and(Truth l, Truth r) {
  if (l == false || r == false) return false;
  if (l == true && r == true) return true;
  return std::nullopt;
}

// Mirrors truth_and: one true side is enough, and undecided with false stays undecided.
Truth truth_or(Truth l, Truth r) {
  if (l == true || r == true) return true;
  if (l == false && r == false) return false;
  return std::nullopt;
}

// Text leaves: missing is undecided, null or a non-text is false.
template <class Pred>
Truth text_leaf(const CalGrainResult& grain, std::string_view field, Pred pred) {
  const auto value = resolve_grain_field(grain, field);
  if (!value) return std::nullopt;
  if (!value->is_string()) return false;
  return pred(std::string_view(value->get_ref<const std::string&>()));
}

// Sorted by length, not by alphabet, so a lookup must scan it. The size is written out: adding a
// name means raising it, and raising it too far would leave empty names at the end.
constexpr std::array<std::string_view, 75> kTypeSpecificFields{
    "role", "plan", "node", "name", "kind", "tool", "unit", "cron", "nodes", "edges", "input", "value",
    "title", "scope", "object", "run_id", "status", "sensor", "domain", "subject", "content", "context",
    "history", "binding", "retries", "purpose", "granted", "version", "enabled", "relation", "model_id",
    "bindings", "is_error", "deadline", "premises", "analyzer", "severity", "workflow", "tool_name",
    "threshold", "dedup_key", "connector", "confidence", "session_id", "created_at", "goal_state",
    "depends_on", "conclusion", "expires_at", "holder_did", "target_ref", "rec_status", "stop_reason",
    "duration_ms", "observer_id", "description", "parent_hash", "grantor_did", "grantee_did",
    "subject_did", "proficiency", "when_to_use", "tool_call_id", "tool_content", "transferable",
    "instructions", "observer_type", "assigned_agent", "reasoning_type", "consent_action",
    "practice_count", "agreement_count", "parent_message_id", "last_practiced_at",
    "participating_observers"};

}  // namespace

// The fixed names are tested first and so hide a stored field of the same name.
std::optional<core::Json> resolve_grain_field(const CalGrainResult& grain, std::string_view name) {
  if (name == "hash") return core::Json(grain.hash);
  if (name == "type" || name == "grain_type") return core::Json(grain.grain_type);
  if (name == "score") {
    // A NaN or infinite score reads as missing, so a comparison on it is undecided instead of
    // false.
    if (!std::isfinite(grain.score)) return std::nullopt;
    return core::Json(grain.score);
  }
  const bool is_tool = grain.grain_type == "tool";
  // The defaults apply only if a tool grain lacks the field altogether; a stored null is returned
  // as null.
  if (name == "kind" && is_tool && !field_of(grain, "kind")) return core::Json("execution");
  if (name == "status" && is_tool && !field_of(grain, "status")) return core::Json("completed");
  if (name.find('.') == std::string_view::npos) return field_of(grain, name);
  return walk_path(grain, name);
}

bool grain_matches_condition(const CalGrainResult& grain, std::string_view field, Comparator comparator,
                             const Value& value) {
  const auto resolved = resolve_grain_field(grain, field);
  const Value* compared = &value;
  // Declared outside the if because compared may point to it until the end of the function.
  Value stripped;
  if (field == "hash") {
    // A hash given as "sha256:ab12" is compared as "ab12"; 7 is the length of the prefix.
    if (const auto* s = std::get_if<StringValue>(&value.node); s && s->value.starts_with("sha256:")) {
      stripped = Value::string(s->value.substr(7));
      compared = &stripped;
    }
  }
  if (!resolved) return false;
  const core::Json& f = *resolved;
  const auto* number = std::get_if<NumberValue>(&compared->node);
  switch (comparator) {
    case Comparator::Eq:
      return equals(f, *compared);
    case Comparator::NotEq:
      // Null satisfies neither Eq nor NotEq, and a missing field has already returned false. A
      // value of another type does count as different: 5 is not equal to "5".
      return !f.is_null() && !equals(f, *compared);
    case Comparator::Gte:
      // Ordering exists for numbers only. The text "10" is neither above nor below 5, so all four
      // order tests give false on it.
      return number && f.is_number() && f.get<double>() >= number->value;
    case Comparator::Lte:
      return number && f.is_number() && f.get<double>() <= number->value;
    case Comparator::Gt:
      return number && f.is_number() && f.get<double>() > number->value;
    case Comparator::Lt:
      return number && f.is_number() && f.get<double>() < number->value;
  }
  return false;
}

Truth grain_condition_truth(const CalGrainResult& grain, const Condition& condition) {
  // Tells a field without a usable value apart from a failed comparison. Without this test, NOT
  // (age > 5) would keep a grain that has no age, because grain_matches_condition answers false
  // for it.
  auto present = [&](std::string_view field) -> Truth {
    const auto v = resolve_grain_field(grain, field);
    if (!v || v->is_null()) return std::nullopt;
    return true;
  };
  return std::visit(
      overloaded{
          [&](const ComparisonCond& c) -> Truth {
            if (!present(c.field)) return std::nullopt;
            return grain_matches_condition(grain, c.field, c.comparator, c.value);
          },
          [&](const InCond& c) -> Truth {
            if (!present(c.field)) return std::nullopt;
            // An empty list gives false here and true for NotInCond, provided the field is
            // present.
            return std::any_of(c.values.begin(), c.values.end(), [&](const Value& v) {
              return grain_matches_condition(grain, c.field, Comparator::Eq, v);
            });
          },
          [&](const NotInCond& c) -> Truth {
            if (!present(c.field)) return std::nullopt;
            return std::none_of(c.values.begin(), c.values.end(), [&](const Value& v) {
              return grain_matches_condition(grain, c.field, Comparator::Eq, v);
            });
          },
          [&](const IsNullCond& c) -> Truth { return !present(c.field).has_value(); },
          [&](const IsNotNullCond& c) -> Truth { return present(c.field).has_value(); },
          [&](const ContainsCond& c) -> Truth {
            return text_leaf(grain, c.field, [&](std::string_view s) { return s.find(c.value) != s.npos; });
          },
          [&](const StartsWithCond& c) -> Truth {
            return text_leaf(grain, c.field, [&](std::string_view s) { return s.starts_with(c.value); });
          },
          [&](const IsCategoryCond& c) -> Truth {
            return text_leaf(grain, c.field, [&](std::string_view s) { return ascii_iequal(s, c.category); });
          },
          [&](const AndCond& c) -> Truth {
            // Both sides always evaluated, left first.
            const Truth l = grain_condition_truth(grain, *c.left);
            const Truth r = grain_condition_truth(grain, *c.right);
            return truth_and(l, r);
          },
          [&](const OrCond& c) -> Truth {
            const Truth l = grain_condition_truth(grain, *c.left);
            const Truth r = grain_condition_truth(grain, *c.right);
            return truth_or(l, r);
          },
          [&](const NotCond& c) -> Truth {
            const Truth t = grain_condition_truth(grain, *c.inner);
            // Asks whether the inner result is undecided, not whether it is false; only a decided
            // result is negated.
            if (!t) return std::nullopt;
            return !*t;
          },
      },
      condition.node);
}

bool is_known_type_specific_field(std::string_view name) {
  return std::find(kTypeSpecificFields.begin(), kTypeSpecificFields.end(), name) != kTypeSpecificFields.end();
}

std::optional<std::string> suggest_field(std::string_view name, GrainTypePlural grain_type) {
  if (grain_type != GrainTypePlural::All) {
    // Relies on both enums numbering their kinds alike. All stands for no single kind, so it is
    // kept out of the cast.
    const auto kind = static_cast<core::GrainType>(static_cast<std::uint8_t>(grain_type));
    for (std::string_view f : core::registry::meta(kind).queryable_fields) {
      // Containment counts both ways and the first hit in registry order wins: "conf" finds a
      // listed "confidence", and "tool_names" finds a listed "tool_name". An empty name is
      // contained in every field, so it gets the first one.
      if (f.find(name) != std::string_view::npos || name.find(f) != std::string_view::npos) {
        return std::string(f);
      }
    }
  }
  if (is_known_type_specific_field(name)) {
    return "'" + std::string(name) + "' exists on a different grain type, not on " +
           std::string(as_str(grain_type));
  }
  return std::nullopt;
}

std::string value_to_cal_literal(const Value& value) {
  return std::visit(
      overloaded{
          [](const StringValue& v) {
            std::string out = "\"";
            for (char c : v.value) {
              if (c == '\\') out += "\\\\";
              else if (c == '"') out += "\\\"";
              else out += c;
            }
            return out + "\"";
          },
          [](const NumberValue& v) { return plain_number(v.value); },
          [](const BooleanValue& v) { return std::string(v.value ? "true" : "false"); },
          [](const ArrayValue& v) {
            std::string out = "[";
            for (std::size_t i = 0; i < v.values.size(); ++i) {
              if (i) out += ", ";
              out += value_to_cal_literal(v.values[i]);
            }
            return out + "]";
          },
          [](const HashValue& v) { return "#" + v.value; },
          [](const ParameterValue& v) { return "$" + v.name; },
      },
      value.node);
}

}  // namespace kelno::cal
