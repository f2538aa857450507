// WITH options, the result pipeline and FORMAT values.
#include <set>

#include "cal/classify.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool is_name_token(const SpannedToken* t) {
  if (!t) return false;
  switch (t->token.kind()) {
    case TokenKind::Ident: case TokenKind::On: case TokenKind::When: case TokenKind::Bind:
    case TokenKind::Scope: case TokenKind::Priority:
      return true;
    default:
      return false;
  }
}

bool spec_equal(const FormatSpec& a, const FormatSpec& b) { return a == b; }

}  // namespace

CalResult<WithOption> Parser::parse_one_with_option(TokenKind kind, const Span& keyword_span) {
  using namespace with;
  auto open_follows = [this] { return at(TokenKind::LParen); };
  auto in_parens = [this](auto read) -> decltype(read()) {
    KELNO_TRY_VOID(expect_exact(TokenKind::LParen));
    auto v = read();
    if (!v) return v;
    KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
    return v;
  };
  auto number = [this] { return parse_number(); };
  auto integer = [this] { return parse_u64(); };
  auto text = [this] { return parse_string_literal(); };
  auto level = [this](std::initializer_list<std::string_view> allowed, std::string expected,
                      std::string hint) -> CalResult<std::string> {
    const SpannedToken* tok = current();
    KELNO_TRY(std::string word, parse_identifier());
    std::string lowered = ascii_lower(word);
    for (auto a : allowed) {
      if (lowered == a) return lowered;
    }
    return std::unexpected(CalError::unexpected(std::move(expected), word, tok->span, std::move(hint)));
  };
  auto no_op_note = [this, &keyword_span](std::string_view name) {
    push_warning(CalWarning(CalWarningKind::UnknownExtensionOption,
                            {std::string(name) + " (parsed but executor no-op)"}, keyword_span));
  };
  switch (kind) {
    case TokenKind::Superseded: return Superseded{};
    case TokenKind::ScoreBreakdown: return ScoreBreakdown{};
    case TokenKind::Explanation: return Explanation{};
    case TokenKind::Provenance: return Provenance{};
    case TokenKind::ContradictionDetection: return ContradictionDetection{};
    case TokenKind::QueryExpansion: return QueryExpansion{};
    case TokenKind::QueryDecompose: return QueryDecompose{};
    case TokenKind::Hyde: return Hyde{};
    case TokenKind::ConflictResolution: return ConflictResolution{};
    case TokenKind::IncludeSources: return IncludeSources{};
    case TokenKind::AnnotateRelativeTime: return AnnotateRelativeTime{};
    case TokenKind::AggregationIntent: return AggregationIntent{};
    case TokenKind::PreferenceEnrichment: return PreferenceEnrichment{};
    case TokenKind::Diversity: {
      Diversity d;
      if (open_follows()) { KELNO_TRY(d.lambda, in_parens(number)); }
      return d;
    }
    case TokenKind::Dedup: {
      Dedup d;
      if (open_follows()) { KELNO_TRY(d.field, in_parens([this] { return parse_field_name(); })); }
      return d;
    }
    case TokenKind::ProgressiveDisclosure: {
      ProgressiveDisclosure p;
      if (open_follows()) {
        KELNO_TRY(p.level, in_parens([&] {
          return level({"summary", "headlines", "full"}, "one of: summary, headlines, full",
                       "progressive_disclosure level must be summary | headlines | full.");
        }));
      }
      return p;
    }
    case TokenKind::Consistency: {
      Consistency c;
      KELNO_TRY(c.level, in_parens([&] {
        return level({"eventual", "bounded", "linearizable"}, "one of: eventual, bounded, linearizable",
                     "consistency level must be eventual | bounded | linearizable.");
      }));
      no_op_note("consistency");
      return c;
    }
    case TokenKind::Locale: {
      Locale l;
      KELNO_TRY(l.tag_value, in_parens(text));
      no_op_note("locale");
      return l;
    }
    case TokenKind::Cache: {
      Cache c;
      KELNO_TRY(c.ttl_seconds, in_parens([this]() -> CalResult<std::uint64_t> {
        if (eat_exact(TokenKind::Ttl)) { KELNO_TRY_VOID(expect_exact(TokenKind::Eq)); }
        return parse_u64();
      }));
      no_op_note("cache");
      return c;
    }
    case TokenKind::Rerank: {
      Rerank r;
      if (open_follows()) { KELNO_TRY(r.model, in_parens(text)); }
      return r;
    }
    case TokenKind::LlmRerank: {
      LlmRerank r;
      if (open_follows()) { KELNO_TRY(r.model, in_parens(text)); }
      return r;
    }
    case TokenKind::RecencyWeight: { KELNO_TRY(double v, in_parens(number)); return RecencyWeight{v}; }
    case TokenKind::MinScore: { KELNO_TRY(double v, in_parens(number)); return MinScore{v}; }
    case TokenKind::MultiHop: { KELNO_TRY(std::uint64_t v, in_parens(integer)); return MultiHop{v}; }
    case TokenKind::SessionAffinity: { KELNO_TRY(double v, in_parens(number)); return SessionAffinity{v}; }
    case TokenKind::SubjectAffinity: { KELNO_TRY(double v, in_parens(number)); return SubjectAffinity{v}; }
    case TokenKind::SessionCoverage: { KELNO_TRY(std::uint64_t v, in_parens(integer)); return SessionCoverage{v}; }
    case TokenKind::MaxNamespaces: { KELNO_TRY(std::uint64_t v, in_parens(integer)); return MaxNamespaces{v}; }
    case TokenKind::Exhaustive: {
      Exhaustive e;
      if (open_follows()) { KELNO_TRY(e.max_rounds, in_parens(integer)); }
      return e;
    }
    case TokenKind::SessionCensus: {
      SessionCensus s;
      if (open_follows()) {
        advance();
        KELNO_TRY(s.min_per_session, parse_u64());
        if (eat_exact(TokenKind::Comma)) { KELNO_TRY(s.min_score, parse_number()); }
        KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
      }
      return s;
    }
    default:
      break;
  }
  return std::unexpected(CalError(CalErrorKind::InvalidQuery, {"not a WITH option"}));
}

