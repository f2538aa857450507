/*
 * Hands database calls on to a wrapped database and returns an injected error in place of those
 * the shared plan selects. The statement methods all pass through count_statement first, so a
 * statement chosen to fail does not reach the inner database. Begins and commits have counters of
 * their own in the same plan, which is read at call time, so a plan armed later still applies. The
 * batched lookups go to the inner database uncounted.
 */
#include "store/fault_db.hpp"

#include <string>

namespace kelno::store {

KelnoError injected_fault(std::string_view what) {
  return db_err(std::string("injected fault: ") + std::string(what));
}

Result<void> FaultDb::count_statement(std::string_view sql) {
  if (plan_->before_statement) plan_->before_statement(sql);
  // Counted before the comparison: armed with 3, two statements pass, the third fails and the
  // fourth passes again, since the test is for equality.
  ++plan_->statements;
  if (plan_->fail_statement && plan_->statements == *plan_->fail_statement) {
    ++plan_->faults;
    return std::unexpected(injected_fault("statement " + std::to_string(plan_->statements)));
  }
  return {};
}

Result<std::uint64_t> FaultDb::execute(std::string_view sql, Params params) {
  KELNO_TRY_VOID(count_statement(sql));
  return inner_->execute(sql, std::move(params));
}

Result<std::vector<Row>> FaultDb::query(std::string_view sql, Params params) {
  KELNO_TRY_VOID(count_statement(sql));
  return inner_->query(sql, std::move(params));
}

Result<std::uint64_t> FaultDb::execute_hot(std::string_view sql, Params params) {
  KELNO_TRY_VOID(count_statement(sql));
  return inner_->execute_hot(sql, std::move(params));
}

Result<std::vector<Row>> FaultDb::query_hot(std::string_view sql, Params params) {
  KELNO_TRY_VOID(count_statement(sql));
  return inner_->query_hot(sql, std::move(params));
}

Result<bool> FaultDb::insert_rows(const RowRun& run) {
  KELNO_TRY_VOID(count_statement(run.head));
  return inner_->insert_rows(run);
}

Result<void> FaultDb::begin() {
  if (plan_->before_begin) plan_->before_begin();
  ++plan_->begins;
  // This flag picks no single call: begins keep failing until the plan is disarmed, and the inner
  // database opens no transaction.
  if (plan_->fail_begin) {
    ++plan_->faults;
    return std::unexpected(injected_fault("begin"));
  }
  return inner_->begin();
}

Result<void> FaultDb::commit() {
  ++plan_->commits;
  // An empty fail_commit_number equals no count, so an unarmed plan lets the commit through.
  if (plan_->fail_commit || plan_->fail_commit_number == plan_->commits) {
    ++plan_->faults;
    (void)inner_->rollback();
    return std::unexpected(injected_fault("commit"));
  }
  return inner_->commit();
}

Result<std::vector<std::optional<std::int64_t>>> FaultDb::lookup_terms(std::span<const std::string> terms) {
  if (TermBatchLookup* batch = term_batch_lookup(*inner_)) return batch->lookup_terms(terms);
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(terms.size());
  for (const std::string& term : terms) {
    KELNO_TRY(auto id, inner_->lookup_term(term));
    out.push_back(id);
  }
  return out;
}

Result<std::vector<std::optional<std::int64_t>>> FaultDb::lookup_tokens(std::span<const std::string> tokens) {
  if (TokenBatchLookup* batch = token_batch_lookup(*inner_)) return batch->lookup_tokens(tokens);
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(tokens.size());
  for (const std::string& token : tokens) {
    // Asked of the inner database directly, since this class's own query_hot would count it as a
    // statement.
    KELNO_TRY(auto rows, inner_->query_hot("SELECT id FROM fts_vocab WHERE term = ?1", {token}));
    // A token without a row still takes its place as an empty entry, so results line up with the
    // input by position.
    out.push_back(rows.empty() ? std::nullopt : rows.front().integer(0));
  }
  return out;
}

}  // namespace kelno::store
