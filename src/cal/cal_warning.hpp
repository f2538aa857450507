/*
 * Defines the warnings that can go with a CAL result, from one list that holds each kind's name,
 * number and message pattern. The list is expanded here into CalWarningKind and in cal_warning.cpp
 * into the table indexed by it, so the two stay in step. A CalWarning carries a kind, finished
 * argument texts and perhaps a span; unlike CalError it has no hint, store code or setters. Its
 * text is put together when to_string() is called.
 */
#pragma once
// CalWarning: non-fatal CAL findings. Each rides along with a result as one
// line "CAL-Wnnn: message"; codes and messages live in one table in
// cal_warning.cpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cal/span.hpp"

namespace kelno::cal {

// A row is X(variant, code number, message), and each "{}" takes the next argument. "{1}" in
// ScanWindowFull repeats the second one, so that warning takes two arguments: with "1000" as the
// second, 1000 shows in both places. "{{#each}}" matches neither form and is printed as it stands.
// Numbers may leave gaps, as 12 is followed by 14, and a row keeps its number when others are
// added around it.
#define KELNO_CAL_WARNINGS(X)                                                                      \
  X(UnknownRelation, 1, "Unknown relation \"{}\"")                                                  \
  X(DomainFieldWithoutTag, 2, "Domain field \"{}\" used without @tag")                              \
  X(UnknownDomainPrefix, 3, "Unknown domain prefix \"{}\"")                                         \
  X(UnknownExtensionOption, 4, "Unknown extension option \"{}\" (ignored)")                         \
  X(DuplicateSetField, 5, "Duplicate SET field \"{}\" \xE2\x80\x94 only the last value is used")     \
  X(UnusedParameter, 6, "Parameter \"${}\" supplied but not referenced in query \"{}\"")             \
  X(BarePipeDeprecated, 7,                                                                         \
    "Bare pipe operator `|` is deprecated (CAL 1.1). Use direct clause syntax instead, e.g. "      \
    "`RECALL facts ORDER BY confidence DESC LIMIT 10`")                                            \
  X(IsCategoryIgnored, 8,                                                                          \
    "IS {} used on field '{}' \xE2\x80\x94 IS CATEGORY is only meaningful on the 'relation' field; " \
    "this condition was ignored")                                                                  \
  X(SourcesWithoutSubjectFilter, 9,                                                                \
    "ASSEMBLE source(s) [{}] have no subject filter while other sources do \xE2\x80\x94 results "    \
    "may include data from unrelated subjects.")                                                   \
  X(UnrecognizedWhereField, 10,                                                                    \
    "WHERE field '{}' is not a recognized field on any grain type; it will match only grains "     \
    "that carry it. Check the field name.")                                                        \
  X(EachIterationCapped, 11,                                                                       \
    "{{#each}} rendered {} of {} grains (iteration is capped at {}) \xE2\x80\x94 the "     \
    "result set is complete, this rendering is not")                                               \
  X(ContradictionsScanCapped, 12,                                                                  \
    "CONTRADICTIONS examined the first {} matching grains (the executor's max_limit) \xE2\x80\x94 " \
    "grains past that were not checked, so this is not a complete all-clear. Narrow the query "    \
    "with WHERE/ABOUT/SINCE to be sure.")                                                          \
  X(OptionWithoutEffect, 14,                                                                       \
    "WITH {} has no effect on {} \xE2\x80\x94 {}. The result is the same as without it.")           \
  X(ScanWindowFull, 15,                                                                            \
    "{} ran over the first {} matching grains (the effective max_limit, {1}) and that scan came "  \
    "back full \xE2\x80\x94 grains past it were never considered, so this is a bounded answer, "     \
    "not the true one. Narrow the query with WHERE/ABOUT/SINCE, or raise max_limit (above 1000 "   \
    "only on a read-only handle).")                                                                \
  X(StageWithoutEffect, 16,                                                                        \
    "{} has no effect on a {} result \xE2\x80\x94 {}. The stage was skipped; the result is the "     \
    "same as without it.")                                                                         \
  X(AssemblyWindowed, 17,                                                                          \
    "{} {} tokens dropped {} of {} grains from source(s) [{}] \xE2\x80\x94 this assembly is a "      \
    "window, not the whole match.{}")                                                              \
  X(GroupKeyAbsent, 18,                                                                            \
    "none of the {} grains carries \"{}\", so they were all grouped under the empty key "           \
    "\xE2\x80\x94 this ranking has one group because the key is absent, not because one value "     \
    "dominates. Check the field name against DESCRIBE FIELDS.")                                    \
  X(JudgedOffTopic, 19,                                                                            \
    "decision backend {} judged {} grain(s) from source(s) [{}] off-topic for the source's query " \
    "(relevance below {}) and they were omitted before the budget applied. Remove the decider to " \
    "see them.")                                                                                   \
  X(AggregatePartial, 20,                                                                          \
    "{} left out {} of {} grains \xE2\x80\x94 {} carried a value that is not a number and {} "       \
    "carried none \xE2\x80\x94 so it is an aggregate over the rest, not over every row. Narrow the " \
    "query with WHERE to the grains that carry the value.")

// Values are row positions from 0, not code numbers: OptionWithoutEffect has the value 12 and the
// number 14. Add a new kind as a row in the list, not straight into this enum, or the table lookup
// would read the wrong row.
enum class CalWarningKind : std::uint8_t {
#define KELNO_CAL_WARNING_ENUM(name, number, message) name,
  KELNO_CAL_WARNINGS(KELNO_CAL_WARNING_ENUM)
#undef KELNO_CAL_WARNING_ENUM
};

// The arguments are owned strings, so a warning does not depend on the buffers they were made
// from.
class CalWarning {
 public:
  // The number of args is not checked against the pattern: a missing one leaves a gap in the text
  // and a surplus one is not shown.
  CalWarning(CalWarningKind kind, std::vector<std::string> args,
             std::optional<Span> span = std::nullopt);

  // CAL-W017: the default-budget flag picks the lead words and the tail.
  static CalWarning assembly_windowed(bool default_budget, std::uint32_t budget_tokens,
                                      std::uint64_t dropped, std::uint64_t matched,
                                      std::string_view labels);
  // CAL-W020: the left-out count is the sum of the last two.
  static CalWarning aggregate_partial(std::string_view aggregate, std::uint64_t total,
                                      std::uint64_t non_numeric, std::uint64_t missing);

  CalWarningKind kind() const { return kind_; }
  // The number is padded to three digits, so UnknownRelation gives CAL-W001.
  std::string code() const;
  const std::vector<std::string>& args() const { return args_; }
  // Unset when no position was given. to_string() does not print it, so a caller that wants the
  // place has to read it here.
  const std::optional<Span>& span() const { return span_; }
  // UnknownRelation with the argument likes gives CAL-W001: Unknown relation "likes".
  std::string to_string() const;

  // The span counts too, so the same finding at two places makes two unequal warnings.
  friend bool operator==(const CalWarning&, const CalWarning&) = default;

 private:
  CalWarningKind kind_;
  // In placeholder order and already rendered as text; the named constructors convert their
  // numbers before storing them.
  std::vector<std::string> args_;
  std::optional<Span> span_;
};

}  // namespace kelno::cal
