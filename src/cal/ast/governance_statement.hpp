#pragma once
// The statements that change or list who may do what (GRANT, REVOKE, SHOW
// GRANTS) and the reviewer's decisions on a recommendation (APPROVE, REJECT,
// APPLY, ROLLBACK). Verbs are kept as written (lower-cased) and checked only
// when the statement runs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/statement_kind.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

// The clauses GRANT and REVOKE have in common.
struct DclBody {
  std::vector<std::string> verbs;
  std::vector<std::string> namespaces;  // "*" for every namespace
  std::string principal;
  std::optional<std::string> reason;
};

struct GrantStmt {
  static constexpr StatementKind kind = StatementKind::Grant;
  DclBody body;
  std::optional<Span> span;
};

struct RevokeStmt {
  static constexpr StatementKind kind = StatementKind::Revoke;
  DclBody body;
  std::optional<Span> span;
};

struct ShowGrantsStmt {
  static constexpr StatementKind kind = StatementKind::ShowGrants;
  std::optional<std::string> principal;
  std::optional<Span> span;
};

// A decision on the recommendation grain `hash` (hex digits), with its
// required reason.
struct GovernanceStmt {
  std::string hash;
  std::string reason;
  std::optional<Span> span;
};

template <StatementKind K>
struct DecisionStmt {
  static constexpr StatementKind kind = K;
  GovernanceStmt body;
  std::optional<Span> span;
};
using ApproveStmt = DecisionStmt<StatementKind::Approve>;
using RejectStmt = DecisionStmt<StatementKind::Reject>;
using ApplyRecStmt = DecisionStmt<StatementKind::ApplyRec>;
using RollbackRecStmt = DecisionStmt<StatementKind::RollbackRec>;

// One pass of the analysis loop, carried out by the governance host. The
// gates are recorded as written; their meaning is the host's.
struct RunLoopStmt {
  static constexpr StatementKind kind = StatementKind::RunLoop;
  bool full_sweep = false;
  std::optional<std::uint64_t> min_new;
  std::optional<std::int64_t> if_stale_ms;
  std::optional<Span> span;
};

}  // namespace kelno::cal
