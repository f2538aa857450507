/*
 * Reads the hold and floor declarations out of `meta` rows and answers whether a destruction may
 * go ahead. There are two routes: guard_hold looks up one namespace through the backend and lets
 * an override past, while check_age_destruction_allowed loads every hold and then every floor
 * through the store and accepts no override. Both bring key suffixes to one Unicode form before
 * comparing names. A declaration that has to be read but is not JSON ends the check with an error,
 * so it is never mistaken for an absent one.
 */
#include "store/write/legal_hold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json/float_format.hpp"
#include "core/json/json_reader.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "store/clock.hpp"
#include "store/kelno.hpp"

namespace kelno::store {

namespace {

// hold_for_ns_on spells this prefix and its length of 5 out again in its SQL text, so a change
// here has to be made there too.
constexpr std::string_view kHoldPrefix = "hold:";
constexpr std::string_view kFloorPrefix = "retention_floor:";

constexpr std::string_view kHeld =
    "namespace '{}' is under a legal hold placed by {} ({}) \u2014 destruction refuses until the hold is "
    "released, or is overridden explicitly";
constexpr std::string_view kHeldForAge =
    "namespace '{}' is under a legal hold placed by {} ({}) \u2014 age-based destruction refuses until the "
    "hold is released";
constexpr std::string_view kHeldGlobal =
    "a global sweep is refused while any legal hold is live (namespace '{}', placed by {}: {}) \u2014 scope "
    "the sweep to unheld namespaces";
constexpr std::string_view kInsideFloor =
    "cutoff is younger than the {}-day retention floor on '{}' ({}) \u2014 destruction refused";

// A missing member, a member that is not text and a value that is not an object all give the same
// empty string, which then shows up as an empty name or reason in the refusal.
std::string string_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return {};
  auto it = value.find(name);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

Result<nlohmann::json> parse_row(std::string_view what, std::string_view ns, std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) {
    return std::unexpected(
        KelnoError::validation(core::fill("unreadable {} for '{}': {}", {what, ns, parsed.error().to_string()})));
  }
  return std::move(*parsed);
}

// NaN gives 0; values past the range give the nearest bound.
std::int64_t saturating_ms(double value) {
  // The range tests come before the cast because converting an out-of-range double to an integer
  // is undefined behaviour. The upper bound is 2^63, one past the largest int64, so `>=` is needed
  // there: a value equal to it does not fit either.
  if (std::isnan(value)) return 0;
  if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string key_namespace(std::string_view suffix) {
  auto normal = core::to_nfc(suffix);
  return normal ? std::move(*normal) : std::string(suffix);
}

HoldRecord HoldRecord::from_json(std::string ns, const nlohmann::json& value) {
  HoldRecord out{std::move(ns), string_member(value, "because"), string_member(value, "placed_by"), 0};
  if (value.is_object()) {
    auto at = value.find("at_ms");
    if (at != value.end() && at->is_number_integer()) {
      // nlohmann's parser stores non-negative integers as unsigned, so an ordinary time such as
      // 1700000000000 takes this branch and negative ones take the other. An unsigned value past
      // the int64 maximum leaves at_ms at 0 rather than wrapping negative.
      if (at->is_number_unsigned()) {
        const auto u = at->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          out.at_ms = static_cast<std::int64_t>(u);
        }
      } else {
        out.at_ms = at->get<std::int64_t>();
      }
    }
  }
  return out;
}

Result<HoldOverride> HoldOverride::make(std::string authority, std::string because) {
  if (core::trim_white_space(authority).empty() || core::trim_white_space(because).empty()) {
    return std::unexpected(
        KelnoError::validation("overriding a legal hold requires a non-empty authority and because"));
  }
  return HoldOverride{std::move(authority), std::move(because)};
}

Result<std::optional<HoldRecord>> hold_for_ns_on(Db& db, std::string_view ns_given) {
  KELNO_TRY(const std::string ns, core::to_nfc(ns_given));
  const std::string key = std::string(kHoldPrefix) + ns;
  // The usual case is settled by this exact key lookup, since `ns` is already in NFC.
  KELNO_TRY(auto rows, db.query("SELECT k, v FROM meta WHERE k = ?1", {SqlValue{key}}));
  // A key written in another Unicode form (by a bundle or a host's own
  // tool) still holds the namespace it names. Only a namespace beyond ASCII
  // has other forms, and only then are the hold rows read.
  const bool ascii = std::ranges::all_of(ns, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (rows.empty() && !ascii) {
    KELNO_TRY(rows, db.query("SELECT k, v FROM meta WHERE substr(k, 1, 5) = 'hold:'", {}));
  }
  for (const Row& row : rows) {
    auto key = row.text(0);
    auto text = row.text(1);
    if (!key || !text || !key->starts_with(kHoldPrefix)) continue;
    // After the wider query the rows belong to many namespaces, and this test picks the right one.
    // It comes before the parse, so an unreadable row of another namespace does not fail this
    // lookup.
    if (key_namespace(key->substr(kHoldPrefix.size())) != ns) continue;
    KELNO_TRY(auto parsed, parse_row("hold", ns, *text));
    return std::optional<HoldRecord>(HoldRecord::from_json(ns, parsed));
  }
  return std::optional<HoldRecord>{};
}

Result<std::optional<HoldRecord>> guard_hold(Db& db, std::string_view ns, const std::optional<HoldOverride>& override_) {
  // The lookup runs even when an override is given: the caller needs the hold it overrode, and an
  // unreadable hold row is an error that the override does not get past.
  KELNO_TRY(auto hold, hold_for_ns_on(db, ns));
  if (!hold || override_) return hold;
  return std::unexpected(KelnoError::legal_hold(core::fill(kHeld, {hold->ns, hold->placed_by, hold->because})));
}

Result<std::vector<HoldRecord>> hold_records(Kelno& store) {
  KELNO_TRY(auto rows, store.meta_scan(kHoldPrefix));
  std::vector<HoldRecord> out;
  out.reserve(rows.size());
  for (auto& [key_ns, text] : rows) {
    std::string ns = key_namespace(key_ns);
    // Every row is parsed here, so a single unreadable hold, whichever namespace it names, fails
    // the whole listing and with it every age sweep.
    KELNO_TRY(auto parsed, parse_row("hold", ns, text));
    out.push_back(HoldRecord::from_json(std::move(ns), parsed));
  }
  // Two keys spelled differently may give the same namespace. Both records are kept, in scan
  // order, and a search by name meets the first.
  std::ranges::stable_sort(out, {}, &HoldRecord::ns);
  return out;
}

Result<std::vector<RetentionFloor>> retention_floors(Kelno& store) {
  KELNO_TRY(auto rows, store.meta_scan(kFloorPrefix));
  std::vector<RetentionFloor> out;
  out.reserve(rows.size());
  for (auto& [key_ns, text] : rows) {
    std::string ns = key_namespace(key_ns);
    KELNO_TRY(auto parsed, parse_row("retention floor", ns, text));
    RetentionFloor floor{std::move(ns), 0.0, string_member(parsed, "because")};
    if (parsed.is_object()) {
      // Without a numeric min_days the floor stays at 0 days, which puts its limit at the present
      // moment: only a cutoff in the future is refused.
      auto days = parsed.find("min_days");
      if (days != parsed.end() && days->is_number()) floor.min_days = days->get<double>();
    }
    out.push_back(std::move(floor));
  }
  std::ranges::stable_sort(out, {}, &RetentionFloor::ns);
  return out;
}

Result<void> check_age_destruction_allowed(Kelno& store, const std::optional<std::string>& ns_given,
                                           std::int64_t cutoff_ms) {
  std::optional<std::string> ns;
  if (ns_given) {
    KELNO_TRY(ns, core::to_nfc(*ns_given));
  }
  KELNO_TRY(auto holds, hold_records(store));
  // Holds are tested before the clock or any floor is read. A sweep of one namespace is stopped
  // only by a hold on that namespace.
  if (ns) {
    auto held = std::ranges::find(holds, *ns, &HoldRecord::ns);
    if (held != holds.end()) {
      return std::unexpected(
          KelnoError::legal_hold(core::fill(kHeldForAge, {held->ns, held->placed_by, held->because})));
    }
  } else if (!holds.empty()) {
    // The list is sorted, so the refusal names the lowest held namespace whatever order the rows
    // were scanned in.
    const HoldRecord& first = holds.front();
    return std::unexpected(
        KelnoError::legal_hold(core::fill(kHeldGlobal, {first.ns, first.placed_by, first.because})));
  }
  const std::int64_t now = now_ms();
  KELNO_TRY(auto floors, retention_floors(store));
  for (const RetentionFloor& floor : floors) {
    // A global sweep has no `ns`, so each floor applies to it, and the cutoff must satisfy the
    // longest of them.
    if (ns && floor.ns != *ns) continue;
    // With min_days 30 this is 2592000000 ms. If now is 1700000000000, the limit is 1697408000000:
    // a cutoff equal to it passes, and one a millisecond later is refused.
    const std::int64_t floor_ms = saturating_ms(floor.min_days * 86400000.0);
    std::int64_t limit = 0;
    // Saturating subtraction: a huge floor refuses every cutoff.
    if (__builtin_sub_overflow(now, floor_ms, &limit)) {
      // For a clock after 1970 the subtraction overflows only with a hugely negative floor. The
      // limit then becomes the int64 maximum, which no cutoff exceeds.
      limit = floor_ms > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    if (cutoff_ms > limit) {
      return std::unexpected(KelnoError::validation(
          core::fill(kInsideFloor, {core::format_float_plain(floor.min_days), floor.ns, floor.because})));
    }
  }
  return {};
}

}  // namespace kelno::store
