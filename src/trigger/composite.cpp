/*
 * Decides by age which partial matches still count, and derives the key that a payload is filed
 * under. Pruning and the in-window check are exact opposites over the same age arithmetic, so an
 * entry that pruning would drop never passes the check.
 */
#include "trigger/composite.hpp"

#include <limits>

#include "core/json/json_writer.hpp"
#include "run/memread/execute.hpp"

namespace kelno::trigger {
namespace {

// now − started without wrapping: a difference past the 64-bit range is
// treated as the largest (or smallest) value.
std::int64_t age(std::int64_t now, std::int64_t started) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, started, &out))
    return now > started ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

void prune_partials(store::TriggerState& state, std::optional<std::int64_t> window_ms, std::int64_t now_ms) {
  if (!window_ms) return;
  // With a window of 1000 and now at 5000, a start at 4000 stays and one at 3999 goes; a start
  // later than now has a negative age and stays.
  std::erase_if(state.partials, [&](const auto& entry) { return age(now_ms, entry.second.started_ms) > *window_ms; });
}

bool partial_in_window(const store::PartialMatch& partial, std::optional<std::int64_t> window_ms, std::int64_t now_ms) {
  return !window_ms || age(now_ms, partial.started_ms) <= *window_ms;
}

std::optional<std::string> correlation_key(const core::Json& payload, const std::optional<std::string>& pointer) {
  if (!pointer) return std::string();
  const core::Json* found = run::memread::find_pointer(payload, *pointer);
  if (found == nullptr) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  // The number 7 and the string "7" give the same key, so both join one partial match.
  return core::write_sorted(*found);
}

}  // namespace kelno::trigger
