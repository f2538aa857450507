// ADD, SUPERSEDE, ACCUMULATE, REVERT and MERGE, and the reason clause they
// share. Readers only record what the text says: whether a grain type may be
// added, which fields it knows and what a WITH option does are decided when
// the statement runs.
#include <algorithm>
#include <cstddef>
#include <set>
#include <string>

#include "cal/parser/parser.hpp"
#include "core/json/json_reader.hpp"

namespace kelno::cal {
namespace {

// Reads the writing statements from the token stream into statement objects, keyword first and
// reason last. ADD and SUPERSEDE look at the coming tokens to choose between SET clauses, a JSON
// object and a workflow graph, then hand the starting span and what they have already read to the
// matching _rest method. The readers share one token cursor, so an attempt that does not match
// must leave it in place for the next one.
constexpr std::size_t kMaxReasonBytes = 500;

constexpr std::string_view kAddWithExpected =
    "ADD WITH option (extract_event_date, auto_relate, extract_memories, sync)";
constexpr std::string_view kAccumulateTargetHint = "ACCUMULATE requires either a hash or WHERE subject = ... relation = ...";
constexpr std::string_view kMergeHint =
    "a merge is spelled MERGE \"<subject>\" RELATION \"<relation>\" TO \"<object>\" [CONFIDENCE <n>] BECAUSE "
    "\"<why>\"";

// CAL-E002 whose found text is the current token's debug text, at its span;
// at the end of the input "<end of query>" at the default span.
CalError unexpected_debug(const Parser& p, std::string expected, std::string hint) {
  const SpannedToken* t = p.current();
  return CalError::unexpected(std::move(expected), t ? t->token.debug() : std::string("<end of query>"),
                              p.current_span(), std::move(hint));
}

}  // namespace

CalResult<std::string> Parser::parse_reason_clause() { return parse_reason(true); }

// Either BECAUSE or REASON opens the clause. With limited set, the length is checked in bytes, not
// characters: 500 bytes pass, 501 fail, and a two-byte UTF-8 letter counts twice.
CalResult<std::string> Parser::parse_reason(bool limited) {
  if (!at(TokenKind::Because) && !at(TokenKind::Reason)) {
    return std::unexpected(CalError(CalErrorKind::MissingReason, {}, current_span()));
  }
  advance();
  // Taken before the string is consumed, so a reason that is too long is reported at its own text.
  Span string_span = current_span();
  KELNO_TRY(std::string reason, parse_string_literal());
  if (limited && reason.size() > kMaxReasonBytes) {
    return std::unexpected(CalError(CalErrorKind::ReasonTooLong,
                                    {std::to_string(reason.size()), std::to_string(kMaxReasonBytes)}, string_span));
  }
  return reason;
}

CalResult<FieldAssignment> Parser::parse_set_assignment() {
  KELNO_TRY_VOID(expect_exact(TokenKind::Set));
  // Marks the field name rather than SET, which lets the duplicate warning in parse_add point at
  // the name.
  Span field_span = current_span();
  KELNO_TRY(std::string field, parse_identifier());
  KELNO_TRY_VOID(expect_exact(TokenKind::Eq));
  KELNO_TRY(Value value, parse_value());
  return FieldAssignment{std::move(field), std::move(value), field_span};
}

CalResult<CalStatement> Parser::parse_add() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Add));
  // The cursor is on the grain type here, so peek() sees what follows it. This has to be settled
  // before the type is consumed, and it sends "ADD workflow {" to the JSON form instead of the
  // graph form.
  const bool json_body = peek() != nullptr && peek()->token.is(TokenKind::LBrace);
  if (at_ident("workflow") && !json_body) {
    advance();
    return parse_add_workflow_rest(start);
  }
  AddStmt add;
  KELNO_TRY(add.grain_type, parse_grain_type_singular());
  if (json_body) return parse_add_body_rest(start, std::move(add));
  std::set<std::string, std::less<>> seen;
  while (at(TokenKind::Set)) {
    KELNO_TRY(FieldAssignment a, parse_set_assignment());
    // A repeated field only warns. Both assignments stay in add.fields in written order, so SET a
    // = 1 SET a = 2 leaves two entries and one warning.
    if (!seen.insert(a.field).second) {
      push_warning(CalWarning(CalWarningKind::DuplicateSetField, {a.field}, a.span));
    }
    add.fields.push_back(std::move(a));
  }
  if (add.fields.empty()) return std::unexpected(CalError(CalErrorKind::MissingSetClause, {}, current_span()));
  // Options are read only between the last SET and the reason; a WITH placed after the reason is
  // not consumed here.
  if (at(TokenKind::With)) {
    KELNO_TRY(add.with_options, parse_add_with_clause());
  }
  KELNO_TRY(add.reason, parse_reason_clause());
  add.span = span_from(start);
  return CalStatement{std::move(add)};
}

