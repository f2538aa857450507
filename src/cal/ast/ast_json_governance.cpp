// JSON members of GRANT, REVOKE, SHOW GRANTS, RUN LOOP and the saved-query
// statements. GRANT's lists are always written; every other absent value,
// empty list and false flag is left out.
#include "cal/ast/json_sink.hpp"

namespace kelno::cal {
namespace {

// An empty list still writes its key with [], so leaving a list out has to be decided by the
// caller. GRANT and REVOKE both come here through write_body and leave neither list out.
void write_list(JsonSink& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// One body for both statements keeps their members and member order the same. The reason is tested
// for presence, so an empty but present reason is written as an empty string.
void write_body(JsonSink& w, const DclBody& b) {
  write_list(w, "verbs", b.verbs);
  write_list(w, "namespaces", b.namespaces);
  w.key("principal").string(b.principal);
  if (b.reason) w.key("reason").string(*b.reason);
}

}  // namespace

void write_statement_members(JsonSink& w, const GrantStmt& s) { write_body(w, s.body); }
void write_statement_members(JsonSink& w, const RevokeStmt& s) { write_body(w, s.body); }
void write_statement_members(JsonSink& w, const ShowGrantsStmt& s) {
  if (s.principal) w.key("principal").string(*s.principal);
}

void write_statement_members(JsonSink& w, const RunLoopStmt& s) {
  if (s.full_sweep) w.key("full_sweep").boolean(true);
  // The test is on presence, not on the number: a min_new of 0 is written as 0, while an unset one
  // leaves the key out.
  if (s.min_new) w.key("min_new").unsigned_integer(*s.min_new);
  if (s.if_stale_ms) w.key("if_stale_ms").integer(*s.if_stale_ms);
}

void write_statement_members(JsonSink& w, const DefineQueryStmt& s) {
  w.key("name").string(s.name);
  if (s.description) w.key("description").string(*s.description);
  if (!s.params.empty()) {
    w.key("params").begin_array();
    for (const auto& p : s.params) {
      w.begin_object().key("name").string(p.name);
      if (p.default_value) w.key("default").value(*p.default_value);
      w.end_object();
    }
    w.end_array();
  }
  w.key("body").string(s.body);
}

void write_statement_members(JsonSink& w, const DropQueryStmt& s) { w.key("name").string(s.name); }

void write_statement_members(JsonSink& w, const RunQueryStmt& s) {
  w.key("name").string(s.name);
  // This return leaves the key out for a run without bindings. A member added below it would be
  // lost in that case, so new members belong above.
  if (s.bindings.empty()) return;
  w.key("bindings").begin_array();
  // Each binding becomes a two-element array of name and value, not an object member. The value
  // form sorts object keys, so an object would lose the order of s.bindings there.
  for (const auto& [name, value] : s.bindings) w.begin_array().string(name).value(value).end_array();
  w.end_array();
}

}  // namespace kelno::cal
