#pragma once
// What a CAL statement returns, as the executor names it: the grain result
// (CalGrainResult), the result payload and the envelope of one execution.
// The payload and the envelope are the shaping ones; these names let the
// statement code say `payload::Added` and `CalExecResult` without the
// namespace.
#include <string>
#include <string_view>

#include "cal/exec/grain_result.hpp"
#include "cal/payload/result_payload.hpp"

namespace kelno::cal {

namespace payload = shaping::payload;

using shaping::CalExecResult;
using shaping::CalResultPayload;
using shaping::extract_grains;
using shaping::payload_tag;
using shaping::result_count;

// Out of line: building a payload instantiates the converting constructor
// of its forty-alternative variant.
CalResultPayload unsupported(std::string statement, std::string message);

// The compact text of one grain result / one payload: "type" first, then the
// members in declaration order.
std::string grain_result_json(const CalGrainResult& grain);
std::string payload_json(const CalResultPayload& payload);

}  // namespace kelno::cal
