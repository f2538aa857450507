/*
 * Sorts statements into access classes and decides whether a statement may stand in a saved query
 * body. Both recurse through for_each_child, which hands over the direct children, so a write deep
 * inside a batch or an assembly is still found. The two switches over kinds fall back to the read
 * case, so a new writing kind has to be added to both. The keyword test at the end is separate and
 * looks at a bare word, not a statement.
 */
#include "cal/classify.hpp"

#include <algorithm>
#include <array>

namespace kelno::cal {
namespace {

// Visits every statement nested directly in `statement`.
template <class F>
void for_each_child(const CalStatement& statement, F&& f) {
  // The visit picks the lambda for the node's own type. A new type that nests statements needs its
  // own case here: the catch-all at the end would accept it and show no children, and classify and
  // the read-only check would then miss them.
  std::visit(overloaded{
                 [&](const RecallStmt& r) {
                   if (r.contradictions && r.contradictions->inner) f(**r.contradictions->inner);
                 },
                 [&](const SetOpStmt& s) {
                   for (const auto& op : s.operands) f(op);
                 },
                 [&](const ExplainStmt& e) { f(*e.inner); },
                 [&](const ExistsStmt&) {},
                 [&](const CoalesceStmt& c) {
                   for (const auto& b : c.branches) f(*b.query);
                   if (c.else_branch) f(**c.else_branch);
                 },
                 [&](const BatchStmt& b) {
                   for (const auto& e : b.statements) f(*e.statement);
                   if (b.labeled) {
                     for (const auto& [label, e] : *b.labeled) f(*e.statement);
                   }
                 },
                 [&](const AssembleStmt& a) {
                   if (a.sources) {
                     for (const auto& s : *a.sources) f(*s.query);
                   }
                 },
                 // The write statements nest no statement.
                 [&](const auto&) {},
             },
             statement.node);
}

// Has a keyword for exactly the kinds that kind_class puts outside Read; keep the two switches in
// step.
std::optional<std::string_view> write_keyword(StatementKind kind) {
  switch (kind) {
    case StatementKind::Add: case StatementKind::AddWorkflow: return "ADD";
    case StatementKind::Supersede: case StatementKind::SupersedeWorkflow: return "SUPERSEDE";
    case StatementKind::Accumulate: return "ACCUMULATE";
    case StatementKind::Revert: return "REVERT";
    case StatementKind::Remember: return "REMEMBER";
    case StatementKind::Merge: return "MERGE";
    case StatementKind::Forget: return "FORGET";
    case StatementKind::Purge: return "PURGE";
    case StatementKind::Grant: return "GRANT";
    case StatementKind::Revoke: return "REVOKE";
    case StatementKind::Approve: return "APPROVE";
    case StatementKind::Reject: return "REJECT";
    case StatementKind::ApplyRec: return "APPLY";
    case StatementKind::RollbackRec: return "ROLLBACK";
    case StatementKind::RunLoop: return "RUN LOOP";
    case StatementKind::DefineTemplate: return "DEFINE TEMPLATE";
    case StatementKind::DropTemplate: return "DROP TEMPLATE";
    case StatementKind::DefineQuery: return "DEFINE QUERY";
    case StatementKind::DropQuery: return "DROP QUERY";
    default: return std::nullopt;
  }
}

}  // namespace

StatementClass kind_class(StatementKind kind) {
  switch (kind) {
    case StatementKind::Add: case StatementKind::AddWorkflow: case StatementKind::Supersede:
    case StatementKind::SupersedeWorkflow: case StatementKind::Accumulate: case StatementKind::Revert:
    case StatementKind::Remember: case StatementKind::Merge:
      return StatementClass::Write;
    case StatementKind::Grant: case StatementKind::Revoke: case StatementKind::Approve:
    case StatementKind::Reject: case StatementKind::ApplyRec: case StatementKind::RollbackRec:
    case StatementKind::RunLoop: case StatementKind::DefineTemplate: case StatementKind::DropTemplate:
    case StatementKind::DefineQuery: case StatementKind::DropQuery:
      return StatementClass::Admin;
    case StatementKind::Forget: case StatementKind::Purge:
      return StatementClass::Destructive;
    // RunQuery ends up here too, so a Read class alone does not mean that
    // check_read_only_statement accepts the statement.
    default:
      return StatementClass::Read;
  }
}

StatementClass classify(const CalStatement& statement) {
  StatementClass highest = kind_class(statement.kind());
  // max compares the enumerators by value, so the order in which StatementClass declares them
  // decides which class wins.
  for_each_child(statement, [&](const CalStatement& child) { highest = std::max(highest, classify(child)); });
  return highest;
}

std::expected<void, CalError> check_read_only_statement(const CalStatement& statement,
                                                        std::optional<Span> span) {
  StatementKind kind = statement.kind();
  // Tested on its own because write_keyword has no word for it.
  if (kind == StatementKind::RunQuery) {
    return std::unexpected(CalError(CalErrorKind::RunInQueryBody, {}, span));
  }
  if (auto keyword = write_keyword(kind)) {
    return std::unexpected(CalError(CalErrorKind::WriteInQueryBody, {std::string(*keyword)}, span));
  }
  std::expected<void, CalError> result;
  // result starts as success. Once a child fails, the others are still visited but not checked, so
  // the first error in visit order is returned. Nested errors carry the caller's span unchanged.
  for_each_child(statement, [&](const CalStatement& child) {
    if (result) result = check_read_only_statement(child, span);
  });
  return result;
}

bool is_destructive_keyword(std::string_view word) {
  static constexpr std::array<std::string_view, 25> kWords{
      "KEY", "DEK", "SEAL", "ERASE", "WRITE", "STORE", "TOKEN", "INDEX", "DELETE",
      "INSERT", "CREATE", "ROTATE", "MASTER", "SECRET", "POLICY", "UNSEAL", "SCHEMA",
      "DESTROY", "ENCRYPT", "DECRYPT", "CONSENT", "TRUNCATE", "RESTRICT", "PARTITION", "MIGRATION"};
  // Keeps the copy inside up: the longest listed words, PARTITION and MIGRATION, have 9 letters. A
  // longer new word needs both this limit and the buffer raised.
  if (word.empty() || word.size() > 9) return false;
  char up[9];
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    // Changes ASCII letters alone, whatever the locale: 'k' is 107, and 107 less 32 is 75, 'K'.
    // The whole word must match, so "key" is found and "keys" is not.
    up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  std::string_view w(up, word.size());
  return std::find(kWords.begin(), kWords.end(), w) != kWords.end();
}

}  // namespace kelno::cal
