/*
 * Describes a CAL failure as a kind plus the texts that complete its message. One macro list holds
 * the kind names, code numbers and message patterns; it is expanded here into CalErrorKind and in
 * cal_error.cpp into a lookup table, so a kind's value is its row in that table. A CalError is
 * made directly or through unexpected(), can later be given a span or a store code, and has its
 * text built when message() or to_string() is called. fill_placeholders is declared here for
 * warnings as well, which fill their patterns with it.
 */
#pragma once
// CalError: the one error type of the CAL language (lexer, parser, executor,
// ASSEMBLE, templates, saved queries). Codes and messages are an external
// interface: hosts and tests match on them, so both live in one table in
// cal_error.cpp and nowhere else.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/span.hpp"

namespace kelno::cal {

// X(variant, code number, message). "{}" placeholders are filled in order.
#define KELNO_CAL_ERRORS(X)                                                                       \
  X(QueryTooLong, 1, "Query exceeds maximum length ({} bytes, max {})")                           \
  X(UnexpectedToken, 2, "Unexpected token: expected {}, found {}")                                \
  X(UnknownGrainType, 3, "Unknown grain type \"{}\"")                                              \
  X(UnknownField, 4, "Unknown field \"{}\"")                                                       \
  X(UnterminatedString, 5, "Unterminated string literal")                                         \
  X(InvalidNumber, 6, "Invalid number \"{}\"")                                                     \
  X(NestingTooDeep, 7, "Nesting too deep ({} levels, max {})")                                    \
  X(UnboundParameter, 8, "Unbound parameter \"${}\"")                                              \
  X(DuplicateParameter, 9, "Duplicate parameter \"${}\"")                                          \
  X(LimitTooLarge, 10, "Limit {} exceeds maximum allowed ({})")                                   \
  X(InSetTooLarge, 11, "IN set too large ({} elements, max {})")                                  \
  X(TooManyPipelineStages, 12, "Too many pipeline stages ({}, max {})")                           \
  X(TooManySetOperands, 13, "Too many set operands ({}, max {})")                                 \
  X(EmptyQuery, 14, "Empty query")                                                                \
  X(InvalidHash, 15, "Invalid hash \"{}\"")                                                        \
  X(ReasonTooLong, 16, "Reason too long ({} chars, max {})")                                      \
  X(UnknownEvolveField, 17, "Unknown EVOLVE field \"{}\"")                                         \
  X(MissingReason, 18, "Missing BECAUSE reason clause")                                           \
  X(MissingSetClause, 19, "Missing SET clause")                                                   \
  X(IncompatibleTypes, 20, "Incompatible types: {} vs {}")                                        \
  X(PipelineTypeMismatch, 21, "Pipeline type mismatch: stage \"{}\" expected {}, got {}")          \
  X(ExtractorRequiresFacts, 22, "Extractor \"{}\" requires facts, got {}")                         \
  X(BudgetExceeded, 30, "Budget exceeded: {}")                                                    \
  X(QueryTimeout, 31, "Query timeout after {}ms (limit {}ms)")                                    \
  X(TooManyAssembleSources, 32, "Too many ASSEMBLE sources ({}, max {})")                         \
  X(AssembleBudgetTooLarge, 33, "ASSEMBLE budget exceeded ({} {}, max {})")                       \
  X(DuplicateSourceLabel, 34, "Duplicate ASSEMBLE source label \"{}\"")                            \
  X(UnknownPriorityLabel, 35, "PRIORITY references unknown source label \"{}\"")                   \
  X(TooManyLetBindings, 36, "Too many LET bindings ({}, max {})")                                 \
  X(CircularLetBinding, 37, "Circular reference in LET binding \"${}\"")                           \
  X(LetChainTooDeep, 38, "LET chain depth exceeded ({}, max {})")                                 \
  X(TooManyCoalesceBranches, 39, "Too many COALESCE branches ({}, max {})")                       \
  X(TemplateTooLarge, 40, "Template too large ({} bytes, max {})")                                \
  X(NestedEachBlock, 41, "Nested {{#each}} blocks are not allowed")                               \
  X(UnknownTemplateVariable, 42, "Unknown template variable \"{}\"")                               \
  X(UnknownTemplateFilter, 43, "Unknown template filter \"{}\"")                                   \
  X(TierOneDisabled, 44, "Tier 1 (Evolve) is not enabled: {}")                                    \
  X(TemplateNotFound, 45, "Template \"{}\" not found")                                             \
  X(BuiltinTemplateReadOnly, 46, "Built-in template \"{}\" cannot be modified")                    \
  X(UnknownParentTemplate, 47, "Template \"{}\" extends unknown parent \"{}\"")                     \
  X(TemplateInheritanceTooDeep, 48, "Template \"{}\" exceeds maximum inheritance depth (1 level)") \
  X(TemplateSyntax, 49, "Template syntax error: {}")                                              \
  X(RenderedOutputTooLarge, 50, "Rendered output too large ({} bytes, max {})")                   \
  X(SavedQueryNotFound, 51, "Saved query \"{}\" not found")                                        \
  X(SavedQueryExists, 52, "Saved query \"{}\" already exists")                                     \
  X(TooManySavedQueries, 53, "Too many saved queries ({}, max {})")                               \
  X(QueryBodyTooLarge, 54, "Query body too large ({} bytes, max {})")                             \
  X(TooManyQueryParams, 55, "Too many query parameters ({}, max {})")                             \
  X(MissingRequiredParam, 56, "Missing required parameter \"${}\" for query \"{}\"")                \
  X(RunInQueryBody, 57, "RUN is not allowed inside DEFINE QUERY body")                            \
  X(WriteInQueryBody, 58, "Write statement \"{}\" not allowed in DEFINE QUERY body")               \
  X(InvalidQueryBody, 59, "Invalid query body: {}")                                               \
  X(FieldNotAvailable, 60, "Field \"{}\" is not available on grain type \"{}\"")                    \
  X(EngineFieldNotFilterable, 61,                                                                 \
    "Engine-level field \"{}\" cannot be used {}; it narrows the scan and has no per-grain value " \
    "to filter on")                                                                               \
  X(UnsafeCharacter, 70, "Invalid UTF-8 or unsafe character in query: {}")                        \
  X(AssembleTimeout, 71, "ASSEMBLE timeout after {}ms (limit {}ms)")                              \
  X(AccumulateWithoutAdd, 80, "ACCUMULATE requires at least one ADD operation")                   \
  X(NonNumericDelta, 81, "ADD delta applied to non-numeric field \"{}\" (current value: {})")      \
  X(AccumulateTargetNotFound, 82,                                                                 \
    "No grain found for ACCUMULATE target (subject=\"{}\", relation=\"{}\")")                       \
  X(AccumulateRetryExhausted, 83,                                                                 \
    "ACCUMULATE retry budget exhausted (subject=\"{}\", relation=\"{}\")")                          \
  X(AccumulateInternal, 84, "ACCUMULATE internal failure")                                        \
  X(AccumulateBackpressure, 85,                                                                   \
    "ACCUMULATE backpressure: per-key inflight cap exceeded (subject=\"{}\", relation=\"{}\")")     \
  X(CryptoError, 90, "Crypto error during query execution: {}")                                   \
  X(GrainNotFound, 91, "Grain not found for hash \"{}\"")                                          \
  X(InvalidQuery, 92, "Invalid query: {}")                                                        \
  X(StoreError, 93, "Store error: {}")                                                            \
  X(UnsupportedVersion, 100, "Unsupported CAL version {}")                                        \
  X(TooManyFormats, 110, "Too many formats in multi-format list ({}, max {})")                    \
  X(TooManyUserVariables, 111, "Too many user variables ({}, max {})")                            \
  X(UserVariableTooLarge, 112, "User variable \"{}\" too large ({} bytes, max {})")                \
  X(DuplicateFormatKey, 113, "Duplicate format key \"{}\" in multi-format list")                   \
  X(InsufficientScope, 114, "insufficient scope: '{}' requires '{}' scope")                       \
  X(InvalidTemplateName, 115, "Invalid template name \"{}\"")                                      \
  X(ExternalLlmOption, 116,                                                                       \
    "WITH {} needs an external LLM and is not implemented in Kelno \xE2\x80\x94 the engine takes "  \
    "no LLM dependency by design (these belong in your agent loop). Want it built in? Open a "    \
    "feature request at the Kelno issue tracker \xE2\x80\x94 we'll build it if "   \
    "there's demand.")                                                                            \
  X(TemplateNestingTooDeep, 117, "Template nesting too deep (max {} levels)")                     \
  X(TooManyTemplates, 118, "Too many templates ({}, max {})")                                     \
  X(CannotExtendDataPreset, 119, "Template \"{}\" cannot extend the 'data' preset")                \
  X(InvalidJsonCal, 120, "Invalid JSON+CAL: {}")                                                  \
  X(NotAuthorized, 121, "Not authorized: {}")                                                     \
  X(PinnedSourcesOverBudget, 122,                                                                 \
    "pinned ASSEMBLE source(s) [{}] need {} tokens but BUDGET is {} \xE2\x80\x94 a PIN is never "   \
    "summarised or dropped, so raise the budget or shorten the pinned text")                      \
  X(TooManyGroupByKeys, 123, "Too many GROUP BY keys ({}, max {})")

// Values are row positions counted from 0, not code numbers. QueryTooLong has the value 0 and the
// number 1; BudgetExceeded has the value 22 and the number 30, because 22 rows stand before it. A
// row put in the middle of the list shifts the values after it but leaves their numbers as they
// were, so number() or code() is the form to keep outside the program. The 8-bit type has room for
// 256 rows.
enum class CalErrorKind : std::uint8_t {
// Keeps the name and drops the other two columns. The commas inside the messages do no harm,
// because a quoted string is one macro argument.
#define KELNO_CAL_ERROR_ENUM(name, number, message) name,
  // A new kind needs one row in the list and nothing here. The compiler refuses a repeated name,
  // but a repeated number would compile, so check the numbers by eye.
  KELNO_CAL_ERRORS(KELNO_CAL_ERROR_ENUM)
#undef KELNO_CAL_ERROR_ENUM
};

// Pairs a kind with its arguments, which are not checked against the pattern. LimitTooLarge with
// "500" and "100" reads "Limit 500 exceeds maximum allowed (100)"; with "500" alone the brackets
// stay empty, and a third argument would not be shown. The order matters just as much, since
// swapped arguments still give a well-formed but false message. Kind, arguments and hint have no
// setters; the span and the store code can be set after construction.
class CalError {
 public:
  // `args` are the placeholder values, already rendered as text, in order.
  CalError(CalErrorKind kind, std::vector<std::string> args, std::optional<Span> span = std::nullopt,
           std::optional<std::string> hint = std::nullopt);

