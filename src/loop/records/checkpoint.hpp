#pragma once
// One measuring point after an apply: after a span of milliseconds, after a
// number of runs, or after a number of new grains. Checkpoints order by kind
// first (every time point before every run count before every grain count),
// then by amount.
//
// JSON: a time point is a bare integer; the others are {"after_runs": n} and
// {"after_grains": n}. The reader also takes {"after_ms": n}. Its messages
// all begin "checkpoint: ".
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "loop/records/values.hpp"

namespace kelno::loop {

struct Checkpoint {
  enum class Kind : std::uint8_t { AfterMs, AfterRuns, AfterGrains };
  Kind kind = Kind::AfterMs;
  // Never negative; at most the u32 maximum for runs and grains.
  std::int64_t amount = 0;

  static Checkpoint after_ms(std::int64_t ms) { return {Kind::AfterMs, ms}; }
  static Checkpoint after_runs(std::uint32_t n) { return {Kind::AfterRuns, n}; }
  static Checkpoint after_grains(std::uint32_t n) { return {Kind::AfterGrains, n}; }

  static JsonResult<Checkpoint> from_json(const BufferedJson& value);
  // The stored form.
  Json to_json() const;
  // The same value as an ordered tree (for records written in declaration order).
  OrderedJson to_ordered_json() const;

  friend auto operator<=>(const Checkpoint&, const Checkpoint&) = default;
};

// An array of checkpoints, read in order; the first failure ends the read.
JsonResult<std::vector<Checkpoint>> read_checkpoints(const BufferedJson& value);
JsonResult<std::optional<Checkpoint>> read_opt_checkpoint(const BufferedJson& value);
Json checkpoints_json(const std::vector<Checkpoint>& list);

// Sorted ascending in checkpoint order, equal neighbours removed.
void sort_schedule(std::vector<Checkpoint>& list);

}  // namespace kelno::loop
