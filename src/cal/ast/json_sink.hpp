#pragma once
// JsonSink: the calls one walk of the tree makes to write its JSON, behind
// one interface, so that writers kept in other files feed both writing
// forms (the value tree and the compact text) from the same walk. Private
// to the syntax-tree writers.
#include <cstdint>
#include <string_view>

#include "cal/ast/governance_statement.hpp"
#include "cal/ast/saved_query_statement.hpp"
#include "cal/ast/value.hpp"

namespace kelno::cal {

class JsonSink {
 public:
  JsonSink() = default;
  JsonSink(const JsonSink&) = delete;
  JsonSink& operator=(const JsonSink&) = delete;
  virtual ~JsonSink() = default;

  virtual JsonSink& begin_object() = 0;
  virtual JsonSink& end_object() = 0;
  virtual JsonSink& begin_array() = 0;
  virtual JsonSink& end_array() = 0;
  virtual JsonSink& key(std::string_view k) = 0;
  virtual JsonSink& null() = 0;
  virtual JsonSink& boolean(bool b) = 0;
  virtual JsonSink& string(std::string_view s) = 0;
  virtual JsonSink& unsigned_integer(std::uint64_t u) = 0;
  virtual JsonSink& integer(std::int64_t i) = 0;
  // A non-finite number is written as null.
  virtual JsonSink& floating(double d) = 0;
  virtual JsonSink& value(const Value& v) = 0;
};

struct AddStmt;
struct AddWorkflowStmt;
struct SupersedeStmt;
struct SupersedeWorkflowStmt;
struct AccumulateStmt;
struct RevertStmt;
struct ForgetStmt;
struct PurgeStmt;
struct ReportSubjectStmt;
struct RememberStmt;
struct MergeStmt;

// The members of each write statement after its "kind" member, which the
// caller has written.
void write_statement_members(JsonSink& w, const AddStmt& s);
void write_statement_members(JsonSink& w, const AddWorkflowStmt& s);
void write_statement_members(JsonSink& w, const SupersedeStmt& s);
void write_statement_members(JsonSink& w, const SupersedeWorkflowStmt& s);
void write_statement_members(JsonSink& w, const AccumulateStmt& s);
void write_statement_members(JsonSink& w, const RevertStmt& s);
void write_statement_members(JsonSink& w, const ForgetStmt& s);
void write_statement_members(JsonSink& w, const PurgeStmt& s);
void write_statement_members(JsonSink& w, const ReportSubjectStmt& s);
void write_statement_members(JsonSink& w, const RememberStmt& s);
void write_statement_members(JsonSink& w, const MergeStmt& s);
void write_statement_members(JsonSink& w, const GrantStmt& s);
void write_statement_members(JsonSink& w, const RevokeStmt& s);
void write_statement_members(JsonSink& w, const ShowGrantsStmt& s);
void write_statement_members(JsonSink& w, const RunLoopStmt& s);
void write_statement_members(JsonSink& w, const DefineQueryStmt& s);
void write_statement_members(JsonSink& w, const DropQueryStmt& s);
void write_statement_members(JsonSink& w, const RunQueryStmt& s);
template <StatementKind K>
void write_statement_members(JsonSink& w, const DecisionStmt<K>& s) {
  w.key("hash").string(s.body.hash).key("reason").string(s.body.reason);
}

}  // namespace kelno::cal
