#pragma once
// CalExecutor: runs one CAL statement against a CalStoreFacade.
//
// Road of one text: plan cache (parse on a miss) -> query hash -> the
// statement's executor, behind the caller-scope check -> facade calls ->
// warnings, result count, anonymization report -> CalExecResult.
//
// The only mutable state is the plan cache behind its own mutex, held for
// the lookup, the clear and the insert only, never across parsing or
// execution; the configuration and the governance host are read-only after
// construction, so one executor may serve many threads. The facade is
// borrowed per call and never kept.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cal/ast/query.hpp"
#include "cal/exec/config.hpp"
#include "cal/exec/facade.hpp"
#include "cal/exec/residual.hpp"
#include "cal/exec/run_query.hpp"
#include "cal/exec/result.hpp"
#include "cal/parser/parser.hpp"
#include "cal/present/grain_view.hpp"
#include "core/kelno_error.hpp"

namespace kelno::cal {

// The plan cache is emptied whole when it reaches this many texts.
inline constexpr std::size_t kPlanCacheCapacity = 256;
// Upper bounds of the scan window on a read-only and a writable memory.
inline constexpr std::uint64_t kReadOnlyScanCeiling = 100000;
inline constexpr std::uint64_t kWritableScanCeiling = 1000;

// Trim Unicode white space, recompose to NFC, SHA-256, lowercase hex.
std::string compute_query_hash(std::string_view text);

// "recall", "add_workflow", "apply", ... for each of the forty kinds.
std::string statement_type_name(StatementKind kind);
// The scope a kind needs: "read", "write" or "admin".
std::string_view required_scope(StatementKind kind);

// "summary" and "headlines" name those levels; any other level, or the
// option without one, is full; no option gives none.
std::optional<DisclosureLevel> disclosure_of(const std::vector<WithOption>& options);

// A store error returned as a CAL error: VAL-E001 -> E092, CRY-E001 -> E090,
// AUT-E001..4 -> E121, everything else -> E093; the message is the store
// error's display text and the store code is kept.
CalError map_store_err(const core::KelnoError& error, const std::optional<Span>& span);
// The AUT-E code to report for an authorization failure.
std::string authz_store_code(const core::KelnoError& error);

class CalExecutor {
 public:
  explicit CalExecutor(CalExecutorConfig config);
  CalExecutor(const CalExecutor&) = delete;
  CalExecutor& operator=(const CalExecutor&) = delete;

  // Attaches the host that backs the improvement-loop statements.
  CalExecutor& with_governance(std::shared_ptr<const GovernanceHost> host);

  CalResult<CalExecResult> execute(std::string_view text, const CalStoreFacade& facade) const;
  // The same flow for a query built elsewhere; `text` only feeds the hash
  // and the result.
  CalResult<CalExecResult> execute_parsed(const CalQuery& query, std::string_view text,
                                          const CalStoreFacade& facade) const;

  CalResult<CalQuery> parse_cached(std::string_view text) const;
  std::size_t plan_cache_len() const;

  // One statement and its pipeline: the shaped payload and the GROUP BY
  // fields the pipeline left in force (FORMAT renders groups with them).
  struct Staged {
    CalResultPayload payload;
    std::optional<std::vector<std::string>> group_fields;
    // The saved query a RUN ran, merged with the running query: its FORMAT,
    // WITH options and user variables shape the output.
    std::optional<CalQuery> effective;
  };
  CalResult<Staged> execute_staged(const CalQuery& query, const CalStoreFacade& facade,
                                   std::vector<std::string>& warnings) const;

  // Scope check, then the statement's executor.
  CalResult<CalResultPayload> execute_statement(const CalStatement& statement, const CalStoreFacade& facade,
                                                const CalQuery& query, std::vector<std::string>& warnings) const;

  CalResult<void> check_caller_scope(StatementKind kind) const;

  // A saved query run by name. Staged (RUN is the statement executed): both
  // pipelines are applied here and the merged query is handed back; direct
  // (RUN nested in another statement): only the saved query's own pipeline,
  // and only the payload counts.
  CalResult<Staged> run_query_staged(const RunQueryStmt& stmt, const CalStoreFacade& facade, const CalQuery& running,
                                     bool staged, std::vector<std::string>& warnings) const;
  // A saved query's body run with arguments, for a run's declared reads.
  CalResult<CalExecResult> execute_query_body(std::string_view body, const std::vector<QueryParam>& declared,
                                              const QueryBindings& supplied, std::string_view query_name,
                                              const CalStoreFacade& facade) const;

  CalResult<CalResultPayload> execute_recall(const RecallStmt& stmt, const CalStoreFacade& facade,
                                             const CalQuery& query, std::vector<std::string>& warnings) const;

  CalResult<void> apply_where_clause(const Condition& condition, RecallParams& params,
                                     std::vector<std::string>& warnings, const BindingValues& bindings) const {
    return cal::apply_where_clause(condition, params, warnings, bindings, config_);
  }

  // The widest number of grains one statement asks the facade for.
  std::uint64_t scan_window(const CalStoreFacade& facade) const;

  const CalExecutorConfig& config() const { return config_; }
  const std::shared_ptr<const GovernanceHost>& governance() const { return governance_; }

 private:
  CalResult<CalExecResult> finish(const CalQuery& query, std::string_view text, const CalStoreFacade& facade,
                                  std::uint64_t start_ns) const;

  CalExecutorConfig config_;
  std::shared_ptr<const GovernanceHost> governance_;
  mutable std::mutex plan_mutex_;
  mutable std::unordered_map<std::string, CalQuery> plans_;
};

}  // namespace kelno::cal
