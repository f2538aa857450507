#pragma once
// A Db wrapper that fails chosen calls, so that "nothing is stored when a
// write fails" is a test. The plan is shared: a test keeps it and arms it
// after handing the wrapper to a store handle.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "store/db.hpp"
#include "store/term_lookups.hpp"

namespace kelno::store {

struct FaultPlan {
  // Fail the Nth statement (1-based) counted from arming; execute, query,
  // their hot forms and each run of rows all count. Begin, commit and rollback do not.
  std::optional<std::uint64_t> fail_statement;
  bool fail_commit = false;
  // Fail the Nth commit (1-based) counted from `arm_commit`.
  std::optional<std::uint64_t> fail_commit_number;
  std::uint64_t commits = 0;
  bool fail_begin = false;
  // Statements seen since the plan was last armed.
  std::uint64_t statements = 0;
  // Number of faults delivered.
  std::uint64_t faults = 0;
  // Transactions begun (injected failures included), never reset.
  std::uint64_t begins = 0;
  // Runs before each counted statement, with its text (a run of rows gives
  // its head): a test makes another handle write between two statements.
  std::function<void(std::string_view sql)> before_statement;
  // Runs before each transaction begins: a test makes another writer commit
  // between a verb's first reads and the locks its transaction takes.
  std::function<void()> before_begin;

  void arm_statement(std::uint64_t n) {
    fail_statement = n;
    statements = 0;
  }
  void arm_commit(std::uint64_t n) {
    fail_commit_number = n;
    commits = 0;
  }
  void disarm() {
    fail_statement.reset();
    fail_commit_number.reset();
    fail_commit = false;
    fail_begin = false;
  }
};

// The error every injected fault returns.
KelnoError injected_fault(std::string_view what);

class FaultDb final : public Db, public TermBatchLookup, public TokenBatchLookup {
 public:
  FaultDb(std::unique_ptr<Db> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  Result<std::uint64_t> execute(std::string_view sql, Params params) override;
  Result<std::vector<Row>> query(std::string_view sql, Params params) override;
  Result<std::uint64_t> execute_hot(std::string_view sql, Params params) override;
  Result<std::vector<Row>> query_hot(std::string_view sql, Params params) override;
  // Counts as one statement, as the backend runs it as one.
  Result<bool> insert_rows(const RowRun& run) override;
  Result<void> begin() override;
  // An injected commit failure rolls the inner transaction back, as a
  // backend whose COMMIT fails does.
  Result<void> commit() override;
  Result<void> rollback() override { return inner_->rollback(); }
  bool begin_read() override { return inner_->begin_read(); }
  bool begin_snapshot() override { return inner_->begin_snapshot(); }
  void end_read() override { inner_->end_read(); }
  bool prefers_batched_reads() const override { return inner_->prefers_batched_reads(); }
  void read_ahead_index(std::string_view index, std::span<const IndexKeyRange> ranges, std::size_t columns) override {
    inner_->read_ahead_index(index, ranges, columns);
  }
  void index_seeks_done() override { inner_->index_seeks_done(); }
  bool typed_vector_column() const override { return inner_->typed_vector_column(); }
  Result<bool> ann_serves_reads() override { return inner_->ann_serves_reads(); }
  void drain_log() override { inner_->drain_log(); }
  Result<void> ensure_embeddings(std::uint32_t dim) override { return inner_->ensure_embeddings(dim); }
  Result<void> ensure_ann_index(std::uint32_t m, std::uint32_t efc, std::uint32_t efs) override {
    return inner_->ensure_ann_index(m, efc, efs);
  }
  Result<void> drop_ann_index() override { return inner_->drop_ann_index(); }
  Result<void> set_ann_ef_search(std::uint32_t ef) override { return inner_->set_ann_ef_search(ef); }
  Result<std::optional<std::uint32_t>> ann_ef_search() override { return inner_->ann_ef_search(); }
  Result<void> set_exact_vector_scan(bool on) override { return inner_->set_exact_vector_scan(on); }
  Result<std::optional<std::string>> ann_index_name() override { return inner_->ann_index_name(); }
  Result<std::optional<ReservedRange>> reserve_write(std::uint64_t a, std::uint64_t b, std::uint64_t c,
                                                     std::int64_t floor, std::int64_t min) override {
    return inner_->reserve_write(a, b, c, floor, min);
  }
  Result<std::optional<std::int64_t>> intern_term(std::string_view t) override { return inner_->intern_term(t); }
  Result<std::optional<std::int64_t>> lookup_term(std::string_view t) override { return inner_->lookup_term(t); }
  // The inner backend's batched lookup, or its lookups one term at a time,
  // so a wrapped memory looks terms up as the bare one does. Not counted,
  // as single lookups are not.
  Result<std::vector<std::optional<std::int64_t>>> lookup_terms(std::span<const std::string> terms) override;
  Result<std::vector<std::optional<std::int64_t>>> lookup_tokens(std::span<const std::string> tokens) override;
  Result<std::optional<std::string>> lookup_term_str(std::int64_t id) override {
    return inner_->lookup_term_str(id);
  }
  Result<std::uint64_t> scrub_term(std::int64_t id, std::string_view r) override {
    return inner_->scrub_term(id, r);
  }
  Result<std::optional<std::vector<std::int64_t>>> scrub_unreferenced_terms(std::span<const std::int64_t> ids,
                                                                            std::string_view prefix) override {
    return inner_->scrub_unreferenced_terms(ids, prefix);
  }
  Result<std::optional<CollectionStats>> collection_stats() override { return inner_->collection_stats(); }
  std::string_view for_update() const override { return inner_->for_update(); }
  Result<std::optional<TermList>> terms_with_prefix(std::string_view p) override {
    return inner_->terms_with_prefix(p);
  }
  std::optional<std::int64_t> version_seen() const override { return inner_->version_seen(); }
  std::uint64_t statements_run() const override { return inner_->statements_run(); }
  bool seeds_state_at_open() const override { return inner_->seeds_state_at_open(); }
  bool drops_fts_index_at_open() const override { return inner_->drops_fts_index_at_open(); }

  Db& inner() { return *inner_; }

 private:
  Result<void> count_statement(std::string_view sql);
  std::unique_ptr<Db> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace kelno::store