CalResult<std::vector<WithOption>> Parser::parse_with_clause() {
  KELNO_TRY_VOID(expect_exact(TokenKind::With));
  if (at_end()) return std::unexpected(CalError::unexpected("WITH option", "<end of query>"));
  std::vector<WithOption> options;
  for (;;) {
    const SpannedToken& k = *current();
    TokenKind kind = k.token.kind();
    auto n = static_cast<std::uint8_t>(kind);
    bool known = (n >= static_cast<std::uint8_t>(TokenKind::Superseded) &&
                  n <= static_cast<std::uint8_t>(TokenKind::PreferenceEnrichment) && kind != TokenKind::Ttl);
    if (known) {
      advance();
      KELNO_TRY(WithOption o, parse_one_with_option(kind, k.span));
      options.push_back(std::move(o));
    } else {
      push_warning(CalWarning(CalWarningKind::UnknownExtensionOption, {k.token.description()}, k.span));
      advance();
    }
    if (!eat_exact(TokenKind::Comma)) break;
    if (at_end() || at(TokenKind::Format) || at(TokenKind::Pipe)) break;
  }
  return options;
}

CalResult<std::vector<PipelineStage>> Parser::parse_pipeline() {
  std::vector<PipelineStage> stages;
  for (;;) {
    if (at_end()) break;
    const SpannedToken& t = *current();
    bool begins = false;
    switch (t.token.kind()) {
      case TokenKind::Pipe: case TokenKind::Select: case TokenKind::Count: case TokenKind::First:
      case TokenKind::Group: case TokenKind::Subjects: case TokenKind::Objects: case TokenKind::Hashes:
      case TokenKind::Project: case TokenKind::Limit: case TokenKind::Offset: case TokenKind::Order:
        begins = true;
        break;
      case TokenKind::Ident:
        begins = (aggregate_from_keyword(t.token.text()) && is_name_token(peek())) || at_ident("sort");
        break;
      default:
        break;
    }
    if (!begins) break;
    if (stages.size() >= 5) {
      return std::unexpected(CalError(CalErrorKind::TooManyPipelineStages, {"6", "5"}, t.span));
    }
    if (at(TokenKind::Pipe)) {
      advance();
      push_warning(CalWarning(CalWarningKind::BarePipeDeprecated, {}, current_span()));
      if (at_end()) return std::unexpected(CalError::unexpected("pipeline stage", "<end of query>"));
    }
    const SpannedToken& k = *current();
    Span span = k.span;
    PipelineStage stage_out{stage::Count{}, span};
    auto order_tail = [this]() -> CalResult<stage::OrderBy> {
      KELNO_TRY(std::string field, parse_field_name());
      bool desc = false;
      if (eat_exact(TokenKind::Desc)) desc = true;
      else eat_exact(TokenKind::Asc);
      return stage::OrderBy{std::move(field), desc};
    };
    switch (k.token.kind()) {
      case TokenKind::Limit: {
        advance();
        Span number_span = current_span();
        KELNO_TRY(std::uint64_t n, parse_u64());
        if (n == 0 || n > 1000) {
          return std::unexpected(CalError(CalErrorKind::LimitTooLarge, {std::to_string(n), "1000"}, number_span));
        }
        stage_out.node = stage::Limit{n};
        break;
      }
      case TokenKind::Offset: {
        advance();
        KELNO_TRY(std::uint64_t n, parse_u64());
        stage_out.node = stage::Offset{n};
        break;
      }
      case TokenKind::Order: {
        advance();
        KELNO_TRY_VOID(expect_exact(TokenKind::By));
        KELNO_TRY(stage::OrderBy o, order_tail());
        stage_out.node = std::move(o);
        break;
      }
      case TokenKind::Select: {
        advance();
        stage::Select s;
        do {
          KELNO_TRY(std::string f, parse_identifier());
          s.fields.push_back(std::move(f));
        } while (eat_exact(TokenKind::Comma));
        stage_out.node = std::move(s);
        break;
      }
      case TokenKind::Count: advance(); stage_out.node = stage::Count{}; break;
      case TokenKind::First: advance(); stage_out.node = stage::First{}; break;
      case TokenKind::Subjects: advance(); stage_out.node = stage::Subjects{}; break;
      case TokenKind::Objects: advance(); stage_out.node = stage::Objects{}; break;
      case TokenKind::Hashes: advance(); stage_out.node = stage::Hashes{}; break;
      case TokenKind::Group: {
        advance();
        KELNO_TRY_VOID(expect_exact(TokenKind::By));
        stage::GroupBy g;
        do {
          KELNO_TRY(std::string f, parse_field_name());
          g.fields.push_back(std::move(f));
        } while (eat_exact(TokenKind::Comma));
        if (g.fields.size() >= 5) {
          return std::unexpected(
              CalError(CalErrorKind::TooManyGroupByKeys, {std::to_string(g.fields.size()), "4"}, span));
        }
        stage_out.node = std::move(g);
        break;
      }
      case TokenKind::Project: {
        advance();
        stage::Project p;
        do {
          KELNO_TRY(std::string f, parse_identifier());
          std::optional<std::string> alias;
          if (eat_exact(TokenKind::As)) { KELNO_TRY(alias, parse_identifier()); }
          p.fields.push_back(ProjectField{std::move(f), std::move(alias)});
        } while (eat_exact(TokenKind::Comma));
        stage_out.node = std::move(p);
        break;
      }
      default: {
        if (k.token.is(TokenKind::Ident)) {
          if (auto fn = aggregate_from_keyword(k.token.text())) {
            advance();
            KELNO_TRY(std::string f, parse_field_name());
            stage_out.node = stage::Aggregate{*fn, std::move(f)};
            break;
          }
          if (at_ident("sort")) {
            advance();
            KELNO_TRY(stage::OrderBy o, order_tail());
            stage_out.node = std::move(o);
            break;
          }
        }
        return std::unexpected(CalError::unexpected(
            "pipeline stage (SELECT, ORDER BY, LIMIT, OFFSET, COUNT, FIRST, SUBJECTS, OBJECTS, HASHES, GROUP BY, "
            "PROJECT, SUM, MIN, MAX, AVG)",
            k.token.description(), k.span));
      }
    }
    stages.push_back(std::move(stage_out));
  }
  return stages;
}

