/*
 * Writes a pending tool call as a JSON object and reads it back, the three names in the table
 * matching the three keys written.
 */
#include "run_core/pending_tool_call.hpp"

#include <array>

#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

// `arguments` is taken as any JSON value, null included, but the member itself must be present.
constexpr std::array<record::Field<PendingToolCall>, 3> kPendingToolCallFields{
    record::field<&PendingToolCall::model_call_id, record::read_string>("model_call_id"),
    record::field<&PendingToolCall::tool_name, record::read_string>("tool_name"),
    record::field<&PendingToolCall::arguments, record::read_json>("arguments"),
};

}  // namespace

core::Json pending_tool_call_to_json(const PendingToolCall& c) {
  return core::Json{{"arguments", c.arguments}, {"model_call_id", c.model_call_id}, {"tool_name", c.tool_name}};
}

core::JsonResult<PendingToolCall> read_pending_tool_call(const core::BufferedJson& value) {
  return record::read_struct(value, "PendingToolCall", kPendingToolCallFields);
}

}  // namespace kelno::run_core
