#pragma once
// One status row per declaration, for this host. Written as compact JSON in
// this key order; optional keys are left out when absent, nullable ones
// written as null:
//   trigger name? kind workflow connector? connector_tool? enabled paused due
//   timezone? next_due_local? leased_by|null next_due_at|null
//   last_fired_at|null consecutive_failures last_error|null exhausted
//   never_fired plan_head? unusable? cursor? op_cursor? chain_root
#include <cstdint>
#include <optional>
#include <string>

namespace kelno::trigger {

struct TriggerStatus {
  std::string trigger;
  std::optional<std::string> name;
  std::string kind;
  std::string workflow;
  std::optional<std::string> connector;
  std::optional<std::string> connector_tool;
  bool enabled = true;
  bool paused = false;
  bool due = false;
  std::optional<std::string> timezone;
  std::optional<std::string> next_due_local;
  std::optional<std::string> leased_by;
  std::optional<std::int64_t> next_due_at;
  std::optional<std::int64_t> last_fired_at;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_error;
  bool exhausted = false;
  bool never_fired = true;
  std::optional<std::string> plan_head;
  std::optional<std::string> unusable;
  std::optional<std::string> cursor;
  std::optional<std::int64_t> op_cursor;
  std::string chain_root;

  friend bool operator==(const TriggerStatus&, const TriggerStatus&) = default;
};

std::string status_json(const TriggerStatus& row);

}  // namespace kelno::trigger
