#pragma once
// FORMAT: a statement's grain list rendered as text. Nine fixed renderings
// (sml, toon, markdown, json, yaml, text, triples, csv, table), templates
// (inline text, inline sections, a named template or preset), or several
// at once (a multi clause, one text per alias).
//
// Only "grains", "group_counts", "group_aggregates" and "assembled"
// payloads carry a grain list; FORMAT returns any other payload unchanged.
// A single `json` without grouping keeps the structured "grains" form.
// Grouping (GROUP BY fields left by the pipeline) is honoured by sml,
// markdown, json and text.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cal/ast/format_clause.hpp"
#include "cal/cal_error.hpp"
#include "cal/exec/facade.hpp"
#include "cal/payload/result_payload.hpp"

namespace kelno::cal::shaping {

// Template rendering output is capped at this many bytes.
inline constexpr std::size_t kFormatOutputLimit = 1048576;
// More grains than this under an each block draws CAL-W011.
inline constexpr std::size_t kEachWarnThreshold = 200;
// Disclosure level meaning "no progressive_disclosure option".
inline constexpr std::uint8_t kNoDisclosure = 255;

struct FormatContext {
  std::map<std::string, std::string, std::less<>> user_vars;
  // Looks up and records named templates; may be null when the clause names
  // none.
  const CalStoreFacade* facade = nullptr;
  std::uint8_t disclosure = kNoDisclosure;  // 0 summary, 1 headlines, 2 full
};

// One assembly source as a sectioned template sees it; borrows.
struct SourceSection {
  std::string_view label;
  std::span<const CalGrainResult> grains;
  std::span<const CalGrainResult> dropped;
  std::uint64_t position = 0;  // 1-based; 0 for the default section
  std::uint32_t tokens_used = 0;
  bool truncated = false;
};

struct FormatAssemblyContext {
  std::string name;
  std::string intent;
  std::string unit;
  std::uint64_t source_count = 0;
  std::uint64_t grain_count = 0;
  std::uint64_t total = 0;  // budget limit, 0 when none
  std::uint64_t used = 0;
};

struct AssemblyInput {
  std::optional<std::vector<SourceSection>> sections;
  std::optional<FormatAssemblyContext> context;
};

using GroupFields = std::optional<std::vector<std::string>>;

// (name, intent) of an assembly.
using AssemblyNames = std::optional<std::pair<std::string, std::string>>;

// Consumes the payload. No clause, or a payload without a grain list,
// returns it unchanged.
std::expected<CalResultPayload, CalError> apply_format_clause(CalResultPayload payload,
                                                              const std::optional<FormatClause>& clause,
                                                              const GroupFields& group_by,
                                                              const AssemblyNames& assembly_names,
                                                              const FormatContext& context,
                                                              std::vector<std::string>& warnings);

std::expected<CalResultPayload, CalError> apply_format_clause_to_grains(
    std::span<const CalGrainResult> grains, const FormatClause& clause, const GroupFields& group_by,
    const FormatContext& context, const AssemblyInput& assembly, std::vector<std::string>& warnings);

// A "formatted" payload in one format.
std::expected<payload::Formatted, CalError> format_grain_results(std::span<const CalGrainResult> grains,
                                                                 const FormatSpec& spec,
                                                                 const GroupFields& group_by,
                                                                 const FormatContext& context,
                                                                 const AssemblyInput& assembly,
                                                                 std::vector<std::string>& warnings);

// The cells of csv and table for one member of the grain's fields.
std::string csv_cell(const CalGrainResult& grain, std::string_view field);
std::string table_cell(const CalGrainResult& grain, std::string_view field);

// Pretty JSON: two-space indent, ": " after keys, "[]"/"{}" when empty.
std::string pretty_json(const core::OrderedJson& value);

}  // namespace kelno::cal::shaping
