#pragma once
// Value readers and writers shared by the loop's records. They sit on the
// run model's record reader, so every record reads by one set of rules;
// what is particular to the loop is the treatment of non-finite numbers:
// a writer puts null for NaN or an infinity, and a float field read as null
// is NaN again (an optional one is absent), so one such number never makes a
// stored record unreadable.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_value.hpp"
#include "run_core/record/record_reader.hpp"

namespace kelno::loop {

using core::BufferedJson;
using core::Json;
using core::JsonError;
using core::JsonResult;
using core::OrderedJson;
namespace rec = run_core::record;

// Any number as the nearest double; null is NaN (the writers' form of a
// non-finite number).
JsonResult<double> read_f64(const BufferedJson& value);
// An optional float: null is absent.
JsonResult<std::optional<double>> read_opt_f64(const BufferedJson& value);
// A JSON object, kept verbatim ("invalid type: ..., expected a map").
JsonResult<Json> read_object(const BufferedJson& value);
// Any value but null, kept verbatim; null is absent.
JsonResult<std::optional<Json>> read_opt_value(const BufferedJson& value);
JsonResult<std::vector<std::string>> read_strings(const BufferedJson& value);
JsonResult<std::vector<std::int64_t>> read_i64s(const BufferedJson& value);

// A float as stored: null when not finite.
Json float_value(double v);
OrderedJson float_ordered(double v);

}  // namespace kelno::loop
