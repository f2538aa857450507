// DEFINE TEMPLATE, DROP TEMPLATE and DROP QUERY; DEFINE QUERY has its own
// reader.
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Reads DEFINE TEMPLATE and both DROP forms into statement structs, and hands DEFINE QUERY on with
// the cursor still at DEFINE. A template's clauses may come in any order before its body, which is
// either one string after AS or a set of sections; both forms end up as a single source text.
// Statement spans are taken last, because span_from ends at the token before the cursor.
std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

CalResult<CalStatement> Parser::parse_define() {
  const Span start = current_span();
  const SpannedToken* form = peek();
  // Looks one token ahead without moving, since parse_define_query consumes DEFINE and QUERY
  // itself.
  if (form == nullptr || !(form->token.is(TokenKind::Template) || form->token.is(TokenKind::Query))) {
    return std::unexpected(CalError::unexpected("TEMPLATE or QUERY after DEFINE",
                                                form ? form->token.description() : "end of input", start,
                                                "Use DEFINE TEMPLATE or DEFINE QUERY."));
  }
  if (form->token.is(TokenKind::Query)) return parse_define_query();
  advance();
  advance();
  DefineTemplateStmt stmt;
  KELNO_TRY(stmt.name, parse_template_name());
  // Runs until a token starts none of the clauses. A second DESCRIPTION or EXTENDS replaces the
  // first, while the kinds of several FOR lists add up.
  for (;;) {
    if (at_ident("description")) {
      advance();
      KELNO_TRY(std::string text, parse_string_literal());
      stmt.description = std::move(text);
    } else if (eat_exact(TokenKind::Extends)) {
      KELNO_TRY(std::string parent, parse_template_name());
      stmt.parent = std::move(parent);
    } else if (eat_exact(TokenKind::For)) {
      while (!at_end()) {
        const SpannedToken& item = *current();
        // Keyword tokens are taken through their description, so a kind whose name is reserved can
        // still be listed.
        stmt.grain_types.push_back(
            lowered(item.token.is(TokenKind::Ident) ? item.token.text() : item.token.description()));
        advance();
        if (!eat_exact(TokenKind::Comma)) break;
      }
    } else {
      break;
    }
  }
  if (at(TokenKind::As)) {
    advance();
    const Span literal = current_span();
    KELNO_TRY(std::string text, parse_string_literal());
    if (text.empty()) {
      return std::unexpected(CalError(CalErrorKind::TemplateSyntax, {"template source cannot be empty"}, literal));
    }
    // Text with its own {{#each loop is stored unchanged and leaves sections unset. Other text is
    // taken as the element section, and to_source() builds the full source around it.
    if (text.find("{{#each") != std::string::npos) {
      stmt.source = std::move(text);
    } else {
      TemplateSectionSources sections;
      sections.element = std::move(text);
      stmt.source = sections.to_source();
      stmt.sections = std::move(sections);
    }
  } else {
    KELNO_TRY(TemplateSectionSources sections, parse_template_sections());
    if (sections.empty()) {
      return std::unexpected(CalError(CalErrorKind::TemplateSyntax,
                                      {"template body must be AS \"...\" or at least one section (HEADER, ELEMENT, "
                                       "ELEMENT_SUMMARY, ELEMENT_OMIT, SOURCE_BREAK, FOOTER)"},
                                      current_span()));
    }
    stmt.source = sections.to_source();
    stmt.sections = std::move(sections);
  }
  stmt.span = span_from(start);
  return CalStatement{std::move(stmt)};
}

CalResult<CalStatement> Parser::parse_drop() {
  const Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Drop));
  if (at(TokenKind::Template)) {
    advance();
    KELNO_TRY(std::string name, parse_string_literal());
    return CalStatement{DropTemplateStmt{std::move(name), span_from(start)}};
  }
  if (at(TokenKind::Query)) {
    advance();
    KELNO_TRY(std::string name, parse_string_literal());
    return CalStatement{DropQueryStmt{std::move(name), span_from(start)}};
  }
  constexpr std::string_view kHint = "Use DROP TEMPLATE \"name\" or DROP QUERY \"name\".";
  // unexpected_here leaves the hint out at the end of input, so this case builds its own error to
  // keep it.
  if (at_end()) {
    return std::unexpected(
        CalError::unexpected("TEMPLATE or QUERY after DROP", "end of input", kDefaultSpan, std::string(kHint)));
  }
  return std::unexpected(unexpected_here("TEMPLATE or QUERY after DROP", std::string(kHint)));
}

}  // namespace kelno::cal
