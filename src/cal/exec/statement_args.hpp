/*
 * Plain aggregates that carry a statement's operands from dispatch to its executor and check
 * nothing themselves. An unset optional means the statement did not say, which stays distinct from
 * an explicit zero or empty text; the read executors put in their own defaults for it. A span lets
 * an error point back at the source text, and the read statements here without one are those whose
 * failures become payloads.
 */
#pragma once
// The operands the write and single-call statements are executed from, one
// struct per statement, with the members the syntax tree gives each
// statement. Dispatch fills them from the parsed statement; keeping them
// apart lets each executor be driven and tested on its own.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cal/ast/grain_type_name.hpp"
#include "cal/ast/value.hpp"
#include "cal/ast/write_statement.hpp"
#include "cal/exec/store_types.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

// condition and max_retries stay unset unless given, so a stated 0 retries differs from none
// stated.
struct WorkflowEdge {
  std::string source;
  std::string target;
  std::optional<std::string> condition{};
  std::optional<std::uint32_t> max_retries{};
};

using FieldValues = std::vector<std::pair<std::string, Value>>;

struct AddArgs {
  GrainTypeSingular grain_type = GrainTypeSingular::Fact;
  // A list of pairs and not a map, so the given order is kept and a repeated name stays as two
  // entries.
  FieldValues fields{};
  std::optional<std::string> reason{};
  std::vector<AddWithOption> with_options{};
  std::optional<Span> span{};
  std::optional<std::string> body{};  // the JSON-object form's fields, as text
};

struct AddWorkflowArgs {
  std::string name{};
  std::vector<std::string> nodes{};
  std::vector<WorkflowEdge> edges{};
  std::vector<std::pair<std::string, std::string>> bindings{};  // name, hash hex
  std::optional<std::string> reason{};
  std::vector<AddWithOption> with_options{};
  std::optional<Span> span{};
};

struct SupersedeArgs {
  std::string hash{};
  FieldValues set_clauses{};
  std::optional<std::string> reason{};
  std::optional<Span> span{};
  // The JSON-object form: the new grain's kind and fields, as text.
  std::optional<GrainTypeSingular> grain_type{};
  std::optional<std::string> body{};
};

struct SupersedeWorkflowArgs {
  std::string hash{};
  std::vector<std::string> nodes{};
  std::vector<WorkflowEdge> edges{};
  std::vector<std::pair<std::string, std::string>> bindings{};
  std::optional<std::string> reason{};
  std::optional<Span> span{};
};

struct AccumulateArgs {
  GrainTypeSingular grain_type = GrainTypeSingular::Fact;
  // Starts as the variant's first alternative, an empty address text, so dispatch has to set it
  // for either form.
  AccumulateTarget target{};
  std::vector<std::pair<std::string, double>> add_ops{};
  FieldValues set_ops{};
  std::optional<std::string> reason{};
  std::optional<Span> span{};
};

struct MergeArgs {
  std::string subject{};
  std::string relation{};
  std::string object{};
  std::optional<double> confidence{};
  // A plain string, unlike the optional reason elsewhere, so an absent reason can't be told from
  // an empty one.
  std::string reason{};
  std::optional<Span> span{};
};

struct RememberArgs {
  std::string content{};
  std::optional<std::string> session_id{};
  std::optional<std::string> role{};
  std::optional<std::string> run_id{};
  std::optional<Span> span{};
};

enum class ForgetKind : std::uint8_t { Hash, User, Scope };

// One target text serves every kind, so kind and target have to be set together; with kind left
// alone the text counts as a hash.
struct ForgetArgs {
  ForgetKind kind = ForgetKind::Hash;
  std::string target{};
  std::optional<std::string> reason{};
  bool text_mentions = false;
  bool override_hold = false;
  std::optional<Span> span{};
};

// Unlike in AddArgs, grain_type is plain text here, so the type does not limit it to known grain
// kinds.
struct PurgeArgs {
  std::optional<double> min_age_days{};
  std::optional<std::string> namespace_name{};
  std::optional<std::uint64_t> limit{};
  std::optional<std::string> grain_type{};
  std::optional<std::string> reason{};
  std::optional<Span> span{};
};

struct ReportSubjectArgs {
  std::string subject_id{};
  bool text_mentions = false;
};

struct EntityAtArgs {
  std::string subject{};
  std::string relation{};
  std::int64_t at_ms = 0;
  std::optional<std::string> axis{};
  std::optional<std::vector<std::string>> namespaces{};
  std::optional<Span> span{};
};

struct RunTraceArgs {
  std::string run_id{};
  std::optional<std::uint64_t> limit{};
};

struct RelatedArgs {
  std::string start{};
  std::optional<std::string> relations{};  // comma-separated names
  std::optional<std::string> direction{};
  std::optional<std::uint32_t> depth{};
  std::optional<std::uint64_t> limit{};
  // Not optional, so an empty list is the only way to give no namespaces.
  std::vector<std::string> namespaces{};
  std::optional<Span> span{};
};

struct NoveltyArgs {
  std::string text{};
  std::optional<std::string> subject{};
  std::optional<std::string> relation{};
  // execute_novelty reads unset as 5.
  std::optional<std::uint64_t> limit{};
};

}  // namespace kelno::cal
