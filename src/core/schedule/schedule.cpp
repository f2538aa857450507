/*
 * Works out when a trigger is next due, what follows a firing, how an instant reads in the
 * trigger's zone, and whether a trigger is acceptable at all. Instants are milliseconds since the
 * Unix epoch; an empty optional means no further due time, while an error means the trigger can't
 * be evaluated. next_due_after picks the rule by kind, cron patterns go through next_schedule, and
 * advance_after_firing repeats next_due_after to get past missed times. No state is kept between
 * calls.
 */
#include "core/schedule/schedule.hpp"

#include <array>
#include <chrono>
#include "core/text/fill.hpp"
#include <limits>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include "core/hash.hpp"
#include "core/schedule/context_query.hpp"
#include "core/schedule/zone.hpp"

namespace kelno::core::schedule {
namespace {

using Seconds = cctz::time_point<cctz::seconds>;

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
// Calendar years the schedules accept; far beyond any real schedule, and
// small enough that every instant in them converts to milliseconds.
constexpr cctz::year_t kMaxYear = 262143;
// How many pattern matches next_schedule tries in a named zone before it gives up.
constexpr int kLocalAttempts = 8;
// The furthest a match inside a clock gap may be moved forward, in seconds.
constexpr std::int64_t kMaxGapSeconds = 3600;
// Bounds the work of advance_after_firing after a long pause with a short interval.
constexpr int kCatchupSteps = 10000;

// Rounds toward negative infinity, where `/` rounds toward zero. For -1 ms this gives second -1,
// so a search strictly after it can still find second 0; plain division would give 0 and skip that
// match.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool in_range(const cctz::civil_second& c) { return c.year() >= -kMaxYear && c.year() <= kMaxYear; }

// The multiplication relies on the year having passed in_range, which keeps the product within 64
// bits.
std::int64_t to_ms(const Seconds& t) { return t.time_since_epoch().count() * 1000; }

// A missing pattern becomes empty text, which the cron parser rejects with its own message.
std::string cron_text(const Trigger& t) { return t.cron.value_or(std::string()); }

TriggerError unusable(const Trigger& t, std::string detail) {
  return TriggerError::schedule_unusable(cron_text(t), std::move(detail));
}

// Finds the first match strictly after `after`. Without a named zone the pattern is matched in
// UTC, where each wall-clock time is exactly one instant. In a named zone it is matched on local
// time, and the lookup then decides which instant a skipped or repeated local time means.
TriggerResult<std::optional<std::int64_t>> next_schedule(const Trigger& t, std::int64_t after) {
  KELNO_TRY(CronSpec spec, parse_cron(cron_text(t)));
  const Seconds after_s{cctz::seconds(floor_div(after, 1000))};
  const cctz::civil_second after_utc = cctz::convert(after_s, cctz::utc_time_zone());
  if (!in_range(after_utc)) return std::unexpected(unusable(t, fill("{} is not a representable instant", {num(after)})));

  std::optional<std::string> zone_name = trigger_zone(t);
  if (!zone_name) {
    auto hit = next_cron_match(spec, after_utc);
    if (!hit) return std::unexpected(unusable(t, hit.error()));
    if (!in_range(*hit)) return std::unexpected(unusable(t, "instant out of range"));
    return to_ms(cctz::convert(*hit, cctz::utc_time_zone()));
  }
  std::optional<cctz::time_zone> tz = load_zone(*zone_name);
  if (!tz)
    return std::unexpected(unusable(
        t, fill("timezone {} is not a zone name this build knows", {quote_text(*zone_name)})));

  cctz::civil_second start = cctz::convert(after_s, *tz);
  for (int attempt = 0; attempt < kLocalAttempts; ++attempt) {
    auto hit = next_cron_match(spec, start);
    if (!hit) return std::unexpected(unusable(t, hit.error()));
    if (!in_range(*hit)) return std::unexpected(unusable(t, "instant out of range while resolving a DST fold"));
    const cctz::time_zone::civil_lookup look = tz->lookup(*hit);
    Seconds instant;
    switch (look.kind) {
      case cctz::time_zone::civil_lookup::UNIQUE:
        instant = look.pre;
        break;
      case cctz::time_zone::civil_lookup::SKIPPED: {
        // The first existing wall-clock time after the gap is the transition.
        const cctz::civil_second moved = cctz::convert(look.trans, *tz);
        // In New York on 2025-03-09, 02:30 doesn't exist and moves to 03:00, 1800 seconds on, so
        // it fires at the transition. A match at 02:00 moves exactly 3600 seconds and still
        // passes; a larger shift is an error.
        if (moved - *hit > kMaxGapSeconds)
          return std::unexpected(unusable(
              t, fill("local time {} does not exist in {} and no existing time follows within {} "
                   "seconds",
                   {civil_text(*hit), *zone_name, num(kMaxGapSeconds)})));
        instant = look.trans;
        break;
      }
      case cctz::time_zone::civil_lookup::REPEATED:
        // `pre` is the first pass, so a repeated local time fires once. In New York on 2025-11-02,
        // 01:30 means 05:30 UTC. With `after` at 06:10 UTC that is already past, and the search
        // resumes from 01:59:59 local, making 02:00:00 the next candidate.
        instant = look.pre;
        if (to_ms(instant) <= after) {
          // `after` lies in the second pass of the repeated hour. Every
          // wall-clock time left in that hour fires in its first pass, which
          // is already behind `after`; go on from the end of the hour.
          start = cctz::convert(look.trans - cctz::seconds(1), *tz);
          continue;
        }
        break;
    }
    if (to_ms(instant) > after) return to_ms(instant);
    const cctz::civil_second next_start = cctz::convert(instant + cctz::seconds(1), *tz);
    if (!in_range(next_start))
      return std::unexpected(unusable(t, "instant out of range while resolving a DST fold"));
    start = next_start;
  }
  return std::unexpected(unusable(
      t, fill("no occurrence strictly after {} in {} within the DST search bound",
              {num(after), *zone_name})));
}

constexpr std::array<std::string_view, 11> kConditionKinds{
    "comparison", "in",  "not_in", "is_null", "is_not_null", "contains",
    "starts_with", "and", "or",     "not",     "is_category"};

// Used by validate when it is given no reader. It checks the `kind` of the outermost object and
// looks no deeper, and on success it returns an empty list of names.
TriggerResult<std::vector<std::string>> read_predicate_shape(const nlohmann::json& p) {
  auto bad = [](std::string why) {
    return std::unexpected(TriggerError::malformed("stored predicate is unreadable: " + why));
  };
  if (!p.is_object()) return bad("expected a condition object with a \"kind\" key");
  auto it = p.find("kind");
  if (it == p.end()) return bad("missing field `kind`");
  if (!it->is_string()) return bad("`kind` must be a string");
  const auto& k = it->get_ref<const std::string&>();
  for (std::string_view known : kConditionKinds)
    if (k == known) return std::vector<std::string>{};
  return bad(fill("unknown condition kind {}", {quote_text(k)}));
}

}  // namespace

TriggerResult<CronSpec> parse_cron(std::string_view text) {
  auto spec = parse_cron_pattern(text);
  if (!spec) return std::unexpected(TriggerError::schedule_unusable(std::string(text), spec.error()));
  return *spec;
}

// Empty means the pattern is read in UTC; that covers an absent or non-string setting as well as
// `UTC` in any case. OR with 0x20 lowers an ASCII letter: `U` 0x55 becomes `u` 0x75. Other
// spellings, such as `Etc/UTC`, count as named zones and must load.
std::optional<std::string> trigger_zone(const Trigger& t) {
  if (!t.config || !t.config->is_object()) return std::nullopt;
  auto it = t.config->find("int:timezone");
  if (it == t.config->end() || !it->is_string()) return std::nullopt;
  const auto& name = it->get_ref<const std::string&>();
  if (name.size() == 3 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 't' &&
      (name[2] | 0x20) == 'c')
    return std::nullopt;
  return name;
}

TriggerResult<std::optional<std::int64_t>> next_due_after(const Trigger& t, std::int64_t after) {
  switch (t.kind) {
    case TriggerKind::Interval:
    case TriggerKind::Polling: {
      if (!t.interval_secs)
        return std::unexpected(
            TriggerError::malformed(fill("a {} trigger needs interval_secs", {as_str(t.kind)})));
      const std::int64_t step = static_cast<std::int64_t>(*t.interval_secs) * 1000;
      // Comparing with `kMaxMs - step` detects overflow before the addition could cause it, and
      // the result then stays at kMaxMs. Otherwise the interval counts from the instant passed in:
      // 60 seconds after 5000 gives 65000.
      return after > kMaxMs - step ? kMaxMs : after + step;
    }
    case TriggerKind::Once:
      if (!t.at_ms) return std::unexpected(TriggerError::malformed("a once trigger needs at_ms"));
      // Strictly later, so asking again from the firing instant itself yields nothing and the
      // trigger is finished.
      if (*t.at_ms > after) return *t.at_ms;
      return std::optional<std::int64_t>{};
    case TriggerKind::Schedule:
      return next_schedule(t, after);
    case TriggerKind::Memory:
    case TriggerKind::Webhook:
    case TriggerKind::Manual:
    case TriggerKind::Composite:
      break;
  }
  // These kinds have no due time of their own on the clock.
  return std::optional<std::int64_t>{};
}

TriggerResult<std::optional<std::int64_t>> advance_after_firing(const Trigger& t,
                                                                std::int64_t fired,
                                                                std::int64_t now) {
  KELNO_TRY(std::optional<std::int64_t> next, next_due_after(t, fired));
  if (!next) return next;
  // With TriggerCatchup::All an overdue time is returned as it is, so missed firings come up one
  // by one. Otherwise the code below skips to a time after `now`.
  if (*next > now || t.catchup == TriggerCatchup::All) return next;
  std::int64_t last = *next;
  // Stepping from the last due time keeps an interval in phase. With 60 seconds, `fired` 0 and
  // `now` 150000, it passes 60000 and 120000 and returns 180000; counting from `now` would give
  // 210000.
  for (int step = 0; step < kCatchupSteps; ++step) {
    KELNO_TRY(std::optional<std::int64_t> following, next_due_after(t, last));
    // No progress happens when a once trigger has run out or an interval is stuck at kMaxMs;
    // without this check the loop would spin through its remaining steps.
    if (!following || *following <= last) break;
    last = *following;
    if (last > now) return last;
  }
  // Reached when the steps run out or the loop stops early. Here an interval does restart its
  // phase at `now`.
  KELNO_TRY(std::optional<std::int64_t> from_now, next_due_after(t, now));
  if (from_now) return from_now;
  // A once trigger whose time fell between `fired` and `now` ends here, so its overdue instant is
  // still returned.
  return last;
}

// Gives text just for a schedule trigger in a named zone that loads; any other case yields
// nothing, not an error. For America/New_York, 1741503600000 reads `2025-03-09T03:00:00-04:00
// America/New_York`.
std::optional<std::string> render_local(const Trigger& t, std::int64_t instant) {
  if (t.kind != TriggerKind::Schedule) return std::nullopt;
  std::optional<std::string> zone_name = trigger_zone(t);
  if (!zone_name) return std::nullopt;
  std::optional<cctz::time_zone> tz = load_zone(*zone_name);
  if (!tz) return std::nullopt;
  const Seconds s{cctz::seconds(floor_div(instant, 1000))};
  if (!in_range(cctz::convert(s, cctz::utc_time_zone()))) return std::nullopt;
  return cctz::format("%Y-%m-%dT%H:%M:%S%Ez", s, *tz) + " " + *zone_name;
}

// Stops at the first problem found. Coherence comes first, then the workflow reference, the
// context query, the schedule and finally the predicate.
TriggerResult<void> validate(const Trigger& t, const PredicateReader& read_predicate) {
  if (auto why = t.incoherence()) return std::unexpected(TriggerError::malformed(*why));

  std::string_view reference = strip_grain_scheme(t.workflow);
  if (auto parsed = Hash::from_hex(reference); !parsed)
    return std::unexpected(TriggerError::workflow_unresolved(
        t.workflow, fill("{} — a workflow is named by its 64-hex content address, optionally "
                           "prefixed `sha256:`",
                           {parsed.error().to_string()})));

  if (t.context_query) {
    if (auto q = parse_context_query(*t.context_query); !q)
      return std::unexpected(TriggerError::malformed("context_query: " + q.error()));
  }

  if (t.kind == TriggerKind::Schedule) {
    KELNO_TRY(CronSpec spec, parse_cron(cron_text(t)));
    if (t.config && t.config->is_object()) {
      auto it = t.config->find("int:timezone");
      if (it != t.config->end() && it->is_string() && trigger_zone(t)) {
        const auto& name = it->get_ref<const std::string&>();
        if (!load_zone(name))
          return std::unexpected(unusable(
              t, fill("timezone {} is not an IANA zone name this build's zone data knows "
                        "(e.g. \"America/New_York\", \"Asia/Kolkata\", \"UTC\")",
                        {quote_text(name)})));
      }
    }
    // A pattern that parses may still name no real day ("0 0 30 2 *"); such
    // a trigger would fail on every evaluation, so refuse it now. The search
    // bound covers every satisfiable pattern from any start.
    const cctz::civil_second from(2000, 1, 1, 0, 0, 0);
    // The fixed start makes the verdict independent of the current date, and 2000 is a leap year,
    // so `0 0 29 2 *` matches at once. `0 0 30 2 1` passes too, since Mondays in February satisfy
    // it.
    if (auto hit = next_cron_match(spec, from); !hit)
      return std::unexpected(unusable(
          t, "the pattern matches no date: no calendar day satisfies its day-of-month, month "
             "and day-of-week fields"));
  }

  // For the other kinds a stored predicate is not examined here.
  const bool reads_predicate =
      t.predicate && (t.kind == TriggerKind::Memory || t.kind == TriggerKind::Composite);
  if (reads_predicate) {
    std::vector<std::string> names;
    if (read_predicate) {
      // KELNO_TRY expands to several statements, so the braces around each call are required.
      KELNO_TRY(names, read_predicate(*t.predicate));
    } else {
      KELNO_TRY(names, read_predicate_shape(*t.predicate));
    }
    // A composite may refer just to members it declares; the first name that isn't among them is
    // reported.
    if (t.kind == TriggerKind::Composite) {
      for (const std::string& name : names)
        if (!t.members.contains(name))
          return std::unexpected(TriggerError::undeclared_member("being declared", name));
    }
  }
  return {};
}

}  // namespace kelno::core::schedule
