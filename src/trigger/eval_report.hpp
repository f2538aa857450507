#pragma once
// What one pass (or one delivery) did, written as compact JSON with the keys
// in this exact order, every key always present:
//   claimed skipped_not_due skipped_locked skipped_paused items duplicates
//   runs_started ingested unidentifiable unusable errors draining cursor_held
#include <cstdint>
#include <string>
#include <vector>

namespace kelno::trigger {

struct EvalReport {
  std::uint64_t claimed = 0;
  std::uint64_t skipped_not_due = 0;
  std::uint64_t skipped_locked = 0;
  std::uint64_t skipped_paused = 0;
  std::uint64_t items = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t runs_started = 0;
  std::uint64_t ingested = 0;
  std::uint64_t unidentifiable = 0;
  std::uint64_t unusable = 0;
  std::vector<std::string> errors;
  // Triggers whose connector reported more items.
  std::vector<std::string> draining;
  // Triggers whose firing had item failures (cursor not advanced).
  std::vector<std::string> cursor_held;

  friend bool operator==(const EvalReport&, const EvalReport&) = default;
};

std::string report_json(const EvalReport& report);

}  // namespace kelno::trigger
