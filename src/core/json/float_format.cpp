/*
 * Formats doubles as text in several layouts that share one decomposition. shortest_digits splits
 * the magnitude into digits and a decimal point position, and append_plain or append_exponent_form
 * lays them out. The sign is not part of the digits, so callers write it first, and they deal with
 * NaN and the infinities before either step.
 */
#include "core/json/float_format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kelno::core {
namespace {

// The shortest digits of |value| (finite): value = 0.d1d2...dn * 10^point.
// Zero has the single digit "0" and point 1.
struct ShortestDigits {
  // The shortest form of a double needs at most 17 digits.
  std::array<char, 24> digits{};
  int count = 0;
  int point = 0;
};

ShortestDigits shortest_digits(double value) {
  // Without a precision, to_chars gives the shortest round-trip digits; the
  // scientific form ("d.ddde±xx") makes them easy to pick apart.
  std::array<char, 40> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(value),
                                 std::chars_format::scientific);
  ShortestDigits out;
  const char* p = buf.data();
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[static_cast<std::size_t>(out.count++)] = *p;
  }
  int exponent = 0;
  if (p < res.ptr) {
    ++p;  // 'e'
    // from_chars takes a minus but no plus, so the sign is read by hand.
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::from_chars(p, res.ptr, exponent);
    if (negative) exponent = -exponent;
  }
  // The scientific form has one digit before the point, so 0.d1d2 needs one power more: 1.5e-07
  // gives digits 15 and point -6.
  out.point = exponent + 1;
  return out;
}

void append_digits(std::string& out, const ShortestDigits& d, int from, int to) {
  for (int i = from; i < to; ++i) out.push_back(d.digits[static_cast<std::size_t>(i)]);
}

// Positional notation; `force_fraction` adds ".0" to a whole number.
void append_plain(std::string& out, const ShortestDigits& d, bool force_fraction) {
  // 0.00001 has digit 1 and point -4: four zeros go between the point and the digit.
  if (d.point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.point), '0');
    append_digits(out, d, 0, d.count);
    return;
  }
  // 1e15 has digit 1 and point 16, so 15 zeros fill up the whole number.
  if (d.count <= d.point) {
    append_digits(out, d, 0, d.count);
    out.append(static_cast<std::size_t>(d.point - d.count), '0');
    if (force_fraction) out.append(".0");
    return;
  }
  // Digits 125 with point 2 give 12.5.
  append_digits(out, d, 0, d.point);
  out.push_back('.');
  append_digits(out, d, d.point, d.count);
}

void append_exponent_form(std::string& out, const ShortestDigits& d, bool plus_sign) {
  append_digits(out, d, 0, 1);
  if (d.count > 1) {
    out.push_back('.');
    append_digits(out, d, 1, d.count);
  }
  out.push_back('e');
  const int exponent = d.point - 1;
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  std::array<char, 8> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::abs(exponent));
  out.append(buf.data(), res.ptr);
}

// The JSON thresholds: plain when the first significant digit's power of
// ten lies in [-5, 15].
void append_json_layout(std::string& out, double value, bool plus_sign) {
  // signbit also sees the sign of -0.0, which a test for value < 0 would miss.
  if (std::signbit(value)) out.push_back('-');
  const ShortestDigits d = shortest_digits(value);
  // point is the exponent plus one, so [-5, 15] becomes [-4, 16] here. 1e-6 has point -5 and 1e16
  // has point 17; both take the exponent form.
  if (value == 0.0 || (d.point >= -4 && d.point <= 16)) {
    append_plain(out, d, true);
  } else {
    append_exponent_form(out, d, plus_sign);
  }
}

bool append_non_finite_name(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return true;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return true;
  }
  return false;
}

}  // namespace

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_json_layout(out, value, true);
}

std::string format_json_float(double value) {
  std::string out;
  append_json_float(out, value);
  return out;
}

std::string format_float_message(double value) {
  std::string out;
  if (append_non_finite_name(out, value)) return out;
  append_json_layout(out, value, false);
  return out;
}

std::string format_float_plain(double value) {
  std::string out;
  if (append_non_finite_name(out, value)) return out;
  if (std::signbit(value)) out.push_back('-');
  append_plain(out, shortest_digits(value), false);
  return out;
}

std::string format_float_debug(double value) {
  std::string out;
  if (append_non_finite_name(out, value)) return out;
  if (std::signbit(value)) out.push_back('-');
  const ShortestDigits d = shortest_digits(value);
  const double magnitude = std::fabs(value);
  // The lower bound differs from the JSON layout: 0.00001 prints as 1e-5 here. Zero is excluded
  // because it lies below 1e-4 and would print as 0e0.
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    append_exponent_form(out, d, false);
  } else {
    append_plain(out, d, true);
  }
  return out;
}

}  // namespace kelno::core
