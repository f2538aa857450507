#pragma once
// The CAL lexer: refuses bidirectional controls, normalises to NFC, then
// cuts the text into tokens in one left-to-right pass. Blanks and comments
// make no tokens; the first character that starts no token, or a string
// that never closes, ends lexing with an error.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cal/cal_error.hpp"
#include "cal/token.hpp"

namespace kelno::cal {

struct LexedText {
  std::string source;  // the NFC text that every span indexes
  std::vector<SpannedToken> tokens;
};

class Lexer {
 public:
  // Bidi check on `text` as given, NFC, then the token loop.
  static std::expected<LexedText, CalError> tokenize_source(std::string_view text);
  static std::expected<std::vector<SpannedToken>, CalError> tokenize(std::string_view text);
  // The token loop over already-normalised text.
  static std::expected<std::vector<SpannedToken>, CalError> run(std::string_view normalised);
};

// CAL-E070 at the first of U+202A..U+202E, U+2066..U+2069.
std::expected<void, CalError> check_bidi(std::string_view text);

}  // namespace kelno::cal
