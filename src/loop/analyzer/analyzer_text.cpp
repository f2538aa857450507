/*
 * Lowercases, measures and quotes UTF-8 text for the analyzers.
 */
#include "loop/analyzer/analyzer_text.hpp"

#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "loop/records/dedup_key.hpp"

namespace kelno::loop {

std::string to_lower_unicode(std::string_view text) { return lowercase_text(text); }

std::string normalize_text(std::string_view text) { return lowercase_text(core::trim_white_space(text)); }

std::size_t scalar_length(std::string_view text) {
  std::size_t count = 0;
  // decode_utf8 moves pos past what it read, so each turn counts one scalar value.
  for (std::size_t pos = 0; pos < text.size(); ++count) core::decode_utf8(text, pos);
  return count;
}

bool is_word_char(char32_t code_point) { return core::is_alphanumeric(code_point); }

std::string cal_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Working by bytes is enough, since neither character occurs inside a multi-byte UTF-8
    // sequence. The text a"b becomes "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace kelno::loop
