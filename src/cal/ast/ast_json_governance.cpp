// JSON members of GRANT, REVOKE and SHOW GRANTS. The lists are always
// written; an absent reason or principal is left out.
#include "cal/ast/json_sink.hpp"

namespace kelno::cal {
namespace {

void write_list(JsonSink& w, std::string_view key, const std::vector<std::string>& items) {
  w.key(key).begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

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

}  // namespace kelno::cal
