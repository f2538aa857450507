#pragma once
// The statements that read the memory as a graph, a lineage, a time axis or
// a run journal rather than as a ranked list: RELATED, NOVELTY, ENTITY ...
// AT, DERIVED FROM, RUN TRACE, RUNS TOUCHING and SHOW FORKS. Texts are kept
// as written (a relation list is one unsplit text, hashes are the lexer's
// hex digits); the executor interprets them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/statement_kind.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

struct RelatedStmt {
  static constexpr StatementKind kind = StatementKind::Related;
  std::string start;
  std::string relations;
  std::optional<std::string> direction;  // "out", "in" or "both"
  std::optional<std::uint64_t> depth;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> namespaces;  // exact names; repeats kept
  std::optional<Span> span;
};

struct NoveltyStmt {
  static constexpr StatementKind kind = StatementKind::Novelty;
  std::string text;
  std::optional<std::string> subject;
  std::optional<std::string> relation;
  std::optional<std::uint64_t> limit;
  std::optional<Span> span;
};

struct EntityAtStmt {
  static constexpr StatementKind kind = StatementKind::EntityAt;
  std::string subject;
  std::string relation;
  std::int64_t at_ms = 0;
  std::optional<std::string> axis;  // "world" or "knowledge"
  std::vector<std::string> namespaces;
  std::optional<Span> span;
};

struct DerivedFromStmt {
  static constexpr StatementKind kind = StatementKind::DerivedFrom;
  std::string hash;
  std::optional<Span> span;
};

struct RunTraceStmt {
  static constexpr StatementKind kind = StatementKind::RunTrace;
  std::string run_id;
  std::optional<std::uint64_t> limit;
  std::optional<Span> span;
};

struct RunsTouchingStmt {
  static constexpr StatementKind kind = StatementKind::RunsTouching;
  std::string hash;
  std::optional<std::uint64_t> depth;
  std::optional<Span> span;
};

struct ShowForksStmt {
  static constexpr StatementKind kind = StatementKind::ShowForks;
  std::optional<Span> span;
};

class JsonSink;
// The members after "kind", in declaration order; optionals and empty
// namespace lists are left out.
void write_statement_members(JsonSink& w, const RelatedStmt& s);
void write_statement_members(JsonSink& w, const NoveltyStmt& s);
void write_statement_members(JsonSink& w, const EntityAtStmt& s);
void write_statement_members(JsonSink& w, const DerivedFromStmt& s);
void write_statement_members(JsonSink& w, const RunTraceStmt& s);
void write_statement_members(JsonSink& w, const RunsTouchingStmt& s);
void write_statement_members(JsonSink& w, const ShowForksStmt& s);

}  // namespace kelno::cal
