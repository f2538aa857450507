#pragma once
// Conversions of CAL values for execution: to the JSON a write stores, and
// to the text or number a pushed-down WHERE leaf needs.
#include <string>

#include "cal/ast/value.hpp"
#include "cal/cal_error.hpp"
#include "cal/parser/parser.hpp"
#include "core/json/json_value.hpp"

namespace kelno::cal {

// Whole numbers below 2^53 in magnitude become JSON integers, other finite
// numbers floats, non-finite numbers null; a parameter is written as its
// "$name" reference.
core::Json cal_value_to_json(const Value& value);

// String and hash values give their text; a parameter is CAL-E008, any
// other kind CAL-E020.
CalResult<std::string> value_to_string(const Value& value);
// A number gives itself; any other kind is CAL-E020.
CalResult<double> value_to_f64(const Value& value);

// The member "kind" of a JSON object; none for anything else.
std::optional<core::Json> json_field(const core::Json& value);

}  // namespace kelno::cal
