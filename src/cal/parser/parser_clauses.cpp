// WITH options, the result pipeline and FORMAT values.
#include <set>

#include "cal/classify.hpp"
#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Adds 32 to the bytes 'A' to 'Z', so "CSV" becomes "csv". Other bytes pass through unchanged,
// which leaves multi-byte UTF-8 text intact and keeps the result independent of the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Tells whether a token can stand as a field name after an aggregate word. A null pointer gives
// false, so at_stage_start can hand over the result of peek() without testing it for the end of
// the query. On, When, Bind, Scope and Priority are keywords elsewhere but count as names here.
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

namespace {

// The options that take no argument.
std::optional<WithOption> flag_option(TokenKind kind) {
  using namespace with;
  // Nothing is consumed here: the caller has already stepped past the keyword. An empty result
  // means that the kind belongs to another group, not that the query is wrong.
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
    default: return std::nullopt;
  }
}

// Runs `read` between a mandatory pair of parentheses and returns its result. `read` must return a
// CalResult, because its type becomes the return type here and also carries the errors for the two
// parentheses. An option whose argument may be left out has to test for LParen before calling
// this.
template <class Read>
auto in_parens(Parser& p, Read read) -> decltype(read()) {
  KELNO_TRY_VOID(p.expect_exact(TokenKind::LParen));
  auto v = read();
  // An error from `read` goes back before the closing parenthesis is looked for, so the caller
  // sees the argument's own error and not one about a missing ")".
  if (!v) return v;
  KELNO_TRY_VOID(p.expect_exact(TokenKind::RParen));
  return v;
}

// A word from a closed set, compared without regard to ASCII case and given
// back in lower case.
CalResult<std::string> parse_level(Parser& p, std::initializer_list<std::string_view> allowed,
                                   std::string expected, std::string hint) {
  // The token is noted before parse_identifier moves past it, because the error below needs the
  // span of the word. It is dereferenced only once parse_identifier has succeeded.
  const SpannedToken* tok = p.current();
  KELNO_TRY(std::string word, p.parse_identifier());
  std::string lowered = ascii_lower(word);
  for (auto a : allowed) {
    if (lowered == a) return lowered;
  }
  // The error quotes the word as it was written, not the lowered copy used for the comparison.
  return std::unexpected(CalError::unexpected(std::move(expected), word, tok->span, std::move(hint)));
}

// These options are accepted so that queries written for them still run, but
// nothing acts on them, which the caller is told.
void note_no_op(Parser& p, std::string_view name, const Span& keyword_span) {
  // Uses the same warning kind as an unknown option in parse_with_clause; the text in brackets
  // tells the two apart, for example "cache (parsed but executor no-op)". Callers run it after the
  // argument has been read, so a malformed argument yields the error without this warning.
  p.push_warning(CalWarning(CalWarningKind::UnknownExtensionOption,
                            {std::string(name) + " (parsed but executor no-op)"}, keyword_span));
}

