/*
 * Renders doubles, quoted texts and character counts for messages. Both number forms call
 * std::to_chars without a precision, which yields the shortest digits that read back to the same
 * value, and they differ only in layout. Quoting decodes one code point at a time and then copies,
 * escapes or hex-codes it, while counting looks at lead bytes alone.
 */
#include "cal/diagnostic_text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/text/unicode.hpp"

namespace kelno::cal {
namespace {

bool is_debug_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Holds the longest fixed form, so the error code needs no check: the largest double has 309
  // digits, and -5e-324 takes 327 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string debug_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  double mag = std::fabs(value);
  char buf[400];
  if (mag >= 1e16 || (mag != 0.0 && mag < 1e-4)) {
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    // to_chars writes a signed exponent of at least two digits. 1.5e-07 is split into "1.5" and
    // "-07" and rejoined as "1.5e-7"; 1e+16 becomes "1e16".
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // decode_utf8 moves pos past the character; begin keeps its start so that a printable one is
    // copied as its original bytes.
    std::size_t begin = pos;
    char32_t cp = core::decode_utf8(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_debug_printable(cp)) {
      out.append(text.substr(begin, pos - begin));
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 count
    // once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace kelno::cal
