#include "run_core/ask.hpp"

#include <array>

#include "run_core/record/record_reader.hpp"

namespace kelno::run_core {
namespace {

using record::field;
using record::Field;
using record::Missing;

constexpr std::array<Field<Ask>, 6> kAskFields{
    field<&Ask::tool_call_id, record::read_string>("tool_call_id"),
    field<&Ask::node, record::read_string>("node"),
    field<&Ask::tool_name, record::read_string>("tool_name"),
    field<&Ask::input, record::read_json>("input"),
    field<&Ask::expires_at_sec, record::read_optional<record::read_i64>>("expires_at_sec", Missing::Absent),
    field<&Ask::approval, record::read_bool>("approval"),
};

}  // namespace

std::int64_t ask_expiry(std::uint64_t clock_ms, std::int64_t ttl_sec) {
  return static_cast<std::int64_t>(clock_ms / 1000) + ttl_sec;
}

core::Json ask_to_json(const Ask& ask) {
  core::Json out = core::Json::object();
  out["approval"] = ask.approval;
  out["expires_at_sec"] = ask.expires_at_sec ? core::Json(*ask.expires_at_sec) : core::Json(nullptr);
  out["input"] = ask.input;
  out["node"] = ask.node;
  out["tool_call_id"] = ask.tool_call_id;
  out["tool_name"] = ask.tool_name;
  return out;
}

core::JsonResult<Ask> read_ask(const core::BufferedJson& value) {
  return record::read_struct(value, "Ask", kAskFields);
}

core::Json asks_to_json(const std::vector<Ask>& asks) {
  core::Json out = core::Json::array();
  for (const Ask& a : asks) out.push_back(ask_to_json(a));
  return out;
}

core::JsonResult<std::vector<Ask>> read_asks(const core::BufferedJson& value) {
  return record::read_list<read_ask>(value);
}

}  // namespace kelno::run_core
