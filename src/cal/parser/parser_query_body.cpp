// Checks a saved query's body before it is stored: one valid, read-only
// statement. A body with `$name` references may not parse as written (LIMIT
// takes only a number), so it is also tried with each reference outside a
// quoted text replaced by 1; that substitute serves only the check and is
// never stored. The word pre-scan runs first and reads the whole text,
// strings and comments included, so a write word anywhere in a body that
// takes parameters is refused whether or not the body parses.
#include <array>

#include "cal/classify.hpp"
#include "cal/parser/parser.hpp"
#include "core/text/trim.hpp"

namespace kelno::cal {
namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr std::array<std::string_view, 15> kWriteWords{
    "ADD",    "DROP",   "PURGE",  "ERASE",  "GRANT",    "REVERT",    "FORGET",    "DEFINE",
    "DELETE", "INSERT", "UPDATE", "CREATE", "TRUNCATE", "SUPERSEDE", "ACCUMULATE"};

std::optional<CalError> prescan(std::string_view body, const Span& span) {
  std::size_t i = 0;
  while (i < body.size()) {
    if (!word_char(body[i])) {
      ++i;
      continue;
    }
    std::string word;
    while (i < body.size() && word_char(body[i])) word += upper(body[i++]);
    if (word.size() < 3 || word.size() > 10) continue;
    if (word == "RUN") return CalError(CalErrorKind::RunInQueryBody, {}, span);
    for (std::string_view w : kWriteWords) {
      if (word == w) return CalError(CalErrorKind::WriteInQueryBody, {word}, span);
    }
  }
  return std::nullopt;
}

// Each `$name` outside a quoted text becomes 1; quoted texts, with their
// backslash escapes, are copied as they are.
std::string substitute(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  char quote = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (quote != 0) {
      out += c;
      if (c == '\\' && i + 1 < body.size()) {
        out += body[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
    } else if (c == '$') {
      while (i + 1 < body.size() && word_char(body[i + 1])) ++i;
      out += '1';
    } else {
      out += c;
    }
  }
  return out;
}

CalResult<void> read_only(const CalQuery& query, const Span& span) {
  return check_read_only_statement(query.statement, span);
}

CalError invalid_body(const CalError& parse_error, const Span& span) {
  return CalError(CalErrorKind::InvalidQueryBody, {parse_error.to_string()}, span);
}

}  // namespace

std::string Parser::reconstruct_body_text(std::size_t start) const {
  if (start >= pos_) return {};
  const std::size_t from = tokens_[start].span.start;
  const std::size_t to = tokens_[pos_ - 1].span.end;
  return std::string(core::trim_white_space(std::string_view(source_).substr(from, to - from)));
}

CalResult<void> Parser::validate_query_body(std::string_view body, const Span& span) {
  if (body.find('$') == std::string_view::npos) {
    auto parsed = parse_with_params(body);
    if (!parsed) return std::unexpected(invalid_body(parsed.error(), span));
    return read_only(*parsed, span);
  }
  if (auto refused = prescan(body, span)) return std::unexpected(std::move(*refused));
  auto parsed = parse_with_params(body);
  if (parsed) return read_only(*parsed, span);
  auto substituted = parse_with_params(substitute(body));
  if (substituted) return read_only(*substituted, span);
  return std::unexpected(invalid_body(parsed.error(), span));
}

}  // namespace kelno::cal
