#pragma once
// The record of one firing (or delivery): what the pass applies to the
// trigger's state and what the journal records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_value.hpp"

namespace kelno::trigger {

struct FireOutcome {
  // The new op-log cursor of a memory trigger.
  std::optional<std::int64_t> op_cursor;
  // One message per item whose start failed.
  std::vector<std::string> failures;
  // The payload of every identifiable item, for composite recording.
  std::vector<core::Json> payloads;
  // Correlation keys of the composite partial matches this firing fired.
  std::vector<std::string> correlations;
  // The cursor the poll returned.
  std::optional<std::string> cursor;
  std::uint64_t items = 0;
  std::uint64_t runs_started = 0;
  std::uint64_t ingested = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t unidentifiable = 0;
  bool more = false;
  // This firing only established a cursor and collected nothing.
  bool seeded = false;
};

}  // namespace kelno::trigger
