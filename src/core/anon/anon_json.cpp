/*
 * Converts between 32-bit floats and JSON numbers without showing rounding noise, and reads
 * unsigned integers with errors that carry their position.
 */
#include "core/anon/anon_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/json/json_extract.hpp"
#include "core/result.hpp"

namespace kelno::core::anon {

double widen_shortest(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[64];
  // Passing the float itself selects its own shortest digits: 0.7f is written as "0.7", which
  // reads back as the double 0.7. Widening before this step would bring in the extra digits.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double wide = static_cast<double>(value);
  if (written.ec == std::errc()) std::from_chars(buffer, written.ptr, wide);
  return wide;
}

float narrow_to_f32(const JsonNumber& number) {
  const double d = std::visit([](auto v) { return static_cast<double>(v); }, number);
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  constexpr double kMax = static_cast<double>(std::numeric_limits<float>::max());
  // Half a unit in the last place above the largest float rounds to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::fabs(d) >= kOverflow) return d < 0 ? -std::numeric_limits<float>::infinity()
                                               : std::numeric_limits<float>::infinity();
  // Values between kMax and kOverflow round back to the largest float, and are handled here so
  // that the cast below stays within range.
  if (std::fabs(d) > kMax) return d < 0 ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
  return static_cast<float>(d);
}

JsonResult<std::uint64_t> read_u64(JsonCursor& c) {
  KELNO_TRY(const JsonNumber number, c.read_number("u64"));
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return *u;
  // A signed integer such as -5 has the right type but a bad value; a number held as a double gets
  // the type error instead.
  if (std::holds_alternative<std::int64_t>(number)) {
    return std::unexpected(c.locate(invalid_value(describe_json(number), "u64")));
  }
  return std::unexpected(c.locate(invalid_type(describe_json(number), "u64")));
}

}  // namespace kelno::core::anon