// Shared by the SET form of ADD and by ADD WORKFLOW. An option given twice is listed twice.
CalResult<std::vector<AddWithOption>> Parser::parse_add_with_clause() {
  KELNO_TRY_VOID(expect_exact(TokenKind::With));
  if (at_end()) return std::unexpected(CalError::unexpected(std::string(kAddWithExpected), "<end of query>"));
  std::vector<AddWithOption> options;
  for (;;) {
    // current() is not null here, because at_end() is tested both before the loop and after each
    // comma.
    const SpannedToken& t = *current();
    std::optional<AddWithOption> option;
    switch (t.token.kind()) {
      case TokenKind::ExtractEventDate: option = AddWithOption::ExtractEventDate; break;
      case TokenKind::AutoRelate: option = AddWithOption::AutoRelate; break;
      case TokenKind::ExtractMemories: option = AddWithOption::ExtractMemories; break;
      case TokenKind::SyncOption: option = AddWithOption::Sync; break;
      default:
        // This option has no token kind of its own in the switch, so it is matched as a plain
        // word.
        if (at_ident("occurrence")) option = AddWithOption::Occurrence;
        break;
    }
    // A word that is no option never fails the statement: it is skipped.
    if (option) options.push_back(*option);
    else push_warning(CalWarning(CalWarningKind::UnknownExtensionOption, {t.token.description()}, t.span));
    // Steps over one token, known option or not. An unknown option with arguments, such as foo(3),
    // therefore ends the list at "(", and the reason clause that follows then fails.
    advance();
    if (at_end() || !at(TokenKind::Comma)) break;
    advance();
    if (at_end()) return std::unexpected(CalError::unexpected(std::string(kAddWithExpected), "<end of query>"));
  }
  return options;
}

// After the hash the next token picks the form: WITH means a JSON body, the start of a node chain
// means a graph, and otherwise at least one SET is required.
CalResult<CalStatement> Parser::parse_supersede() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Supersede));
  std::string hash;
  // The bare form is tried first. When it does not match it leaves the cursor untouched, so
  // parse_hash_literal starts from the same token.
  if (auto bare = parse_bare_hash()) {
    hash = std::move(*bare);
  } else {
    KELNO_TRY(hash, parse_hash_literal());
  }
  if (at(TokenKind::With)) return parse_supersede_body_rest(start, std::move(hash));
  if (at_chain_start()) return parse_supersede_workflow_rest(start, std::move(hash));
  SupersedeStmt sup;
  sup.hash = std::move(hash);
  // Unlike ADD, a field set twice is not worth a warning here.
  while (at(TokenKind::Set)) {
    KELNO_TRY(FieldAssignment a, parse_set_assignment());
    sup.set_clauses.push_back(std::move(a));
  }
  if (sup.set_clauses.empty()) {
    return std::unexpected(CalError(CalErrorKind::MissingSetClause, {}, current_span()));
  }
  KELNO_TRY(sup.reason, parse_reason_clause());
  sup.span = span_from(start);
  return CalStatement{std::move(sup)};
}

// ---- the JSON-object forms of ADD and SUPERSEDE ----
// These are the loop's proposal lines (`ADD fact {...}`, `SUPERSEDE <hash>
// WITH fact {...}`), which carry no reason; one may follow.

