#pragma once
// One task spawned by `$send` fan-out, kept in the scheduler state under its
// task key: the spawner's path, "/", and the spawn ordinal in four digits
// ("/0000", "/0003/0001"). Ordinals 0000..9999 exist per spawner path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"

namespace kelno::run_core {

// Queued -> Running on dispatch; Running -> Done on success or a final
// failure, back to Queued on a retryable one. Done is never dispatched again.
enum class SendTaskState : std::uint8_t { Queued, Running, Done };

inline constexpr std::uint32_t kMaxSpawnsPerPath = 10000;

struct SendTask {
  std::size_t node_idx = 0;
  core::Json input;
  std::uint32_t attempt = 0;  // 0 while first queued; the first dispatch runs as attempt 1
  SendTaskState state = SendTaskState::Queued;
  friend bool operator==(const SendTask&, const SendTask&) = default;
};

// "{spawner}/{ordinal:04}".
std::string task_key(std::string_view spawner, std::uint32_t ordinal);

std::string_view send_task_state_name(SendTaskState state);
core::JsonResult<SendTaskState> read_send_task_state(const core::BufferedJson& value);
core::Json send_task_to_json(const SendTask& task);
core::JsonResult<SendTask> read_send_task(const core::BufferedJson& value);

}  // namespace kelno::run_core
