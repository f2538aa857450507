#pragma once
// A request a run hands to its host when a node is bound to a client tool;
// the run parks until the host answers it by `tool_call_id`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

namespace kelno::run_core {

struct Ask {
  std::string tool_call_id;
  std::string node;
  std::string tool_name;
  core::Json input;
  std::optional<std::int64_t> expires_at_sec;
  bool approval = true;
  friend bool operator==(const Ask&, const Ask&) = default;
};

// The expiry of an ask raised at run clock `clock_ms` with a time-to-live:
// the clock's whole seconds (truncated) plus the ttl.
std::int64_t ask_expiry(std::uint64_t clock_ms, std::int64_t ttl_sec);

// {"approval","expires_at_sec" (null when absent),"input","node",
// "tool_call_id","tool_name"}; on reading expires_at_sec may be missing.
core::Json ask_to_json(const Ask& ask);
core::JsonResult<Ask> read_ask(const core::BufferedJson& value);
core::Json asks_to_json(const std::vector<Ask>& asks);
core::JsonResult<std::vector<Ask>> read_asks(const core::BufferedJson& value);

}  // namespace kelno::run_core
