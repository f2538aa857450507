#include "core/json/debug_quote.hpp"

#include <unicode/uchar.h>

#include <array>
#include <charconv>

#include "core/text/unicode.hpp"

namespace kelno::core {
namespace {

// Characters shown escaped: the separator, control, format, surrogate,
// private-use and unassigned categories (the plain space excepted), and
// combining marks that would otherwise attach to the quote or the
// preceding escape.
bool shown_escaped(char32_t cp) {
  if (cp == U' ') return false;
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace

void append_quote_debug(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = decode_utf8(text, pos);
    switch (cp) {
      case U'"': out.append("\\\""); continue;
      case U'\\': out.append("\\\\"); continue;
      case U'\t': out.append("\\t"); continue;
      case U'\r': out.append("\\r"); continue;
      case U'\n': out.append("\\n"); continue;
      case U'\0': out.append("\\0"); continue;
      default: break;
    }
    if (shown_escaped(cp)) {
      std::array<char, 8> hex{};
      const auto res = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(cp), 16);
      out.append("\\u{").append(hex.data(), res.ptr).push_back('}');
    } else if (cp == 0xFFFD) {
      // Also what an ill-formed byte decodes to: shown as the replacement
      // character rather than as the raw byte.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

std::string quote_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quote_debug(out, text);
  return out;
}

}  // namespace kelno::core
