/*
 * Walks a parsed query's statement tree depth first and returns the type name of the first
 * statement it does not accept. A visitor decides by node type: lookups are judged on their own
 * fields, while statements that nest others hand each child back to the same visitor. A node type
 * without a branch of its own is refused, so a new statement kind stays refused until it is given
 * one. Nothing is run or changed here.
 */
#include "run/memread/query_scope.hpp"

#include "cal/exec/executor.hpp"
#include "cal/exec/read_statements.hpp"

namespace kelno::run::memread {
namespace {

using cal::CalStatement;

// Declared ahead because first_of and this function call each other.
std::optional<std::string> first_unconfined(const CalStatement& statement);

// `pick` turns a list element into the statement it holds. The first hit ends the loop, and an
// empty list gives none.
std::optional<std::string> first_of(const auto& statements, const auto& pick) {
  for (const auto& s : statements) {
    if (auto found = first_unconfined(pick(s))) return found;
  }
  return std::nullopt;
}

std::optional<std::string> first_unconfined(const CalStatement& statement) {
  const auto self = [&] { return cal::statement_type_name(statement.kind()); };
  const auto same = [](const CalStatement& s) -> const CalStatement& { return s; };
  return std::visit(
      cal::overloaded{
          [&](const cal::RecallStmt& r) -> std::optional<std::string> {
            // The recall itself passes, so only a statement nested in its contradictions can be
            // reported, under that statement's own name.
            if (r.contradictions && r.contradictions->inner) return first_unconfined(**r.contradictions->inner);
            return std::nullopt;
          },
          [&](const cal::ExistsStmt& e) -> std::optional<std::string> {
            if (e.where_clause && cal::hash_equality(e.where_clause->condition) != nullptr) return self();
            return std::nullopt;
          },
          [&](const cal::HistoryStmt& h) -> std::optional<std::string> {
            // All three conditions must hold: a HISTORY with a WHERE clause and also a diff target
            // is refused.
            if (h.where_clause && h.hash.empty() && !h.diff_target) return std::nullopt;
            return self();
          },
          [&](const cal::SetOpStmt& s) { return first_of(s.operands, same); },
          [&](const cal::CoalesceStmt& c) -> std::optional<std::string> {
            if (auto found = first_of(c.branches, [](const auto& b) -> const CalStatement& { return *b.query; }))
              return found;
            if (c.else_branch) return first_unconfined(**c.else_branch);
            return std::nullopt;
          },
          [&](const cal::BatchStmt& b) -> std::optional<std::string> {
            const auto entry = [](const cal::BatchEntry& e) -> const CalStatement& { return *e.statement; };
            if (auto found = first_of(b.statements, entry)) return found;
            // The plain and the labeled entries are both searched, plain ones first.
            if (b.labeled) {
              return first_of(*b.labeled, [&](const auto& labeled) -> const CalStatement& {
                return entry(labeled.second);
              });
            }
            return std::nullopt;
          },
          [&](const cal::AssembleStmt& a) -> std::optional<std::string> {
            if (std::holds_alternative<cal::HashesSource>(a.from)) return self();
            if (const auto* q = std::get_if<cal::QuerySource>(&a.from)) {
              // The visitor takes a whole statement, so the bare recall is wrapped in a temporary
              // one. The result owns its string and does not refer to it.
              if (auto found = first_unconfined(CalStatement{*q->recall})) return found;
            }
            if (!a.sources) return std::nullopt;
            for (const auto& source : *a.sources) {
              // A literal source is passed over before its query would be dereferenced.
              if (source.literal) continue;
              if (auto found = first_unconfined(*source.query)) return found;
            }
            return std::nullopt;
          },
          [&](const auto&) -> std::optional<std::string> { return self(); },
      },
      statement.node);
}

}  // namespace

std::optional<std::string> unconfined_statement(const cal::CalQuery& query) {
  if (auto found = first_unconfined(query.statement)) return found;
  // Each binding is checked, whether or not the main statement uses it.
  for (const auto& let : query.let_bindings) {
    if (auto found = first_unconfined(*let.statement)) return found;
  }
  return std::nullopt;
}

}  // namespace kelno::run::memread