CalResult<std::string> Parser::parse_json_body() {
  const SpannedToken* open = current();
  if (open == nullptr || !open->token.is(TokenKind::LBrace)) return std::unexpected(unexpected_here("a JSON object"));
  // String tokens hold their braces, so the braces left pair by depth.
  std::size_t depth = 0;
  // Stays an index apart from the cursor until the object has been accepted. The opening brace
  // makes depth 1 in the first round, so the decrement never starts from zero.
  std::size_t close = pos();
  // For {"a": {"b": 1}} the depth runs 1, 2, 1, 0, and the loop stops at the brace that brings it
  // to 0.
  for (; close < tokens_.size(); ++close) {
    if (tokens_[close].token.is(TokenKind::LBrace)) ++depth;
    if (tokens_[close].token.is(TokenKind::RBrace) && --depth == 0) break;
  }
  if (close == tokens_.size()) {
    return std::unexpected(CalError::unexpected("`}` closing the JSON object", "<end of query>", open->span));
  }
  // The body is cut from the source text by span, not rebuilt from tokens, so its spacing and
  // escapes stay as written.
  const std::uint64_t from = open->span.start;
  std::string text = source_.substr(from, tokens_[close].span.end - from);
  // The error's span is the object's; the reader's own position, counted
  // within the object, is left out.
  auto parsed = core::parse_json(text);
  // Paired braces do not prove JSON: {a b} gets this far and is refused here.
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(CalError::unexpected(
        "a JSON object", parsed ? std::string("JSON that is not an object") : parsed.error().message(), open->span));
  }
  // The cursor moves past the closing brace only once the text has parsed as an object.
  pos_ = close + 1;
  return text;
}

// Joins the run of tokens that touch each other, since an unquoted hash mixing digits and letters
// can be split into several. Returns no value, with the cursor unmoved, unless the joined text is
// exactly 64 hex digits.
std::optional<std::string> Parser::parse_bare_hash() {
  constexpr std::size_t kDigits = 64;
  std::size_t end = pos();
  while (end < tokens_.size() && (end == pos() || tokens_[end].span.start == tokens_[end - 1].span.end)) ++end;
  if (end == pos()) return std::nullopt;
  const std::uint64_t from = tokens_[pos()].span.start;
  std::string text = source_.substr(from, tokens_[end - 1].span.end - from);
  // The whole run must fit: 64 digits with a comma directly behind them make 65 characters and do
  // not match.
  const bool hex = text.size() == kDigits && std::all_of(text.begin(), text.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) return std::nullopt;
  // Uppercase digits are folded to lowercase, so both spellings of a hash give the same text.
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  pos_ = end;
  return text;
}

CalResult<CalStatement> Parser::parse_add_body_rest(const Span& start, AddStmt add) {
  KELNO_TRY(add.body, parse_json_body());
  // The reason is optional in this form, but once the clause is opened it obeys the same byte
  // limit as elsewhere.
  if (at(TokenKind::Because) || at(TokenKind::Reason)) {
    KELNO_TRY(add.reason, parse_reason_clause());
  }
  add.span = span_from(start);
  return CalStatement{std::move(add)};
}

// Expects the cursor on WITH, just after the hash. The grain type is required before the object,
// and the reason may be absent.
CalResult<CalStatement> Parser::parse_supersede_body_rest(const Span& start, std::string hash) {
  KELNO_TRY_VOID(expect_exact(TokenKind::With));
  SupersedeStmt sup;
  sup.hash = std::move(hash);
  KELNO_TRY(sup.grain_type, parse_grain_type_singular());
  KELNO_TRY(sup.body, parse_json_body());
  if (at(TokenKind::Because) || at(TokenKind::Reason)) {
    KELNO_TRY(sup.reason, parse_reason_clause());
  }
  sup.span = span_from(start);
  return CalStatement{std::move(sup)};
}

