#pragma once
// A client ask raised and not yet answered, kept in the scheduler state
// under the ask's tool_call_id. For a node's own ask that id is
// `key.tool_call_id()`; an ask bubbled up from a child run keeps the child's
// id while `key` is the parent node's effect key.
#include <cstddef>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"
#include "run_core/ask.hpp"
#include "run_core/journal_key.hpp"

namespace kelno::run_core {

struct PendingAsk {
  JournalKey key;
  std::size_t node_idx = 0;
  Ask ask;
  friend bool operator==(const PendingAsk&, const PendingAsk&) = default;
};

core::Json pending_ask_to_json(const PendingAsk& pending);
core::JsonResult<PendingAsk> read_pending_ask(const core::BufferedJson& value);

}  // namespace kelno::run_core
