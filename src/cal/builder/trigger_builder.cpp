/*
 * Builds a core::Trigger from a fields object. Kind and workflow come first because the
 * constructor needs them; an unknown kind, concurrency or catchup name is refused, while most
 * other keys are passed over when their type does not fit. A separate timezone key is folded into
 * the config, so the config has to be read before it. The finished trigger is then asked whether
 * its parts fit together, which is why that check stands last.
 */
#include <limits>

#include "cal/builder/kind_builders.hpp"
#include "core/text/fill.hpp"
#include "core/schedule/trigger_error.hpp"

namespace kelno::cal {
namespace {

using core::fill;

std::unexpected<core::KelnoError> refuse(std::string message) {
  return std::unexpected(core::KelnoError::validation(std::move(message)));
}

// A JSON integer literal (no fraction, no exponent) in the signed range.
std::optional<std::int64_t> signed_literal(const nlohmann::json* v) {
  // Accepts a null pointer so that callers can pass the result of find_key straight in.
  if (v == nullptr) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values. Without the range
  // test, 9223372036854775808 would wrap to a negative number; here it gives none.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Only negative literals of parsed JSON get this far. 60.0 and 6e1 are floats to nlohmann and
  // give none.
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

core::Result<core::Trigger> build_trigger_from_json(const Fields& fields) {
  auto kind_text = read_text(fields, "kind");
  if (!kind_text) return refuse("ADD trigger requires 'kind'");
  auto kind = core::parse_trigger_kind(*kind_text);
  if (!kind)
    return refuse(fill(
        "unknown trigger kind '{}' (interval|schedule|once|polling|memory|webhook|manual|composite)",
        {*kind_text}));
  auto workflow = read_text(fields, "workflow");
  if (!workflow) return refuse("ADD trigger requires 'workflow'");
  core::Trigger t(*kind, std::string(core::strip_grain_scheme(*workflow)));

  t.connector = read_text(fields, "connector");
  t.connector_tool = read_text(fields, "connector_tool");
  t.scope = read_text(fields, "scope");
  if (const auto* v = find_key(fields, "enabled"); v != nullptr && v->is_boolean()) t.enabled = v->get<bool>();
  if (const auto* v = find_key(fields, "dedup_key"); v != nullptr && v->is_array()) t.dedup_key = text_items(*v);
  if (const auto* v = find_key(fields, "interval_secs"); v != nullptr) {
    auto n = signed_literal(v);
    // The upper bound is the largest 32-bit value. Without it the cast would turn 4294967296 into
    // 0; with it the field stays untouched.
    if (n && *n >= 0 && *n <= 0xFFFFFFFFll) t.interval_secs = static_cast<std::uint32_t>(*n);
  }
  t.cron = read_text(fields, "cron");
  t.at_ms = signed_literal(find_key(fields, "at_ms"));
  if (const auto* v = find_key(fields, "predicate")) t.predicate = *v;
  if (const auto* v = find_key(fields, "members"); v != nullptr && v->is_object()) {
    // Entries whose value is not a string are skipped, and the rest are kept by name.
    for (const auto& [name, ref] : v->items())
      if (ref.is_string()) t.members.emplace(name, ref.get<std::string>());
  }
  t.correlate = read_text(fields, "correlate");
  t.context_query = read_text(fields, "context_query");
  t.window_ms = signed_literal(find_key(fields, "window_ms"));
  if (auto c = read_text(fields, "concurrency")) {
    auto parsed = core::parse_trigger_concurrency(*c);
    if (!parsed) return refuse(fill("unknown concurrency '{}' (forbid|allow|replace)", {*c}));
    t.concurrency = *parsed;
  }
  if (auto c = read_text(fields, "catchup")) {
    auto parsed = core::parse_trigger_catchup(*c);
    if (!parsed) return refuse(fill("unknown catchup '{}' (last|none|all)", {*c}));
    t.catchup = *parsed;
  }
  if (const auto* v = find_key(fields, "config")) t.config = *v;
  if (auto tz = read_text(fields, "timezone")) {
    constexpr const char* kKey = "int:timezone";
    // With an object config, a string already under the key must equal the timezone byte for byte,
    // so "UTC" against "Etc/UTC" is refused. A missing or non-string entry is set from the
    // timezone.
    if (t.config && t.config->is_object()) {
      auto it = t.config->find(kKey);
      if (it != t.config->end() && it->is_string()) {
        const auto& declared = it->get_ref<const std::string&>();
        if (declared != *tz)
          return refuse(fill("trigger declares timezone {} but config {} is {} — they must agree (drop one)",
                             {core::schedule::quote_text(*tz), core::schedule::quote_text(kKey),
                              core::schedule::quote_text(declared)}));
      } else {
        (*t.config)[kKey] = *tz;
      }
    } else {
      // Reached when the config is absent or not an object: the trigger gets a new object that
      // holds just the timezone.
      t.config = nlohmann::json::object({{kKey, *tz}});
    }
  }
  // Gives a reason when the parts do not fit, which becomes the refusal text. Any field set after
  // this point would escape the check.
  if (auto why = t.incoherence()) return refuse(std::move(*why));
  return t;
}

}  // namespace kelno::cal