// The options whose argument is a number; a value with no option when `kind`
// is none of them.
CalResult<std::optional<WithOption>> parse_numeric_option(Parser& p, TokenKind kind) {
  using namespace with;
  // These wrap member functions as callables for in_parens. `number` reads a double and `integer`
  // an unsigned 64-bit value; no range is applied to either in this function.
  auto number = [&p] { return p.parse_number(); };
  auto integer = [&p] { return p.parse_u64(); };
  switch (kind) {
    case TokenKind::Diversity: {
      Diversity d;
      // Without parentheses, lambda keeps the default set by its type. With an opening parenthesis
      // the number becomes mandatory, so "()" is not a way to ask for the default.
      if (p.at(TokenKind::LParen)) { KELNO_TRY(d.lambda, in_parens(p, number)); }
      return d;
    }
    // From here to MaxNamespaces the argument is mandatory: in_parens fails when the opening
    // parenthesis is absent.
    case TokenKind::RecencyWeight: { KELNO_TRY(double v, in_parens(p, number)); return RecencyWeight{v}; }
    case TokenKind::MinScore: { KELNO_TRY(double v, in_parens(p, number)); return MinScore{v}; }
    case TokenKind::MultiHop: { KELNO_TRY(std::uint64_t v, in_parens(p, integer)); return MultiHop{v}; }
    case TokenKind::SessionAffinity: { KELNO_TRY(double v, in_parens(p, number)); return SessionAffinity{v}; }
    case TokenKind::SubjectAffinity: { KELNO_TRY(double v, in_parens(p, number)); return SubjectAffinity{v}; }
    case TokenKind::SessionCoverage: { KELNO_TRY(std::uint64_t v, in_parens(p, integer)); return SessionCoverage{v}; }
    case TokenKind::MaxNamespaces: { KELNO_TRY(std::uint64_t v, in_parens(p, integer)); return MaxNamespaces{v}; }
    case TokenKind::Exhaustive: {
      Exhaustive e;
      if (p.at(TokenKind::LParen)) { KELNO_TRY(e.max_rounds, in_parens(p, integer)); }
      return e;
    }
    case TokenKind::SessionCensus: {
      SessionCensus s;
      // in_parens reads one value, so the two-argument form is spelled out here. "(2, 0.5)" sets
      // min_per_session to 2 and min_score to 0.5, "(2)" leaves min_score at its default, and no
      // parentheses leave both at their defaults.
      if (p.at(TokenKind::LParen)) {
        p.advance();
        KELNO_TRY(s.min_per_session, p.parse_u64());
        if (p.eat_exact(TokenKind::Comma)) { KELNO_TRY(s.min_score, p.parse_number()); }
        KELNO_TRY_VOID(p.expect_exact(TokenKind::RParen));
      }
      return s;
    }
    default:
      // An empty optional inside a successful result means "not one of these", which lets
      // parse_one_with_option try the next group. A parse error is the failed result instead and
      // stops the search.
      return std::nullopt;
  }
}

