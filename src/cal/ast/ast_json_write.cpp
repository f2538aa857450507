// JSON members of the write and workflow statements. Member order is the
// declaration order of each statement; lists are always written as arrays,
// and an absent optional is null unless the member is left out when absent.
#include <array>

#include "cal/ast/box.hpp"
#include "cal/ast/json_sink.hpp"
#include "cal/ast/write_statement.hpp"

namespace kelno::cal {
namespace {

// Writes the array alone, so the caller must have just written the key it belongs to, such as
// "fields" or "set_clauses". Each assignment is an object of its own in the array, which keeps the
// given order and also keeps a field that is assigned twice.
void write_assignments(JsonSink& w, const std::vector<FieldAssignment>& items) {
  w.begin_array();
  for (const auto& a : items) {
    w.begin_object().key("field").string(a.field).key("value");
    w.value(a.value);
    w.end_object();
  }
  w.end_array();
}

// Like write_assignments, this needs an open key before it. Each option is wrapped in an object
// with one member, so a list holding the second option gives [{"option":"auto_relate"}].
void write_add_options(JsonSink& w, const std::vector<AddWithOption>& options) {
  w.begin_array();
  for (AddWithOption o : options) w.begin_object().key("option").string(add_with_option_tag(o)).end_object();
  w.end_array();
}

// Writes exactly one value in both cases, so a key written just before it is never left without
// one. Use it for members that stay present as null, not for those left out when absent.
void write_opt_string(JsonSink& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

// Adds three members to the object that is already open. Adding and superseding a workflow share
// it, so a graph has the same layout in both statements.
void write_graph(JsonSink& w, const std::vector<std::string>& nodes, const std::vector<GraphEdge>& edges,
                 const std::vector<BindClause>& bindings) {
  w.key("nodes").begin_array();
  for (const auto& n : nodes) w.string(n);
  w.end_array();
  w.key("edges").begin_array();
  for (const auto& e : edges) {
    w.begin_object().key("src").string(e.src).key("dst").string(e.dst).key("cond");
    write_opt_string(w, e.cond);
    w.key("repeat");
    // A repeat of 0 is written as 0; null stands for an edge that has no repeat at all.
    if (e.repeat) w.unsigned_integer(*e.repeat);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("bindings").begin_array();
  for (const auto& b : bindings) w.begin_object().key("node").string(b.node).key("hash").string(b.hash).end_object();
  w.end_array();
}

}  // namespace

std::string_view add_with_option_tag(AddWithOption option) {
  // The option's numeric value is used as the index, so the tags must stand in the order of the
  // enumerators, and a new option needs its tag at the matching place.
  static constexpr std::array<std::string_view, 5> tags{"extract_event_date", "auto_relate", "extract_memories",
                                                        "sync", "occurrence"};
  return tags[static_cast<std::size_t>(option)];
}

// The chains end on the open keys "fields" and "with_options", and the helper call after each
// supplies the value. The body is left out when absent, not written as null.
void write_statement_members(JsonSink& w, const AddStmt& s) {
  w.key("grain_type").string(json_name(s.grain_type)).key("fields");
  write_assignments(w, s.fields);
  if (s.body) w.key("body").string(*s.body);
  w.key("reason").string(s.reason).key("with_options");
  write_add_options(w, s.with_options);
}

void write_statement_members(JsonSink& w, const AddWorkflowStmt& s) {
  w.key("name").string(s.name);
  write_graph(w, s.nodes, s.edges, s.bindings);
  w.key("reason").string(s.reason).key("with_options");
  write_add_options(w, s.with_options);
}

void write_statement_members(JsonSink& w, const SupersedeStmt& s) {
  w.key("hash").string(s.hash).key("set_clauses");
  write_assignments(w, s.set_clauses);
  // The grain type is optional here, unlike in AddStmt, and is left out when the statement does
  // not give one.
  if (s.grain_type) w.key("grain_type").string(json_name(*s.grain_type));
  if (s.body) w.key("body").string(*s.body);
  w.key("reason").string(s.reason);
}

void write_statement_members(JsonSink& w, const SupersedeWorkflowStmt& s) {
  w.key("hash").string(s.hash);
  write_graph(w, s.nodes, s.edges, s.bindings);
  w.key("reason").string(s.reason);
}

void write_statement_members(JsonSink& w, const AccumulateStmt& s) {
  w.key("grain_type").string(json_name(s.grain_type)).key("target");
  // The visit must write one whole object, since the key "target" is already open. Both
  // alternatives put "kind" first, which keeps the tag in front in the text form.
  std::visit(overloaded{
                 [&](const AccumulateHashTarget& t) {
                   w.begin_object().key("kind").string(AccumulateHashTarget::tag).key("hash").string(t.hash);
                   w.end_object();
                 },
                 [&](const AccumulateTipTarget& t) {
                   w.begin_object().key("kind").string(AccumulateTipTarget::tag);
                   w.key("subject").string(t.subject).key("relation").string(t.relation).key("namespace");
                   write_opt_string(w, t.namespace_name);
                   w.end_object();
                 },
             },
             s.target);
  w.key("add_ops").begin_array();
  // A delta is a plain number written as floating, while set_ops below carry full values and so
  // share the assignment writer.
  for (const auto& op : s.add_ops) w.begin_object().key("field").string(op.field).key("delta").floating(op.delta).end_object();
  w.end_array();
  w.key("set_ops");
  write_assignments(w, s.set_ops);
  w.key("reason").string(s.reason);
}

void write_statement_members(JsonSink& w, const RevertStmt& s) {
  w.key("hash").string(s.hash).key("reason").string(s.reason);
}

// The target is an object tagged by "kind", and the remaining members appear just when they are
// set. Forgetting by hash with no options therefore gives a "target" member and nothing else.
void write_statement_members(JsonSink& w, const ForgetStmt& s) {
  w.key("target");
  std::visit(overloaded{
                 [&](const ForgetHashTarget& t) {
                   w.begin_object().key("kind").string(ForgetHashTarget::tag).key("hash").string(t.hash).end_object();
                 },
                 [&](const ForgetUserTarget& t) {
                   w.begin_object().key("kind").string(ForgetUserTarget::tag).key("user_id").string(t.user_id);
                   w.end_object();
                 },
                 [&](const ForgetScopeTarget& t) {
                   w.begin_object().key("kind").string(ForgetScopeTarget::tag).key("scope").string(t.scope);
                   w.end_object();
                 },
             },
             s.target);
  if (s.reason) w.key("reason").string(*s.reason);
  if (s.text_mentions) w.key("text_mentions").boolean(true);
  if (s.override_hold) w.key("override_hold").boolean(true);
}

// Two rules for absent values meet here: min_age_days, namespace and limit are written as null,
// while grain_type and reason are left out. The grain type is already a string and is written as
// it stands, without json_name.
void write_statement_members(JsonSink& w, const PurgeStmt& s) {
  w.key("min_age_days");
  if (s.min_age_days) w.floating(*s.min_age_days);
  else w.null();
  w.key("namespace");
  write_opt_string(w, s.namespace_name);
  w.key("limit");
  if (s.limit) w.unsigned_integer(*s.limit);
  else w.null();
  if (s.grain_type) w.key("grain_type").string(*s.grain_type);
  if (s.reason) w.key("reason").string(*s.reason);
}

void write_statement_members(JsonSink& w, const ReportSubjectStmt& s) {
  // text_mentions is written even when false, unlike in ForgetStmt, where a false flag is left
  // out.
  w.key("subject_id").string(s.subject_id).key("text_mentions").boolean(s.text_mentions);
}

void write_statement_members(JsonSink& w, const RememberStmt& s) {
  w.key("content").string(s.content);
  if (s.session_id) w.key("session_id").string(*s.session_id);
  if (s.role) w.key("role").string(*s.role);
  if (s.run_id) w.key("run_id").string(*s.run_id);
}

void write_statement_members(JsonSink& w, const MergeStmt& s) {
  w.key("subject").string(s.subject).key("relation").string(s.relation).key("object").string(s.object);
  // A confidence of 0 is a given value and is written; the key is missing just when no confidence
  // was set.
  if (s.confidence) w.key("confidence").floating(*s.confidence);
  w.key("reason").string(s.reason);
}

}  // namespace kelno::cal
