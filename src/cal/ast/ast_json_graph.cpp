// JSON members of the graph, lineage, as-of, run and fork statements.
#include "cal/ast/graph_statement.hpp"
#include "cal/ast/json_sink.hpp"

namespace kelno::cal {
namespace {

// An empty list leaves the key out, so the JSON does not tell an empty list from one that was not
// given.
void write_namespaces(JsonSink& w, const std::vector<std::string>& namespaces) {
  if (namespaces.empty()) return;
  w.key("namespaces").begin_array();
  for (const auto& ns : namespaces) w.string(ns);
  w.end_array();
}

void write_opt(JsonSink& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) w.key(key).string(*value);
}

// A held 0 is written as 0, since the test asks whether a value is there and not whether it is
// nonzero. Depth and limit both rely on this.
void write_opt(JsonSink& w, std::string_view key, const std::optional<std::uint64_t>& value) {
  if (value) w.key(key).unsigned_integer(*value);
}

}  // namespace

// The text form keeps the order of these calls and is what gets hashed, so moving a member changes
// the hash of an unchanged statement.
void write_statement_members(JsonSink& w, const RelatedStmt& s) {
  w.key("start").string(s.start).key("relations").string(s.relations);
  write_opt(w, "direction", s.direction);
  write_opt(w, "depth", s.depth);
  write_opt(w, "limit", s.limit);
  write_namespaces(w, s.namespaces);
}

void write_statement_members(JsonSink& w, const NoveltyStmt& s) {
  w.key("text").string(s.text);
  write_opt(w, "subject", s.subject);
  write_opt(w, "relation", s.relation);
  write_opt(w, "limit", s.limit);
}

void write_statement_members(JsonSink& w, const EntityAtStmt& s) {
  // The chain ends on an open key. The next write to the sink has to be the number for at_ms, so
  // nothing may come between the two statements.
  w.key("subject").string(s.subject).key("relation").string(s.relation).key("at_ms");
  // at_ms is never negative: the parser reads only numbers of 0 or more.
  w.unsigned_integer(static_cast<std::uint64_t>(s.at_ms));
  write_opt(w, "axis", s.axis);
  write_namespaces(w, s.namespaces);
}

void write_statement_members(JsonSink& w, const DerivedFromStmt& s) { w.key("hash").string(s.hash); }

void write_statement_members(JsonSink& w, const RunTraceStmt& s) {
  w.key("run_id").string(s.run_id);
  write_opt(w, "limit", s.limit);
}

void write_statement_members(JsonSink& w, const RunsTouchingStmt& s) {
  w.key("hash").string(s.hash);
  write_opt(w, "depth", s.depth);
}

// The statement has no members of its own, so nothing is added to the object. The overload lets it
// be called in the same way as the other statements.
void write_statement_members(JsonSink& /*w*/, const ShowForksStmt& /*s*/) {}

}  // namespace kelno::cal
