#pragma once
// CalResultPayload: the one result record a CAL statement ends in, a closed
// set of 42 variants. Its JSON is the external result format of CAL.
//
// Two writings, one member list per variant:
// - the value form (to_json_value): a JSON tree, so every object's keys come
//   out in ascending byte order when printed;
// - the compact text form (append_compact): written straight into a buffer,
//   "type" first, then the variant's members in declaration order; carried
//   JSON values keep byte-ordered keys.
// "or null" members are always written (null when absent); members with an
// omission rule are left out under it. The grain results held by
// "formatted"/"multi_formatted" and the dropped grains of a source record
// are never written.
//
// Floats follow the JSON layout of core/json (shortest round trip, "1.0",
// "1e+16", "-0.0"); a non-finite float is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cal/ast/box.hpp"
#include "cal/ast/pipeline_stage.hpp"
#include "cal/ast/statement.hpp"
#include "cal/ast/with_option.hpp"
#include "cal/exec/grain_result.hpp"
#include "core/json/json_value.hpp"

namespace kelno::cal::shaping {

using cal::CalGrainResult;

// A deep copy of every member.
CalGrainResult clone(const CalGrainResult& grain);

// One version in a "history" result.
struct CalVersionResult {
  std::string hash;
  std::string object;
  std::int64_t created_at = 0;
  double confidence = 0.0;
  std::optional<std::string> superseded_by;  // written as null when absent
};

// One changed numeric field of an ACCUMULATE.
struct AccumulatedDelta {
  std::string field;
  double old_value = 0.0;
  double new_value = 0.0;
};

struct CalQueryPlan {
  std::string statement_type;
  std::optional<std::string> grain_type;  // written as null when absent
  std::string query_routing;
  std::vector<std::string> index_usage;
  std::string estimated_cost;
  std::vector<std::string> filters;
  std::vector<std::string> pipeline;
};

// One source of an assembly. `dropped` (the grains the source left out) is
// kept for templates and never written.
struct SourceMeta {
  std::string label;
  std::uint32_t tokens_allocated = 0;
  std::uint32_t tokens_used = 0;
  std::uint64_t grain_count = 0;
  std::vector<CalGrainResult> dropped;
};

// One field difference of a HISTORY DIFF; tag key "kind".
namespace diff {
struct Added { static constexpr std::string_view tag = "added"; std::string field; core::Json value; };
struct Removed { static constexpr std::string_view tag = "removed"; std::string field; core::Json value; };
struct Changed { static constexpr std::string_view tag = "changed"; std::string field; core::Json old_value; core::Json new_value; };
}  // namespace diff
using FieldDiff = std::variant<diff::Added, diff::Removed, diff::Changed>;

struct CalResultPayloadBox;

namespace payload {
struct Grains {
  static constexpr std::string_view tag = "grains";
  std::vector<CalGrainResult> grains;
  std::optional<std::uint64_t> total_available;
};
struct Exists { static constexpr std::string_view tag = "exists"; bool exists = false; std::string hash; };
struct Count { static constexpr std::string_view tag = "count"; std::uint64_t count = 0; };
struct GroupCounts {
  static constexpr std::string_view tag = "group_counts";
  std::string field;
  std::vector<CalGrainResult> groups;
  std::optional<std::uint64_t> total_available;
};
struct Aggregate {
  static constexpr std::string_view tag = "aggregate";
  AggregateFn function = AggregateFn::Sum;
  std::string field;
  core::Json value;
  std::uint64_t counted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t missing = 0;
};
struct GroupAggregates {
  static constexpr std::string_view tag = "group_aggregates";
  std::string field;
  AggregateFn function = AggregateFn::Sum;
  std::string path;
  std::vector<CalGrainResult> groups;
  std::optional<std::uint64_t> total_available;
};
struct Granted {
  static constexpr std::string_view tag = "granted";
  std::string principal;
  std::string object;
  std::string hash;
};
struct Revoked { static constexpr std::string_view tag = "revoked"; std::string principal; std::uint64_t grants_touched = 0; };
struct GrantList { static constexpr std::string_view tag = "grant_list"; std::vector<core::Json> grants; };
struct LoopRan { static constexpr std::string_view tag = "loop_ran"; core::Json run; };
struct Reviewed { static constexpr std::string_view tag = "reviewed"; std::string hash; std::string decision; };
struct RecApplied { static constexpr std::string_view tag = "rec_applied"; std::string hash; bool rollbackable = false; };
struct RecRolledBack { static constexpr std::string_view tag = "rec_rolled_back"; std::string hash; };
struct Remembered { static constexpr std::string_view tag = "remembered"; std::string hash; };
struct EntityAt {
  static constexpr std::string_view tag = "entity_at";
  std::optional<core::Json> grain;  // written as null when absent
  std::string axis;
  std::int64_t at_ms = 0;
  std::vector<core::Json> grains;  // left out when empty
};
struct RunTrace { static constexpr std::string_view tag = "run_trace"; std::string run_id; core::Json trace; };
struct RunsTouching { static constexpr std::string_view tag = "runs_touching"; std::string hash; std::vector<std::string> runs; };
struct DerivedFrom { static constexpr std::string_view tag = "derived_from"; std::string hash; std::vector<core::Json> grains; };
struct Forks { static constexpr std::string_view tag = "forks"; std::vector<core::Json> forks; };
struct Merged {
  static constexpr std::string_view tag = "merged";
  std::string hash;
  std::string subject;
  std::string relation;
  std::string object;
};
struct RelatedEntities {
  static constexpr std::string_view tag = "related_entities";
  std::string start;
  std::vector<std::string> entities;
};
struct NoveltyMatches { static constexpr std::string_view tag = "novelty_matches"; std::vector<core::Json> matches; };
struct History { static constexpr std::string_view tag = "history"; std::vector<CalVersionResult> versions; };
struct Describe { static constexpr std::string_view tag = "describe"; core::Json info; };
struct Explain { static constexpr std::string_view tag = "explain"; CalQueryPlan plan; };
struct Batch {
  static constexpr std::string_view tag = "batch";
  // Entry name -> that entry's own payload; written in map order.
  std::unordered_map<std::string, Box<CalResultPayloadBox>> results;
};
struct Assembled {
  static constexpr std::string_view tag = "assembled";
  std::vector<CalGrainResult> grains;
  std::vector<SourceMeta> sources;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> budget_limit;
  bool progressive = false;
  std::optional<std::uint64_t> total_available;
};
struct Diff {
  static constexpr std::string_view tag = "diff";
  std::string source_hash;
  std::string target_hash;
  std::vector<FieldDiff> changes;
};
struct Formatted {
  static constexpr std::string_view tag = "formatted";
  std::string text;
  std::string format;
  std::uint64_t grain_count = 0;
  std::vector<CalGrainResult> grain_results;  // never written
};
struct MultiFormatted {
  static constexpr std::string_view tag = "multi_formatted";
  std::unordered_map<std::string, std::string> formats;  // written in map order
  std::uint64_t grain_count = 0;
  std::vector<CalGrainResult> grain_results;  // never written
};
struct Added {
  static constexpr std::string_view tag = "added";
  std::string hash;
  std::string grain_type;
  std::optional<std::uint64_t> extracted_count;    // left out when absent
  std::vector<std::string> extraction_warnings;   // left out when empty
};
struct Superseded { static constexpr std::string_view tag = "superseded"; std::string old_hash; std::string new_hash; };
struct Accumulated {
  static constexpr std::string_view tag = "accumulated";
  std::string old_hash;
  std::string new_hash;
  std::vector<AccumulatedDelta> deltas;
};
struct TemplateDefined { static constexpr std::string_view tag = "template_defined"; std::string name; };
struct TemplateDropped { static constexpr std::string_view tag = "template_dropped"; std::string name; };
struct QueryDefined { static constexpr std::string_view tag = "query_defined"; std::string name; };
struct QueryDropped { static constexpr std::string_view tag = "query_dropped"; std::string name; };
struct StreamAssemble {
  static constexpr std::string_view tag = "stream_assemble";
  Box<AssembleStmt> assemble;
  std::vector<WithOption> with_options;
};
struct Forgotten { static constexpr std::string_view tag = "forgotten"; std::string target; std::uint64_t count = 0; };
struct Purged { static constexpr std::string_view tag = "purged"; std::uint64_t count = 0; };
struct SubjectReport {
  static constexpr std::string_view tag = "subject_report";
  std::string subject;
  std::vector<std::string> identity_names;
  std::vector<core::Json> grains;
};
struct Unsupported { static constexpr std::string_view tag = "unsupported"; std::string statement; std::string message; };
}  // namespace payload

// The payload variant. Its copies, moves and destruction, over forty-two
// alternatives, are compiled once in result_payload.cpp rather than in every
// unit that returns or holds a payload.
class CalResultPayload
    : public std::variant<payload::Grains, payload::Exists, payload::Count, payload::GroupCounts, payload::Aggregate,
                 payload::GroupAggregates, payload::Granted, payload::Revoked, payload::GrantList,
                 payload::LoopRan, payload::Reviewed, payload::RecApplied, payload::RecRolledBack,
                 payload::Remembered, payload::EntityAt, payload::RunTrace, payload::RunsTouching,
                 payload::DerivedFrom, payload::Forks, payload::Merged, payload::RelatedEntities,
                 payload::NoveltyMatches, payload::History, payload::Describe, payload::Explain,
                 payload::Batch, payload::Assembled, payload::Diff, payload::Formatted,
                 payload::MultiFormatted, payload::Added, payload::Superseded, payload::Accumulated,
                 payload::TemplateDefined, payload::TemplateDropped, payload::QueryDefined,
                 payload::QueryDropped, payload::StreamAssemble, payload::Forgotten, payload::Purged,
                 payload::SubjectReport, payload::Unsupported> {
 public:
  using variant::variant;
  CalResultPayload();
  CalResultPayload(const CalResultPayload& other);
  CalResultPayload(CalResultPayload&& other) noexcept;
  CalResultPayload& operator=(const CalResultPayload& other);
  CalResultPayload& operator=(CalResultPayload&& other) noexcept;
  ~CalResultPayload();
};

// The nested payload of a "batch" entry (a struct so the variant can hold
// itself through a Box).
struct CalResultPayloadBox {
  CalResultPayload value;
};

std::string_view payload_tag(const CalResultPayload& payload);

// The value form: an object, keys in byte order when printed.
core::Json to_json_value(const CalResultPayload& payload);
// The compact text form appended to `out`.
void append_compact(std::string& out, const CalResultPayload& payload);
std::string to_compact_text(const CalResultPayload& payload);

// One compact object per grain result, members in declaration order.
void append_grain_result(std::string& out, const CalGrainResult& grain);
core::Json grain_result_value(const CalGrainResult& grain);

// The source summary of an assembly: one object per source with its four
// written members.
core::Json source_meta_json(const std::vector<SourceMeta>& sources);

// Result items a payload reports (grains, groups, versions, entries, ...).
std::uint64_t result_count(const CalResultPayload& payload);

// The grain list of a "grains", "group_counts", "group_aggregates" or
// "assembled" payload, moved out; empty for every other kind.
std::vector<CalGrainResult> extract_grains(CalResultPayload payload);

// The envelope of one CAL execution.
struct CalExecResult {
  std::string query_text;
  std::string query_hash;
  std::vector<std::string> warnings;
  std::string statement_name;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t result_count = 0;
  std::uint32_t cal_version = 1;
  CalResultPayload payload;
  std::optional<core::Json> anonymized;

  // The payload's value form plus "anonymized" when a report is present and
  // "warnings" when there is at least one; the envelope is unchanged.
  core::Json payload_json() const;
};

}  // namespace kelno::cal::shaping
