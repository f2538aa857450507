/*
 * Decides whether a pass should run, from how much is new and how long ago the last pass was. The
 * count_new functions tally new grains, and pass_gate weighs those counts against the caller's
 * options, turning to the policy's cadence only when the options don't settle it. In both gates an
 * empty result means "run", and a SkipReason says why not.
 */
#include "loop/engine/gates.hpp"

#include <array>
#include <limits>
#include <set>
#include <string>

#include "core/result.hpp"
#include "core/text/trim.hpp"
#include "loop/engine/engine.hpp"

namespace kelno::loop {
namespace {

// now − last without wrapping: a clock far behind or ahead saturates.
std::int64_t age(std::int64_t now_ms, std::int64_t last_ms) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now_ms, last_ms, &out)) {
    // Overflow with a positive `last_ms` can only go downwards, and with a negative one only
    // upwards, so its sign picks the limit.
    return last_ms > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

LoopResult<NewCounts> count_new(const SubstrateRead& substrate, std::optional<std::int64_t> watermark_ms) {
  return count_new(substrate, NewSince::after_time(watermark_ms));
}

LoopResult<NewCounts> count_new(const SubstrateRead& substrate, const NewSince& since) {
  const std::optional<GrainQuery> window = since.counted();
  // Without a window there is nothing to count, and the substrate isn't read.
  if (!window) return NewCounts{};
  const GrainQuery& query = *window;
  NewCounts counts;
  for (std::string_view type : {"fact", "event", "tool", "observation"}) {
    auto grains = substrate.grains_of_type(type, std::nullopt, query);
    if (!grains) return std::unexpected(grains.error());
    counts.grains += grains->size();
    if (type == "tool") {
      for (const GrainRecord& g : *grains) {
        auto it = g.fields.find("is_error");
        if (it != g.fields.end() && it->is_boolean() && it->get<bool>()) ++counts.error_events;
      }
    } else if (type == "event") {
      counts.events = grains->size();
      std::set<std::string> sessions;
      for (const GrainRecord& g : *grains) {
        // Counts distinct sessions; an event without a session id still counts as an event.
        if (auto session = g.str_field("session_id")) sessions.emplace(*session);
      }
      counts.sessions = sessions.size();
    }
  }
  return counts;
}

std::optional<SkipReason> cadence_gate(const Policy& policy, std::optional<std::int64_t> last_run_ms,
                                       const NewCounts& counts, std::int64_t now_ms) {
  const Cadence& c = policy.cadence;
  // A policy with no cadence set never holds a pass back. Otherwise reaching any one of the set
  // limits is enough, and a first run is always due by time.
  if (!c.every_ms && !c.every_grains && !c.every_events && !c.every_sessions) return std::nullopt;
  if (c.every_ms && (!last_run_ms || age(now_ms, *last_run_ms) >= *c.every_ms)) return std::nullopt;
  if (c.every_grains && counts.grains >= *c.every_grains) return std::nullopt;
  if (c.every_events && counts.events >= *c.every_events) return std::nullopt;
  if (c.every_sessions && counts.sessions >= *c.every_sessions) return std::nullopt;
  return SkipReason::CadenceNotDue;
}

std::optional<std::int64_t> parse_if_stale(std::string_view text) {
  text = core::trim_white_space(text);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Exactly one unit letter must follow the digits: "90m" gives 90 * 60000 = 5400000, while "15"
  // and "1h30m" are refused.
  if (digits == 0 || text.size() - digits != 1) return std::nullopt;
  std::int64_t unit = 0;
  switch (text[digits]) {
    case 'd': unit = 86400000; break;
    case 'h': unit = 3600000; break;
    case 'm': unit = 60000; break;
    case 's': unit = 1000; break;
    default: return std::nullopt;
  }
  std::int64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    // A number too large for 64 bits is refused rather than wrapped, as is the product with the
    // unit below.
    if (__builtin_mul_overflow(number, 10, &number) || __builtin_add_overflow(number, text[i] - '0', &number)) {
      return std::nullopt;
    }
  }
  std::int64_t out = 0;
  if (__builtin_mul_overflow(number, unit, &out)) return std::nullopt;
  return out;
}

std::optional<SkipReason> pass_gate(const RunOptions& options, const Policy& policy, const LoopState& state,
                                    const NewCounts& counts, std::int64_t now_ms) {
  const bool minimum_given = options.min_new.has_value() || options.min_new_errors.has_value();
  const bool met = (options.min_new && counts.grains >= *options.min_new) ||
                   (options.min_new_errors && counts.error_events >= *options.min_new_errors);
  if (options.if_stale_ms) {
    // Staleness and the minimums are alternatives here. With a limit of one hour, a minimum of 10,
    // 4 new grains and a run 20 minutes ago, the pass is skipped as MinNewNotMet.
    if (!state.last_run_ms || met || age(now_ms, *state.last_run_ms) >= *options.if_stale_ms) return std::nullopt;
    return minimum_given ? SkipReason::MinNewNotMet : SkipReason::NotStale;
  }
  if (minimum_given) return met ? std::nullopt : std::optional(SkipReason::MinNewNotMet);
  // A full sweep gets past the cadence, but not past a minimum or staleness limit given with it.
  if (options.full_sweep) return std::nullopt;
  return cadence_gate(policy, state.last_run_ms, counts, now_ms);
}

}  // namespace kelno::loop