CalResult<FormatClause> Parser::parse_format() {
  KELNO_TRY_VOID(expect_exact(TokenKind::Format));
  return parse_format_value();
}

CalResult<FormatClause> Parser::parse_format_value() {
  if (at(TokenKind::LBracket)) {
    Span open = current_span();
    advance();
    if (at(TokenKind::RBracket)) {
      return std::unexpected(CalError::unexpected("at least one format type in format list", "]", open,
                                                  "FORMAT [json] or FORMAT [markdown, json]"));
    }
    MultiFormat multi;
    std::set<std::string> seen;
    for (;;) {
      KELNO_TRY(FormatSpec spec, parse_single_format_spec());
      std::string alias;
      bool written = false;
      if (eat_exact(TokenKind::As)) {
        Span label_span = current_span();
        KELNO_TRY(alias, parse_label());
        if (is_destructive_keyword(alias)) {
          return std::unexpected(CalError::unexpected(
              "an output name", alias, label_span,
              "Choose a different alias \xE2\x80\x94 CAL keeps destructive words out of its grammar entirely."));
        }
        written = true;
      } else {
        alias = default_format_alias(spec);
      }
      if (!seen.insert(alias).second) {
        if (written) {
          return std::unexpected(CalError(CalErrorKind::DuplicateFormatKey, {alias}, current_span()));
        }
      } else {
        multi.entries.push_back(AliasedFormat{std::move(alias), std::move(spec)});
      }
      if (!eat_exact(TokenKind::Comma)) break;
    }
    KELNO_TRY_VOID(expect_exact(TokenKind::RBracket));
    if (multi.entries.size() > 5) {
      return std::unexpected(
          CalError(CalErrorKind::TooManyFormats, {std::to_string(multi.entries.size()), "5"}, open));
    }
    return FormatClause{std::move(multi)};
  }
  KELNO_TRY(FormatSpec first, parse_single_format_spec());
  if (!at(TokenKind::Comma)) return FormatClause{SingleFormat{std::move(first)}};
  MultiFormat multi;
  multi.entries.push_back(AliasedFormat{std::nullopt, std::move(first)});
  while (eat_exact(TokenKind::Comma)) {
    KELNO_TRY(FormatSpec spec, parse_single_format_spec());
    bool duplicate = false;
    for (const auto& e : multi.entries) duplicate = duplicate || spec_equal(e.format, spec);
    if (!duplicate) multi.entries.push_back(AliasedFormat{std::nullopt, std::move(spec)});
  }
  if (multi.entries.size() > 5) {
    return std::unexpected(
        CalError(CalErrorKind::TooManyFormats, {std::to_string(multi.entries.size()), "5"}, current_span()));
  }
  return FormatClause{std::move(multi)};
}

