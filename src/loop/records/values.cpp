/*
 * Reads and writes the loop's shared value types, giving JSON null a meaning that depends on the
 * field: NaN for a required float, absent for an optional value.
 */
#include "loop/records/values.hpp"

#include <limits>

#include "core/json/json_extract.hpp"

namespace kelno::loop {

Json float_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
OrderedJson float_ordered(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

// Null is tested before expect_f64 so that what float_value wrote for a non-finite number can be
// read back; the sign of an infinity is lost.
JsonResult<double> read_f64(const BufferedJson& value) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return core::expect_f64(value);
}

JsonResult<std::optional<double>> read_opt_f64(const BufferedJson& value) {
  if (value.is_null()) return std::optional<double>{};
  auto r = core::expect_f64(value);
  if (!r) return std::unexpected(std::move(r).error());
  return std::optional<double>(*r);
}

JsonResult<Json> read_object(const BufferedJson& value) {
  if (!value.is_object()) return std::unexpected(core::invalid_type(core::describe_json(value), "a map"));
  return value.to_json();
}

// A stored null and a missing value become the same empty optional.
JsonResult<std::optional<Json>> read_opt_value(const BufferedJson& value) {
  if (value.is_null()) return std::optional<Json>{};
  return std::optional<Json>(value.to_json());
}

JsonResult<std::vector<std::string>> read_strings(const BufferedJson& value) {
  return rec::read_list<rec::read_string>(value);
}

JsonResult<std::vector<std::int64_t>> read_i64s(const BufferedJson& value) {
  return rec::read_list<rec::read_i64>(value);
}

}  // namespace kelno::loop
