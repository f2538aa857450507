#pragma once
// The JSON form of the syntax tree, in its two writings: the value form (a
// JSON tree whose objects keep their keys in byte order) and the text form
// (compact text, keys in declaration order, tag key first) that is hashed
// and stored. Both come from one walk of the tree, so they always carry the
// same keys and values. Spans are never written.
#include <string>

#include "cal/ast/query.hpp"
#include "core/json/json_value.hpp"

namespace kelno::cal {

core::Json to_json(const Value& v);
core::Json to_json(const Condition& c);
core::Json to_json(const WhereClause& w);
core::Json to_json(const QueryParam& p);
core::Json to_json(const WithOption& o);
core::Json to_json(const PipelineStage& s);
core::Json to_json(const FormatClause& f);
core::Json to_json(const BatchEntry& e);
core::Json to_json(const CalStatement& s);

void append_json(std::string& out, const Value& v);
void append_json(std::string& out, const Condition& c);
void append_json(std::string& out, const WhereClause& w);
void append_json(std::string& out, const QueryParam& p);
void append_json(std::string& out, const std::vector<QueryParam>& params);
void append_json(std::string& out, const WithOption& o);
void append_json(std::string& out, const PipelineStage& s);
void append_json(std::string& out, const FormatClause& f);
void append_json(std::string& out, const BatchEntry& e);
void append_json(std::string& out, const CalStatement& s);

// An ASSEMBLE statement on its own, without "kind": the bytes whose SHA-256
// is an assembly manifest's query hash.
void append_assemble_json(std::string& out, const AssembleStmt& a);
std::string assemble_query_hash(const AssembleStmt& a);

template <class T>
std::string to_json_text(const T& node) {
  std::string out;
  append_json(out, node);
  return out;
}

}  // namespace kelno::cal