// The options whose argument is a word, a name or a text; a value with no
// option when `kind` is none of them.
CalResult<std::optional<WithOption>> parse_worded_option(Parser& p, TokenKind kind, const Span& keyword_span) {
  using namespace with;
  auto text = [&p] { return p.parse_string_literal(); };
  switch (kind) {
    case TokenKind::Dedup: {
      Dedup d;
      if (p.at(TokenKind::LParen)) { KELNO_TRY(d.field, in_parens(p, [&p] { return p.parse_field_name(); })); }
      return d;
    }
    case TokenKind::ProgressiveDisclosure: {
      ProgressiveDisclosure pd;
      if (p.at(TokenKind::LParen)) {
        // The level is optional, but once a parenthesis is open it must be one of the three words.
        // parse_level stores it in lower case, so "(Full)" gives "full".
        KELNO_TRY(pd.level, in_parens(p, [&p] {
          return parse_level(p, {"summary", "headlines", "full"}, "one of: summary, headlines, full",
                             "progressive_disclosure level must be summary | headlines | full.");
        }));
      }
      return pd;
    }
    case TokenKind::Consistency: {
      Consistency c;
      // Unlike the disclosure level above, this argument has no default: the parentheses and one
      // of the three words are required.
      KELNO_TRY(c.level, in_parens(p, [&p] {
        return parse_level(p, {"eventual", "bounded", "linearizable"}, "one of: eventual, bounded, linearizable",
                           "consistency level must be eventual | bounded | linearizable.");
      }));
      note_no_op(p, "consistency", keyword_span);
      return c;
    }
    case TokenKind::Locale: {
      Locale l;
      KELNO_TRY(l.tag_value, in_parens(p, text));
      note_no_op(p, "locale", keyword_span);
      return l;
    }
    case TokenKind::Cache: {
      Cache c;
      // Takes both "(60)" and "(ttl = 60)", each giving ttl_seconds 60. Once the ttl word has been
      // eaten the equals sign is required, so "(ttl 60)" fails.
      KELNO_TRY(c.ttl_seconds, in_parens(p, [&p]() -> CalResult<std::uint64_t> {
        if (p.eat_exact(TokenKind::Ttl)) { KELNO_TRY_VOID(p.expect_exact(TokenKind::Eq)); }
        return p.parse_u64();
      }));
      note_no_op(p, "cache", keyword_span);
      return c;
    }
    case TokenKind::Rerank: {
      Rerank r;
      // The model name is optional here and in LlmRerank below; without parentheses the field
      // keeps its default. When given, it must be a string literal.
      if (p.at(TokenKind::LParen)) { KELNO_TRY(r.model, in_parens(p, text)); }
      return r;
    }
    case TokenKind::LlmRerank: {
      LlmRerank r;
      if (p.at(TokenKind::LParen)) { KELNO_TRY(r.model, in_parens(p, text)); }
      return r;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Expects the option's keyword to be consumed already, so that the current token is either the
// opening parenthesis of its argument or whatever follows the option. The three groups handle
// separate kinds, so the order of the attempts does not affect the result.
CalResult<WithOption> Parser::parse_one_with_option(TokenKind kind, const Span& keyword_span) {
  if (auto flag = flag_option(kind)) return std::move(*flag);
  KELNO_TRY(std::optional<WithOption> numeric, parse_numeric_option(*this, kind));
  if (numeric) return std::move(*numeric);
  KELNO_TRY(std::optional<WithOption> worded, parse_worded_option(*this, kind, keyword_span));
  if (worded) return std::move(*worded);
  // Reached when a kind passes the range test in parse_with_clause but none of the three groups
  // handles it. A new option needs a case in one of them as well as a place in the enum range.
  return std::unexpected(CalError(CalErrorKind::InvalidQuery, {"not a WITH option"}));
}

// Reads WITH and a comma-separated list of options. Unknown options are skipped with a warning, so
// the returned vector can be shorter than the written list, or even empty. Repeated options are
// all kept, in the order written.
CalResult<std::vector<WithOption>> Parser::parse_with_clause() {
  KELNO_TRY_VOID(expect_exact(TokenKind::With));
  // Besides giving a clear message, this check protects the first dereference of current() in the
  // loop. The check after the comma does the same for later rounds.
  if (at_end()) return std::unexpected(CalError::unexpected("WITH option", "<end of query>"));
  std::vector<WithOption> options;
  for (;;) {
    const SpannedToken& k = *current();
    TokenKind kind = k.token.kind();
    auto n = static_cast<std::uint8_t>(kind);
    // Membership is decided by position in the enum, so the option kinds must stay between
    // Superseded and PreferenceEnrichment, and anything added between them counts as an option
    // unless excluded here. Ttl is excluded because it is a word inside the cache argument, not an
    // option by itself.
    bool known = (n >= static_cast<std::uint8_t>(TokenKind::Superseded) &&
                  n <= static_cast<std::uint8_t>(TokenKind::PreferenceEnrichment) && kind != TokenKind::Ttl);
    if (known) {
      // The keyword is consumed before its argument is parsed. `k` refers to the token and not to
      // the cursor, so k.span still marks the keyword afterwards.
      advance();
      KELNO_TRY(WithOption o, parse_one_with_option(kind, k.span));
      options.push_back(std::move(o));
    } else {
      push_warning(CalWarning(CalWarningKind::UnknownExtensionOption, {k.token.description()}, k.span));
      advance();
    }
    if (!eat_exact(TokenKind::Comma)) break;
    // Allows a trailing comma before the end of the query, FORMAT or a pipe. Without this test,
    // FORMAT would be taken for an unknown option and swallowed, and at the end the next round
    // would dereference a null token.
    if (at_end() || at(TokenKind::Format) || at(TokenKind::Pipe)) break;
  }
  return options;
}

namespace {

// Whether the current token opens a pipeline stage. An aggregate's name is a
// plain word, so it opens one only when a field name follows it.
bool at_stage_start(const Parser& p) {
  if (p.at_end()) return false;
  const SpannedToken& t = *p.current();
  switch (t.token.kind()) {
    case TokenKind::Pipe: case TokenKind::Select: case TokenKind::Count: case TokenKind::First:
    case TokenKind::Group: case TokenKind::Subjects: case TokenKind::Objects: case TokenKind::Hashes:
    case TokenKind::Project: case TokenKind::Limit: case TokenKind::Offset: case TokenKind::Order:
      return true;
    case TokenKind::Ident:
      // "sum score" opens a stage, while "sum" at the end of the query does not, because peek()
      // then gives nothing that is_name_token accepts. SORT needs no such lookahead. A leading
      // pipe has already matched above, so a word after it is judged by parse_stage_node instead.
      return (aggregate_from_keyword(t.token.text()) && is_name_token(p.peek())) || p.at_ident("sort");
    default:
      return false;
  }
}

// Shared by ORDER BY and SORT, which consume their own keywords first. Ascending is the default,
// so ASC is eaten only to move past it.
CalResult<stage::OrderBy> parse_order_tail(Parser& p) {
  KELNO_TRY(std::string field, p.parse_field_name());
  bool desc = false;
  if (p.eat_exact(TokenKind::Desc)) desc = true;
  else p.eat_exact(TokenKind::Asc);
  return stage::OrderBy{std::move(field), desc};
}

// Accepts 1 to 1000. Both 0 and 1001 are refused with the same error kind, which carries the
// number given and the maximum. The span is taken before parsing so that it marks the number.
CalResult<stage::Limit> parse_limit_stage(Parser& p) {
  Span number_span = p.current_span();
  KELNO_TRY(std::uint64_t n, p.parse_u64());
  if (n == 0 || n > 1000) {
    return std::unexpected(CalError(CalErrorKind::LimitTooLarge, {std::to_string(n), "1000"}, number_span));
  }
  return stage::Limit{n};
}

// Reading before testing for a comma demands at least one name and makes a trailing comma an
// error. The GROUP BY and PROJECT lists work the same way.
CalResult<stage::Select> parse_select_stage(Parser& p) {
  stage::Select s;
  do {
    KELNO_TRY(std::string f, p.parse_identifier());
    s.fields.push_back(std::move(f));
  } while (p.eat_exact(TokenKind::Comma));
  return s;
}

CalResult<stage::GroupBy> parse_group_stage(Parser& p, const Span& span) {
  KELNO_TRY_VOID(p.expect_exact(TokenKind::By));
  stage::GroupBy g;
  do {
    KELNO_TRY(std::string f, p.parse_field_name());
    g.fields.push_back(std::move(f));
  } while (p.eat_exact(TokenKind::Comma));
  // At most four keys are allowed. The whole list is read before the check, so the message can
  // give the true count: six keys report "6" against "4". Repeated keys are counted separately.
  // `span` is that of the GROUP keyword.
  if (g.fields.size() >= 5) {
    return std::unexpected(CalError(CalErrorKind::TooManyGroupByKeys, {std::to_string(g.fields.size()), "4"}, span));
  }
  return g;
}

CalResult<stage::Project> parse_project_stage(Parser& p) {
  stage::Project proj;
  do {
    KELNO_TRY(std::string f, p.parse_identifier());
    std::optional<std::string> alias;
    // "a AS b, c" gives two fields, the first with alias "b" and the second with none.
    if (p.eat_exact(TokenKind::As)) { KELNO_TRY(alias, p.parse_identifier()); }
    proj.fields.push_back(ProjectField{std::move(f), std::move(alias)});
  } while (p.eat_exact(TokenKind::Comma));
  return proj;
}

// A stage opened by a plain word: an aggregate over a field, or SORT.
CalResult<PipelineStage::Node> parse_word_stage(Parser& p, const SpannedToken& k) {
  // Reached for tokens that parse_stage_node has no case for. The aggregate name is accepted here
  // without lookahead, so after a pipe a lone "max" gets as far as parse_field_name and fails
  // there, instead of quietly ending the pipeline.
  if (k.token.is(TokenKind::Ident)) {
    if (auto fn = aggregate_from_keyword(k.token.text())) {
      p.advance();
      KELNO_TRY(std::string f, p.parse_field_name());
      return stage::Aggregate{*fn, std::move(f)};
    }
    if (p.at_ident("sort")) {
      p.advance();
      return parse_order_tail(p);
    }
  }
  return std::unexpected(CalError::unexpected(
      "pipeline stage (SELECT, ORDER BY, LIMIT, OFFSET, COUNT, FIRST, SUBJECTS, OBJECTS, HASHES, GROUP BY, "
      "PROJECT, SUM, MIN, MAX, AVG)",
      k.token.description(), k.span));
}

// The stage at `k`, the current token.
CalResult<PipelineStage::Node> parse_stage_node(Parser& p, const SpannedToken& k) {
  // Each branch steps past the stage keyword before calling its helper, and the helpers rely on
  // that. parse_word_stage is the exception: it inspects the current token itself and advances
  // only on a match.
  switch (k.token.kind()) {
    case TokenKind::Limit: p.advance(); return parse_limit_stage(p);
    case TokenKind::Offset: {
      p.advance();
      KELNO_TRY(std::uint64_t n, p.parse_u64());
      return stage::Offset{n};
    }
    case TokenKind::Order:
      p.advance();
      KELNO_TRY_VOID(p.expect_exact(TokenKind::By));
      return parse_order_tail(p);
    case TokenKind::Select: p.advance(); return parse_select_stage(p);
    case TokenKind::Count: p.advance(); return stage::Count{};
    case TokenKind::First: p.advance(); return stage::First{};
    case TokenKind::Subjects: p.advance(); return stage::Subjects{};
    case TokenKind::Objects: p.advance(); return stage::Objects{};
    case TokenKind::Hashes: p.advance(); return stage::Hashes{};
    case TokenKind::Group: p.advance(); return parse_group_stage(p, k.span);
    case TokenKind::Project: p.advance(); return parse_project_stage(p);
    default: return parse_word_stage(p, k);
  }
}

}  // namespace

// Stages are kept in the order written. An empty vector is a valid result: the loop does not start
// when the current token opens no stage, and that token is left for the caller.
CalResult<std::vector<PipelineStage>> Parser::parse_pipeline() {
  std::vector<PipelineStage> stages;
  while (at_stage_start(*this)) {
    // Tested before a stage is parsed, so the sixth one is refused at its first token. Parsing
    // stops there, which is why the count in the message is the fixed "6" and not a total.
    if (stages.size() >= 5) {
      return std::unexpected(CalError(CalErrorKind::TooManyPipelineStages, {"6", "5"}, current()->span));
    }
    // A pipe between stages is optional and draws a deprecation warning. Just one is consumed per
    // stage, so a second pipe in a row reaches parse_stage_node and fails as an unexpected token.
    // The end check guards the dereference below.
    if (at(TokenKind::Pipe)) {
      advance();
      push_warning(CalWarning(CalWarningKind::BarePipeDeprecated, {}, current_span()));
      if (at_end()) return std::unexpected(CalError::unexpected("pipeline stage", "<end of query>"));
    }
    const SpannedToken& k = *current();
    KELNO_TRY(PipelineStage::Node node, parse_stage_node(*this, k));
    // The recorded span covers only the token that opens the stage, not its arguments.
    stages.push_back(PipelineStage{std::move(node), k.span});
  }
  return stages;
}

// Split from parse_format_value so that the value can also be parsed without the FORMAT keyword in
// front.
CalResult<FormatClause> Parser::parse_format() {
  KELNO_TRY_VOID(expect_exact(TokenKind::Format));
  return parse_format_value();
}

// Reads one of three shapes: a bracketed list whose entries have output names, a single format, or
// a bare comma list without names. The first and last give a MultiFormat and the second a
// SingleFormat.
CalResult<FormatClause> Parser::parse_format_value() {
  if (at(TokenKind::LBracket)) {
    Span open = current_span();
    advance();
    if (at(TokenKind::RBracket)) {
      return std::unexpected(CalError::unexpected("at least one format type in format list", "]", open,
                                                  "FORMAT [json] or FORMAT [markdown, json]"));
    }
    MultiFormat multi;
    // Holds the written and the default names together, so an explicit alias can also clash with
    // the default name of an earlier entry.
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
      // A clash is an error only when the later name was written out: "[json AS a, yaml AS a]"
      // fails, while "[json, json]" keeps one entry because the second name was derived. The set
      // receives a copy, so `alias` can still be moved into the entry below.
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
    // Counted after repeats with derived names have been dropped, so six written formats pass when
    // one of them was such a repeat.
    if (multi.entries.size() > 5) {
      return std::unexpected(
          CalError(CalErrorKind::TooManyFormats, {std::to_string(multi.entries.size()), "5"}, open));
    }
    return FormatClause{std::move(multi)};
  }
  KELNO_TRY(FormatSpec first, parse_single_format_spec());
  // Without a comma the result is a SingleFormat. Once a comma is seen it stays a MultiFormat,
  // even if dropping repeats leaves one entry.
  if (!at(TokenKind::Comma)) return FormatClause{SingleFormat{std::move(first)}};
  MultiFormat multi;
  multi.entries.push_back(AliasedFormat{std::nullopt, std::move(first)});
  while (eat_exact(TokenKind::Comma)) {
    KELNO_TRY(FormatSpec spec, parse_single_format_spec());
    bool duplicate = false;
    // Bare entries have no names, so repeats are found by comparing the specs themselves: "json,
    // yaml, json" gives two entries. The limit of five below again applies after repeats are
    // dropped.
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
    // Pairs of keywords share a spec here and below, so DATA cannot be told from JSON once parsed.
    case TokenKind::Json: case TokenKind::Data: advance(); return fmt::Json{};
    case TokenKind::Yaml: advance(); return fmt::Yaml{};
    case TokenKind::Markdown: case TokenKind::Readable: advance(); return fmt::Markdown{};
    case TokenKind::Text: case TokenKind::Compact: advance(); return fmt::Text{};
    case TokenKind::Sml: case TokenKind::Structured: advance(); return fmt::Sml{};
    case TokenKind::Toon: advance(); return fmt::Toon{};
    case TokenKind::Triples: advance(); return fmt::Triples{};
    // csv, table and preset arrive as plain identifiers, so they are matched by text without
    // regard to ASCII case. An unknown word is reported without being consumed.
    case TokenKind::Ident: {
      std::string w = ascii_lower(k.token.text());
      if (w == "csv") { advance(); return fmt::Csv{}; }
      if (w == "table") { advance(); return fmt::Table{}; }
      // The parentheses are optional: preset("x") and preset "x" give the same spec. Once opened,
      // they must be closed.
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
      // TEMPLATE takes three forms: sections in braces, the name of a template, or a string
      // literal holding the source itself.
      if (at(TokenKind::LBrace)) {
        advance();
        KELNO_TRY(TemplateSectionSources sections, parse_template_sections());
        KELNO_TRY_VOID(expect_exact(TokenKind::RBrace));
        // Checked after the closing brace, so "{}" gets this message, while a stray token inside
        // the braces fails earlier at the expected "}".
        if (sections.empty()) {
          return std::unexpected(CalError(CalErrorKind::TemplateSyntax,
                                          {"inline TEMPLATE must define at least one section"}, current_span()));
        }
        return fmt::TemplateInline{std::move(sections)};
      }
      const SpannedToken* n = current();
      // Decides between a name and a source text. A string literal is not listed, so quoted text
      // after TEMPLATE is the source, never a name. The symbols and the unterminated string go to
      // parse_template_name, whose errors then speak of a name. At the end of the query `n` is
      // null and parse_string_literal reports the problem.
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

// Collects sections in whatever order they are written, with no separator between them. It stops
// at the first token that is not a section keyword carrying a body and leaves that token to the
// caller, which expects the closing brace.
CalResult<TemplateSectionSources> Parser::parse_template_sections() {
  TemplateSectionSources s;
  while (!at_end() && current()->token.is_section_keyword() && current()->token.section_body()) {
    const SpannedToken& t = *current();
    // Points at the member that the section fills, so the duplicate test and the assignment are
    // written once for all sections. The default case is the footer, so a new section keyword
    // needs its own case or it will land there.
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
    // One step is enough, because the token carries both the keyword and the section's body.
    advance();
  }
  return s;
}

CalResult<std::string> Parser::parse_template_name() {
  if (at(TokenKind::StringLiteral)) return parse_string_literal();
  // Tested before parse_label so that a forgotten name, as in DEFINE TEMPLATE AS "...", gets a
  // message about the missing name.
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
