#pragma once
// Where a pass's new activity begins. A memory keeps an op log whose
// sequence follows commit order, so the pass counts the op-log entries after
// the one the last pass counted through: a grain that committed after that
// pass read, whatever creation time it names (a slow transaction on a
// shared schema, a clock behind the loop's, an import of an older export),
// is still new. The creation-time watermark is the fallback: for a view
// without an op log, for a state written before the cursor was kept, and
// for a kept cursor this memory's op log does not hold.
#include <cstdint>
#include <optional>

#include "loop/records/loop_persisted.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/substrate.hpp"

namespace kelno::loop {

struct NewSince {
  // The state's time watermark, as the analyzers are told it.
  std::optional<std::int64_t> watermark_ms;
  // Set when the kept cursor is believed: the window starts after it and
  // the time watermark bounds nothing.
  std::optional<std::int64_t> after_op;
  // The newest op-log entry when the pass began: the window ends there, and
  // the pass keeps it as its cursor. Absent without an op log.
  std::optional<OpCursor> through;

  // Everything: no watermark and no cursor.
  static NewSince everything() { return {}; }
  // A creation-time bound only.
  static NewSince after_time(std::optional<std::int64_t> watermark_ms) { return {watermark_ms, {}, {}}; }

  // The grains created strictly after the watermark, or after the cursor;
  // absent when nothing can be newer (a watermark at the top of the range).
  std::optional<GrainQuery> counted() const;
  // The same window from the watermark on, inclusive, as the model leg's
  // evidence reads it.
  GrainQuery analysed() const;
};

// The window after a kept place: the newest op-log entry, and `kept` when
// the op log holds it, else the time watermark `after_ms`.
LoopResult<NewSince> new_since(const SubstrateRead& substrate, std::optional<std::int64_t> after_ms,
                               const std::optional<OpCursor>& kept);
// The window of a pass from the loop state's watermark and cursor.
inline LoopResult<NewSince> new_since(const SubstrateRead& substrate, const LoopState& state) {
  return new_since(substrate, state.watermark_ms, state.watermark_op);
}

}  // namespace kelno::loop
