/*
 * Builds the key a send task is stored under, and turns the task into JSON and back. Writer and
 * reader share one table of state names, and the reader goes through a field table whose names
 * must match the members that send_task_to_json writes.
 */
#include "run_core/send_task.hpp"

#include <array>
#include <cstdio>

#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

using record::field;
using record::Field;

// Indexed by the numeric value of SendTaskState, so the order here must follow the enum: Done is 2
// and gives the third name.
constexpr std::array<std::string_view, 3> kStateNames{"Queued", "Running", "Done"};

constexpr std::array<Field<SendTask>, 4> kSendTaskFields{
    field<&SendTask::node_idx, record::read_index>("node_idx"),
    field<&SendTask::input, record::read_json>("input"),
    field<&SendTask::attempt, record::read_u32>("attempt"),
    field<&SendTask::state, read_send_task_state>("state"),
};

}  // namespace

std::string task_key(std::string_view spawner, std::uint32_t ordinal) {
  // The longest 32-bit ordinal takes a slash, ten digits and the terminator, 12 bytes, so the text
  // is never cut. Four digits are a minimum width: 3 gives "/0003".
  char digits[16];
  std::snprintf(digits, sizeof digits, "/%04u", static_cast<unsigned>(ordinal));
  return std::string(spawner) + digits;
}

std::string_view send_task_state_name(SendTaskState s) { return kStateNames[static_cast<std::size_t>(s)]; }

core::JsonResult<SendTaskState> read_send_task_state(const core::BufferedJson& value) {
  return record::read_unit_enum<SendTaskState>(value, kStateNames);
}

core::Json send_task_to_json(const SendTask& t) {
  core::Json out = core::Json::object();
  out["attempt"] = t.attempt;
  out["input"] = t.input;
  out["node_idx"] = t.node_idx;
  out["state"] = std::string(send_task_state_name(t.state));
  return out;
}

core::JsonResult<SendTask> read_send_task(const core::BufferedJson& value) {
  return record::read_struct(value, "SendTask", kSendTaskFields);
}

}  // namespace kelno::run_core