CalResult<CalStatement> Parser::parse_accumulate() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Accumulate));
  AccumulateStmt acc;
  KELNO_TRY(acc.grain_type, parse_grain_type_singular());
  if (at(TokenKind::HashLiteral)) {
    KELNO_TRY(std::string hash, parse_hash_literal());
    acc.target = AccumulateHashTarget{std::move(hash)};
  } else if (at(TokenKind::Where)) {
    advance();
    std::optional<std::string> subject, relation, namespace_name;
    for (;;) {
      // AND may be left out between conditions, which can come in any order. A condition given
      // twice keeps the later value.
      eat_exact(TokenKind::And);
      std::optional<std::string>* slot = nullptr;
      if (at_ident("subject")) slot = &subject;
      else if (at_ident("relation")) slot = &relation;
      else if (at_ident("namespace")) slot = &namespace_name;
      if (!slot) break;
      advance();
      KELNO_TRY_VOID(expect_exact(TokenKind::Eq));
      KELNO_TRY(*slot, parse_string_literal());
    }
    // Subject and relation are both required, while namespace may stay unset and is passed on that
    // way.
    if (!subject) {
      return std::unexpected(unexpected_debug(*this, "subject = \"...\" in WHERE clause",
                                              "ACCUMULATE WHERE requires subject = \"...\""));
    }
    if (!relation) {
      return std::unexpected(unexpected_debug(*this, "relation = \"...\" in WHERE clause",
                                              "ACCUMULATE WHERE requires relation = \"...\""));
    }
    acc.target = AccumulateTipTarget{std::move(*subject), std::move(*relation), std::move(namespace_name)};
  } else {
    return std::unexpected(unexpected_debug(*this, "hash literal or WHERE clause", std::string(kAccumulateTargetHint)));
  }
  // ADD here opens a numeric change to a field, not a new statement. ADD and SET may be mixed
  // freely, but they go into separate lists, so their order relative to each other is not kept.
  for (;;) {
    if (at(TokenKind::Add)) {
      advance();
      Span field_span = current_span();
      KELNO_TRY(std::string field, parse_identifier());
      KELNO_TRY_VOID(expect_exact(TokenKind::Eq));
      KELNO_TRY(double delta, parse_number());
      acc.add_ops.push_back(DeltaOp{std::move(field), delta, field_span});
    } else if (at(TokenKind::Set)) {
      KELNO_TRY(FieldAssignment a, parse_set_assignment());
      acc.set_ops.push_back(std::move(a));
    } else {
      break;
    }
  }
  // SET clauses alone are not enough; at least one ADD is needed.
  if (acc.add_ops.empty()) return std::unexpected(CalError(CalErrorKind::AccumulateWithoutAdd, {}, current_span()));
  KELNO_TRY(acc.reason, parse_reason_clause());
  acc.span = span_from(start);
  return CalStatement{std::move(acc)};
}

CalResult<CalStatement> Parser::parse_revert() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Revert));
  RevertStmt rev;
  KELNO_TRY(rev.hash, parse_hash_literal());
  KELNO_TRY(rev.reason, parse_reason_clause());
  rev.span = span_from(start);
  return CalStatement{std::move(rev)};
}

CalResult<CalStatement> Parser::parse_merge() {
  Span start = current_span();
  KELNO_TRY_VOID(expect_exact(TokenKind::Merge));
  MergeStmt merge;
  KELNO_TRY(merge.subject, parse_string_literal());
  KELNO_TRY_VOID(expect_word("RELATION", kMergeHint));
  KELNO_TRY(merge.relation, parse_string_literal());
  KELNO_TRY_VOID(expect_exact(TokenKind::To));
  KELNO_TRY(merge.object, parse_string_literal());
  if (at_ident("confidence")) {
    advance();
    // The -1.0 only fills in when there is no number to read; the next test refuses that case
    // anyway.
    const double v = at(TokenKind::NumberLiteral) ? current()->token.number_value() : -1.0;
    // Both ends are allowed, so 0 and 1 pass and 1.2 fails. The negated range test also refuses
    // NaN.
    if (!at(TokenKind::NumberLiteral) || !(v >= 0.0 && v <= 1.0)) {
      return std::unexpected(unexpected_here("a confidence between 0 and 1", std::nullopt, "end of input"));
    }
    advance();
    merge.confidence = v;
  }
  // A merge's reason has no length limit.
  KELNO_TRY(merge.reason, parse_reason(false));
  merge.span = span_from(start);
  return CalStatement{std::move(merge)};
}

}  // namespace kelno::cal