  // CAL-E002: what the grammar wanted and what it met.
  static CalError unexpected(std::string expected, std::string found,
                             std::optional<Span> span = std::nullopt,
                             std::optional<std::string> hint = std::nullopt);

  // The value to branch on in code. It stays the same when a message is reworded or the arguments
  // differ.
  CalErrorKind kind() const { return kind_; }
  // "CAL-E002".
  std::string code() const;
  // Looked up in the table from the kind, not stored. code() pads it to three digits, so 14
  // becomes CAL-E014 and 120 becomes CAL-E120.
  std::uint16_t number() const;
  // The raw values, for a caller that needs one of them without taking the message apart. The
  // reference is good for as long as this error lives and is not assigned to.
  const std::vector<std::string>& args() const { return args_; }
  // Unset when the error was made without a position, so test it before use.
  const std::optional<Span>& span() const { return span_; }
  // Since to_string() leaves the hint out, a caller that wants to show it has to read it here and
  // print it itself.
  const std::optional<std::string>& hint() const { return hint_; }
  // For CAL-E002 only: the expected and found texts.
  std::string_view expected() const;
  // Both views are empty for the other kinds and also when the argument is missing, so an empty
  // result does not tell the two cases apart. They point into args_ and must not outlive this
  // error: a view taken from a temporary CalError dangles once the statement ends.
  std::string_view found() const;
  // The code of a store error this one was mapped from (STO-E004, ...);
  // kept beside the message, never printed separately.
  const std::optional<std::string>& store_code() const { return store_code_; }
  // Replaces an earlier store code. The CAL number and the message stay as they were, but the
  // error no longer equals one without that code.
  void set_store_code(std::string code) { store_code_ = std::move(code); }
  // Overwrites the span whether or not one is already there, and nullopt clears it. Test span()
  // first where an earlier position should be kept.
  void set_span(std::optional<Span> span) { span_ = span; }

  // "CAL-E014: Empty query". Span and hint are never printed.
  std::string to_string() const;
  // The filled pattern without the code in front: UnknownField with the argument colour gives
  // Unknown field "colour". It is built anew on each call and returned by value, so the caller
  // owns the text.
  std::string message() const;

  // Compares kind, arguments, span, hint and store code. Two errors that print the same text can
  // therefore differ, for example when just one has a span; compare kind() or code() to ask
  // whether the failure is the same.
  friend bool operator==(const CalError&, const CalError&) = default;

 private:
  // Picks the table row for number and message, and decides whether expected() and found() have
  // anything to give.
  CalErrorKind kind_;
  // Position carries the meaning: for UnexpectedToken, the first is the expected text and the
  // second the found one. unexpected() fills them in that order.
  std::vector<std::string> args_;
  std::optional<Span> span_;
  std::optional<std::string> hint_;
  // Not a constructor parameter, so it is unset until set_store_code() is called. An error that
  // did not come from the store leaves it that way.
  std::optional<std::string> store_code_;
};

// Fills "{}" placeholders left to right; "{1}" repeats the second argument.
std::string fill_placeholders(std::string_view pattern, const std::vector<std::string>& args);

}  // namespace kelno::cal
