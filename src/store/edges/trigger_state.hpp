#pragma once
// The per-host evaluation state of one trigger: one meta row "trg:<id>"
// holding compact JSON, written only by compare-and-set against the text
// the caller read. Bundles never carry these rows, so a restored memory
// cannot inherit another host's cursors.
//
// JSON keys in this order ("firing_at" right after "lease_until"), optional
// ones only when present, partials only when not empty; the default state is
//   {"fence":0,"paused":false,"exhausted":false,"consecutive_failures":0}
// Reading also takes keys in any order (unknown ones skipped, a repeated one
// refused), null for an absent optional field, or an array of the fields in
// declaration order ("firing_at" excepted: the object form alone holds it).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace kelno::core {
class Grain;
}

namespace kelno::store {

class Kelno;

struct PartialMatch {
  std::map<std::string, std::int64_t> members;
  std::int64_t started_ms = 0;
  friend bool operator==(const PartialMatch&, const PartialMatch&) = default;
};

struct TriggerState {
  std::optional<std::int64_t> next_due_at;
  std::optional<std::int64_t> last_fired_at;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> op_cursor;
  std::optional<std::string> claimed_by;
  std::optional<std::int64_t> lease_until;
  // The instant of the firing a claim carries out, written with the claim
  // and cleared by its release: a lapsed claim that still holds it was never
  // released, and the pass that takes the trigger over fires that same
  // firing again (a clocked trigger's tick keeps its instant, so its run id)
  // rather than a new one.
  std::optional<std::int64_t> firing_at;
  std::uint64_t fence = 0;
  bool paused = false;
  bool exhausted = false;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  std::map<std::string, PartialMatch> partials;
  friend bool operator==(const TriggerState&, const TriggerState&) = default;
};

std::string trigger_state_text(const TriggerState& state);
// The reader's description of the first fault, with its line and column.
core::Result<TriggerState> parse_trigger_state(std::string_view text);

// The state and the row's text exactly as stored; none without a row. An
// unreadable row is VAL-E001 "unreadable trigger state for {id}: {fault}".
core::Result<std::optional<std::pair<TriggerState, std::string>>> trigger_state(Kelno& store,
                                                                                std::string_view trigger);
// False when the row changed (or was created) since `expected` was read.
core::Result<bool> put_trigger_state(Kelno& store, std::string_view trigger,
                                     const std::optional<std::string>& expected, const TriggerState& state);
// The release of a claim and the record that journals its firing, in one
// transaction: false, and neither written, when the row changed since
// `expected` was read. A record already stored (the same firing journaled
// at the same instant) is not stored twice; the row is then released alone.
core::Result<bool> release_trigger_state(Kelno& store, std::string_view trigger, const std::string& expected,
                                         const TriggerState& state, core::Grain& record);
// Moves a state another version of the trigger left in its own row to the
// chain root's row, in one transaction: the root's row is created (kept as
// it is when one was made meanwhile) and `member`'s row removed, so no
// crash leaves both for a later pass to believe.
core::Result<void> adopt_trigger_state(Kelno& store, std::string_view root, std::string_view member,
                                       const TriggerState& state);

}  // namespace kelno::store
