#pragma once
// The statements that change what the memory holds (ADD, SUPERSEDE,
// ACCUMULATE, REVERT, FORGET, PURGE, REMEMBER, MERGE) and the two workflow
// forms that share ADD's and SUPERSEDE's words, with their parts.
//
// Hash fields hold the lower-case hex digits of a hash literal without its
// "sha256:" prefix; the tree does not check their number. Spans are filled
// by the parser and never written to JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cal/ast/grain_type_name.hpp"
#include "cal/ast/statement_kind.hpp"
#include "cal/ast/value.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

// The WITH list of ADD and ADD WORKFLOW; the order is fixed (it is the
// declaration order every writer and reader of the tree shares).
enum class AddWithOption : std::uint8_t { ExtractEventDate, AutoRelate, ExtractMemories, Sync, Occurrence };

// "extract_event_date", "auto_relate", "extract_memories", "sync", "occurrence".
std::string_view add_with_option_tag(AddWithOption option);

struct FieldAssignment {
  std::string field;
  Value value;
  std::optional<Span> span;  // the field-name token
};

// One ADD operation of ACCUMULATE: add `delta` to the numeric `field`.
struct DeltaOp {
  std::string field;
  double delta = 0.0;
  std::optional<Span> span;  // the field-name token
};

// ACCUMULATE's target as written: a grain address, or the current head of a
// (subject, relation) pair looked up when the statement runs.
struct AccumulateHashTarget {
  static constexpr std::string_view tag = "hash";
  std::string hash;
};
struct AccumulateTipTarget {
  static constexpr std::string_view tag = "tip_resolved";
  std::string subject;
  std::string relation;
  std::optional<std::string> namespace_name;
};
using AccumulateTargetClause = std::variant<AccumulateHashTarget, AccumulateTipTarget>;

// What FORGET erases. A scope target never comes from CAL text.
struct ForgetHashTarget {
  static constexpr std::string_view tag = "hash";
  std::string hash;
};
struct ForgetUserTarget {
  static constexpr std::string_view tag = "user";
  std::string user_id;
};
struct ForgetScopeTarget {
  static constexpr std::string_view tag = "scope";
  std::string scope;
};
using ForgetTarget = std::variant<ForgetHashTarget, ForgetUserTarget, ForgetScopeTarget>;

struct AddStmt {
  static constexpr StatementKind kind = StatementKind::Add;
  GrainTypeSingular grain_type = GrainTypeSingular::Fact;
  std::vector<FieldAssignment> fields;  // text order, repeats kept
  // The second form, ADD <type> <JSON object> [BECAUSE ...]: the grain's
  // fields whole, as the object's text (no SET clauses then).
  std::optional<std::string> body;
  std::string reason;
  std::vector<AddWithOption> with_options;  // text order, repeats kept
  std::optional<Span> span;
};

struct SupersedeStmt {
  static constexpr StatementKind kind = StatementKind::Supersede;
  std::string hash;
  std::vector<FieldAssignment> set_clauses;
  // The second form, SUPERSEDE <hash> WITH <type> <JSON object> [BECAUSE
  // ...]: the new grain's kind and its fields whole, as the object's text;
  // nothing of the old grain is kept.
  std::optional<GrainTypeSingular> grain_type;
  std::optional<std::string> body;
  std::string reason;
  std::optional<Span> span;
};

struct AccumulateStmt {
  static constexpr StatementKind kind = StatementKind::Accumulate;
  GrainTypeSingular grain_type = GrainTypeSingular::Fact;
  AccumulateTargetClause target;  // a hash target, the first alternative
  std::vector<DeltaOp> add_ops;
  std::vector<FieldAssignment> set_ops;
  std::string reason;
  std::optional<Span> span;
};

struct RevertStmt {
  static constexpr StatementKind kind = StatementKind::Revert;
  std::string hash;
  std::string reason;
  std::optional<Span> span;
};

struct ForgetStmt {
  static constexpr StatementKind kind = StatementKind::Forget;
  ForgetTarget target;  // a hash target, the first alternative
  std::optional<std::string> reason;
  bool text_mentions = false;
  bool override_hold = false;
  std::optional<Span> span;
};

struct PurgeStmt {
  static constexpr StatementKind kind = StatementKind::Purge;
  std::optional<double> min_age_days;
  std::optional<std::string> namespace_name;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> grain_type;  // lowered word, not checked against the kinds
  std::optional<std::string> reason;
  std::optional<Span> span;
};

// The subject-access read: what FORGET SUBJECT would erase.
struct ReportSubjectStmt {
  static constexpr StatementKind kind = StatementKind::ReportSubject;
  std::string subject_id;
  bool text_mentions = false;
  std::optional<Span> span;
};

struct RememberStmt {
  static constexpr StatementKind kind = StatementKind::Remember;
  std::string content;
  std::optional<std::string> session_id;
  std::optional<std::string> role;
  std::optional<std::string> run_id;
  std::optional<Span> span;
};

struct MergeStmt {
  static constexpr StatementKind kind = StatementKind::Merge;
  std::string subject;
  std::string relation;
  std::string object;
  std::optional<double> confidence;  // 0..1 inclusive
  std::string reason;
  std::optional<Span> span;
};

// One directed edge of a workflow graph; every edge of one arrow shares the
// arrow's condition and repeat count.
struct GraphEdge {
  std::string src;
  std::string dst;
  std::optional<std::string> cond;
  std::optional<std::uint32_t> repeat;  // at least 1 when present
};

struct BindClause {
  std::string node;
  std::string hash;
};

struct AddWorkflowStmt {
  static constexpr StatementKind kind = StatementKind::AddWorkflow;
  std::string name;
  std::vector<std::string> nodes;  // each once, in order of first appearance
  std::vector<GraphEdge> edges;
  std::vector<BindClause> bindings;
  std::string reason;
  std::vector<AddWithOption> with_options;
  std::optional<Span> span;
};

struct SupersedeWorkflowStmt {
  static constexpr StatementKind kind = StatementKind::SupersedeWorkflow;
  std::string hash;
  std::vector<std::string> nodes;
  std::vector<GraphEdge> edges;
  std::vector<BindClause> bindings;
  std::string reason;
  std::optional<Span> span;
};

}  // namespace kelno::cal