CalResult<FormatSpec> Parser::parse_single_format_spec() {
  if (at_end()) return std::unexpected(CalError::unexpected("format type", "<end of query>"));
  const SpannedToken& k = *current();
  switch (k.token.kind()) {
    case TokenKind::Json: case TokenKind::Data: advance(); return fmt::Json{};
    case TokenKind::Yaml: advance(); return fmt::Yaml{};
    case TokenKind::Markdown: case TokenKind::Readable: advance(); return fmt::Markdown{};
    case TokenKind::Text: case TokenKind::Compact: advance(); return fmt::Text{};
    case TokenKind::Sml: case TokenKind::Structured: advance(); return fmt::Sml{};
    case TokenKind::Toon: advance(); return fmt::Toon{};
    case TokenKind::Triples: advance(); return fmt::Triples{};
    case TokenKind::Ident: {
      std::string w = ascii_lower(k.token.text());
      if (w == "csv") { advance(); return fmt::Csv{}; }
      if (w == "table") { advance(); return fmt::Table{}; }
      if (w == "preset") {
        advance();
        if (eat_exact(TokenKind::LParen)) {
          KELNO_TRY(std::string name, parse_string_literal());
          KELNO_TRY_VOID(expect_exact(TokenKind::RParen));
          return fmt::Preset{std::move(name)};
        }
        KELNO_TRY(std::string name, parse_string_literal());
        return fmt::Preset{std::move(name)};
      }
      return std::unexpected(CalError::unexpected(
          "format type (json, yaml, markdown, text, sml, toon, triples, csv, table, template, or preset)",
          k.token.text(), k.span,
          "Valid formats: json, yaml, markdown, text, sml, toon, triples, csv, table, template \"...\", "
          "preset(\"...\")"));
    }
    case TokenKind::Template: {
      advance();
      if (at(TokenKind::LBrace)) {
        advance();
        KELNO_TRY(TemplateSectionSources sections, parse_template_sections());
        KELNO_TRY_VOID(expect_exact(TokenKind::RBrace));
        if (sections.empty()) {
          return std::unexpected(CalError(CalErrorKind::TemplateSyntax,
                                          {"inline TEMPLATE must define at least one section"}, current_span()));
        }
        return fmt::TemplateInline{std::move(sections)};
      }
      const SpannedToken* n = current();
      bool name_like = n && (n->token.is_keyword() || n->token.is(TokenKind::Ident) ||
                             n->token.is(TokenKind::Asterisk) || n->token.is(TokenKind::Semicolon) ||
                             n->token.is(TokenKind::Dollar) || n->token.is(TokenKind::Hash) ||
                             n->token.is(TokenKind::UnterminatedString));
      if (name_like) {
        KELNO_TRY(std::string name, parse_template_name());
        return fmt::TemplateRef{std::move(name)};
      }
      KELNO_TRY(std::string source, parse_string_literal());
      return fmt::Template{std::move(source)};
    }
    default:
      return std::unexpected(CalError::unexpected(
          "format type (json, yaml, markdown, text, sml, toon, triples, or preset name)", k.token.description(),
          k.span));
  }
}

CalResult<TemplateSectionSources> Parser::parse_template_sections() {
  TemplateSectionSources s;
  while (!at_end() && current()->token.is_section_keyword() && current()->token.section_body()) {
    const SpannedToken& t = *current();
    std::optional<std::string>* slot = nullptr;
    switch (t.token.kind()) {
      case TokenKind::Header: slot = &s.header; break;
      case TokenKind::Element: slot = &s.element; break;
      case TokenKind::ElementSummary: slot = &s.element_summary; break;
      case TokenKind::ElementOmit: slot = &s.element_omit; break;
      case TokenKind::SourceBreak: slot = &s.source_break; break;
      default: slot = &s.footer; break;
    }
    if (*slot) {
      return std::unexpected(CalError(CalErrorKind::TemplateSyntax,
                                      {"section " + t.token.description() + " is defined twice"}, t.span));
    }
    *slot = *t.token.section_body();
    advance();
  }
  return s;
}

CalResult<std::string> Parser::parse_template_name() {
  if (at(TokenKind::StringLiteral)) return parse_string_literal();
  if (at(TokenKind::As)) {
    return std::unexpected(CalError::unexpected("a template name", "AS", current_span(),
                                                "Name the template: DEFINE TEMPLATE <name> AS \"...\"."));
  }
  Span label_span = current_span();
  KELNO_TRY(std::string label, parse_label());
  if (is_destructive_keyword(label)) {
    return std::unexpected(CalError::unexpected(
        "a template name", label, label_span,
        "Choose a different name \xE2\x80\x94 CAL keeps destructive words out of its grammar entirely."));
  }
  return label;
}

}  // namespace kelno::cal
