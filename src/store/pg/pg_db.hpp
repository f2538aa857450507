#pragma once
// The Db backend over one PostgreSQL memory schema. Statements are
// translated into the PostgreSQL dialect, run on a connection checked out
// of the memory's pool (or on the one an open transaction holds) and
// retried once in two cases only: a hot statement whose prepared statement
// vanished on the server (outside a transaction), and a read that met a
// dead connection (outside a transaction). Writes are never repeated.
//
// States: out of a transaction (no held checkout) or in one (`txn_` holds
// the connection). begin moves in; commit, rollback and destruction move
// out unconditionally.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "store/db.hpp"
#include "store/shared_schema_db.hpp"
#include "store/term_lookups.hpp"
#include "store/pg/bulk_write.hpp"
#include "store/pg/copy_in.hpp"
#include "store/pg/entity_rows_draft.hpp"
#include "store/pg/layout.hpp"
#include "store/pg/pool.hpp"

namespace kelno::store::pg {

// The row that says a schema was bootstrapped at the current version.
struct SchemaStamp {
  std::string_view table;
  std::string_view key;
  std::string_view value;
};

// The retirement generation (shared_schema_db.hpp), absent (read as 0)
// until the first retirement. A reservation reads it in a statement of its
// own right after it, in its pipeline, so that its snapshot is taken once
// the counter locks are held and sees every erasure committed before. A
// read-only handle's query reads it right after its own rows, in the same
// pipeline (query_then_generation.hpp).
inline constexpr std::string_view kRetiredGeneration = "SELECT v FROM counters WHERE name = 'retired'";

// The name of a table's identity sequence, kept so that its ids need no
// catalogue look-up each time (pg_db_intern_copy.cpp).
class KnownSequence {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return name_;
  }
  void set(std::optional<std::string> name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> name_;
};

class PgDb : public Db, public SharedSchemaDb, public TermBatchLookup {
 public:
  PgDb(std::shared_ptr<PgPool> pool, PgLayout layout) : pool_(std::move(pool)), layout_(std::move(layout)) {}

  // Opens memory schema `schema` under `dsn` (its `schema` piece already
  // split off). Read-only: verifies the memory exists and is complete, runs
  // no DDL. Read-write: returns at once when the stamp row holds the
  // expected value; otherwise checks the layout, honours provision=never and
  // bootstraps under an advisory lock (retried once after a lost race).
  // `ensured` are index statements of `ddl` ("CREATE INDEX IF NOT EXISTS
  // <name> ON …") that a writing open whose stamp is current still runs when
  // an index they name is missing: a memory stamped before they were added
  // gets them at its next writing open, unless the URL says
  // provision=never. An open that cannot create them goes on without them
  // and says so in `index_warning`.
  static Result<std::unique_ptr<PgDb>> open(std::string_view dsn, std::string_view schema,
                                            std::span<const std::string_view> ddl, bool read_only,
                                            std::optional<SchemaStamp> stamp,
                                            std::span<const std::string_view> ensured = {});
  // The memory at a full URL (its `schema` piece included) for reads that
  // must not open it: the address is checked and the URL's pool taken, but
  // the schema is neither verified nor created, and no connection is made
  // before the first statement.
  static Result<std::unique_ptr<PgDb>> attach(std::string_view url);
  // The pool's note about settings this DSN could not change.
  const std::optional<std::string>& pool_note() const { return pool_note_; }
  // Whether the open found the stamp already current.
  bool stamp_current() const { return stamp_current_; }
  // The open warning for a password sent where the server's certificate
  // is not verified.
  const std::optional<std::string>& tls_warning() const { return tls_warning_; }
  const std::optional<std::string>& index_warning() const { return index_warning_; }
  ~PgDb() override;
  PgDb(const PgDb&) = delete;
  PgDb& operator=(const PgDb&) = delete;

  Result<std::uint64_t> execute(std::string_view sql, Params params) override;
  Result<std::vector<Row>> query(std::string_view sql, Params params) override;
  Result<std::uint64_t> execute_hot(std::string_view sql, Params params) override;
  Result<std::vector<Row>> query_hot(std::string_view sql, Params params) override;
  // Inside a transaction, sent in bulk from a helper thread (COPY runs and
  // pipelines), or held to go with the transaction's next step when they
  // are few; returns before the server has answered: a failure is
  // returned by the transaction's next statement or by its commit, which
  // then rolls back instead.
  Result<void> execute_hot_all(std::span<HotStatement> statements) override;
  void begin_row_stream() override;
  void end_row_stream() override;
  // The rows of each hot query, as `query_hot` gives them one after
  // another, sent as one pipeline; outside a transaction
  // a query that failed in it runs again alone, as `query_hot` runs it.
  Result<std::vector<std::vector<Row>>> query_hot_many(std::span<const HotStatement> queries);
  Result<void> begin() override;
  Result<void> commit() override;
  Result<void> rollback() override;
  // Outside a transaction each statement sees the data as of its own start
  // (and may run on another pooled connection): one snapshot takes a
  // repeatable-read, read-only transaction, ended by `end_read`.
  bool begin_snapshot() override;
  void end_read() override;
  bool prefers_batched_reads() const override { return true; }
  bool typed_vector_column() const override { return true; }
  // The server's next transaction id when no transaction holding one is
  // in progress anywhere on the server; none otherwise.
  Result<std::optional<std::int64_t>> commit_version() override;
  Result<void> ensure_embeddings(std::uint32_t dim) override;
  Result<void> ensure_ann_index(std::uint32_t m, std::uint32_t ef_construction, std::uint32_t ef_search) override;
  Result<void> drop_ann_index() override;
  Result<void> set_ann_ef_search(std::uint32_t ef_search) override;
  Result<std::optional<std::uint32_t>> ann_ef_search() override;
  Result<void> set_exact_vector_scan(bool on) override;
  Result<std::optional<std::string>> ann_index_name() override;
  // Iterative index scans (pgvector 0.8 and later) keep the index reading
  // until a filtered read has its rows; without them a short read falls
  // back to the exact scan.
  Result<bool> ann_serves_reads() override;
  Result<std::optional<ReservedRange>> reserve_write(std::uint64_t seq_count, std::uint64_t op_count,
                                                     std::uint64_t clock_count, std::int64_t clock_floor,
                                                     std::int64_t clock_min) override;
  // The seq counter's row is locked only while the statement runs.
  Result<std::optional<std::int64_t>> reserve_seqs_apart(std::uint64_t n) override;
  Result<CommitOrder> reserve_commit_order(std::uint64_t n, std::int64_t clock_floor,
                                           std::span<const HotStatement> then) override;
  Result<std::vector<std::uint8_t>> insert_new_grains(std::span<const GrainPrep> preps,
                                                       std::span<const std::int64_t> seqs) override;
  Result<std::unordered_set<core::Hash>> stored_among(std::span<const core::Hash> hashes) override;
  Result<std::vector<Row>> latest_heads_among(
      std::span<const std::tuple<std::int64_t, std::int64_t, std::int64_t>> keys) override;
  Result<void> write_entity_rows(std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs) override;
  bool lost_to_deadlock(const KelnoError& e) const override;
  bool works_apart() const override { return pool_->size() >= 2; }
  Result<void> begin_apart() override;
  Result<void> apart(const std::function<Result<void>()>& work) override;
  void on_ids_retired(std::function<void()> drop_cached, std::function<const NamedIds*()> named) override {
    on_ids_retired_ = std::move(drop_cached);
    named_ids_ = std::move(named);
  }
  Result<std::int64_t> retired_generation_now() override;
  void carry_generation_with_reads() override { carries_generation_ = true; }
  std::optional<std::int64_t> generation_after_last_statement() const override { return generation_after_last_; }
  bool caches_current_at(std::int64_t generation) override;
  Result<void> retire_ids() override;
  Result<void> read_through_indexes() override;
  Result<std::optional<std::int64_t>> intern_term(std::string_view term) override;
  Result<std::optional<std::vector<std::int64_t>>> intern_terms(std::span<const std::string> terms) override;
  Result<std::optional<std::vector<std::int64_t>>> intern_tokens(std::span<const std::string> tokens) override;
  // Outside a transaction the two go on two pooled connections at once:
  // they touch different tables, so neither waits on the other.
  Result<InternedIds> intern_terms_and_tokens(std::span<const std::string> terms,
                                              std::span<const std::string> tokens) override;
  Result<std::optional<std::int64_t>> lookup_term(std::string_view term) override;
  // In statements of up to 256 terms, sent as one pipeline.
  Result<std::vector<std::optional<std::int64_t>>> lookup_terms(std::span<const std::string> terms) override;
  Result<std::optional<std::string>> lookup_term_str(std::int64_t id) override;
  Result<std::uint64_t> scrub_term(std::int64_t id, std::string_view replacement) override;
  Result<std::optional<std::vector<std::int64_t>>> scrub_unreferenced_terms(std::span<const std::int64_t> ids,
                                                                            std::string_view prefix) override;
  Result<std::optional<CollectionStats>> collection_stats() override;
  std::string_view for_update() const override { return " FOR UPDATE"; }
  Result<std::optional<TermList>> terms_with_prefix(std::string_view prefix) override;
  bool seeds_state_at_open() const override { return false; }
  bool drops_fts_index_at_open() const override { return false; }

  // The translated text of a store statement (cached for hot ones).
  Result<std::string> translated(std::string_view sql, bool use_cache);
  const PgLayout& layout() const { return layout_; }
  const std::shared_ptr<PgPool>& pool() const { return pool_; }
  bool in_txn() const { return txn_.has_value(); }
  // Runs a simple-query batch (several statements, no parameters, no rows)
  // on a pooled connection or the transaction's.
  Result<void> batch(std::string_view sql);

  // Tests on converted errors.
  static bool is_connection_dead(const KelnoError& error);
  static bool is_lost_bootstrap_race(const KelnoError& error);
  static KelnoError explain_stale(KelnoError error);

 private:
  // Nothing when `generation` (the answer of the generation's query) is the
  // one the caches were filled under; else the caches are dropped and the
  // write fails as lost.
  Result<void> check_retired(const std::vector<Row>& generation);
  // Inside the transaction, under the counter locks: whether every id of
  // `named` still names what it named when it was handed out.
  Result<bool> names_only_live_ids(const NamedIds& named);
  // Whether the query about to run carries the generation
  // (carry_generation_with_reads).
  bool carries_generation() const;
  struct Outcome;
  Result<std::uint64_t> run_execute(std::string_view sql, Params params, bool hot);
  Result<std::vector<Row>> run_query(std::string_view sql, Params params, bool hot);
  // One attempt; `rows` receives the rows of a query.
  Result<std::uint64_t> attempt(std::string_view sql, const Params& params, bool hot,
                                std::vector<Row>* rows);
  Result<void> align_session(Checkout& conn);
  // The statements of one dictionary table's multi-row intern (indexed by
  // the base-2 logarithm of the row count).
  struct InternSpec {
    std::span<const std::string> insert;
    std::span<const std::string> lookup;
    std::string_view vanished;
  };
  // The ids of distinct `keys` (each row of the insert made by `row` from
  // the key's position; the insert and the lookup answer (id, key)).
  Result<std::vector<std::int64_t>> intern_many(const InternSpec& spec, const Params& keys,
                                                const std::function<void(std::size_t, Params&)>& row);
  // A dictionary table written by COPY (pg_db_intern_copy.cpp): its key
  // column and type, and the columns after the id that `row` fills.
  struct CopyInternTable {
    std::string_view table;
    std::string_view columns;
    std::vector<Oid> column_types;
    std::string_view key_column;
    Oid key_type;
    std::string_view vanished;
    // Which of copied_probes_due_ is this table's.
    std::size_t probes_slot;
  };
  // Fewer keys than this go by the multi-row inserts: a COPY and its
  // look-ups cost more than a few rows.
  static constexpr std::size_t kMinCopiedKeys = 64;
  // The ids of `keys` as intern_many gives them, for a large batch outside
  // a transaction; none when it does not apply.
  Result<std::optional<std::vector<std::int64_t>>> intern_copied(const CopyInternTable& target, const Params& keys,
                                                                 const std::function<void(std::size_t, Params&)>& row);
  // The answer of each hot query, sent as one pipeline with a sync after
  // each (each commits on its own outside a transaction); fails only when
  // the pipeline itself could not be sent or read.
  Result<std::vector<Result<std::vector<Row>>>> piped(std::span<const HotStatement> queries);
  // The grain rows of insert_new_grains, `order` giving their address
  // order, on the transaction's connection: by one COPY of `rows` (encoded
  // in that order) inside a savepoint,
  // false when an address met a stored one (the COPY then taken back);
  // or by an insert that skips stored addresses, marking in `inserted`
  // the grains it stored.
  Result<bool> copy_new_grains(PGconn* c, const std::string& table, const std::string& names, CopyRows& rows);
  // The entity rows of `preps` encoded ahead, when write_entity_rows would
  // take all their keys for new unasked and they are more than a few.
  std::optional<EntityRowsDraft> draft_entity_rows(std::span<const GrainPrep> preps,
                                                   std::span<const std::int64_t> seqs) const;
  Result<void> insert_unstored_grains(PGconn* c, const std::string& table, const std::string& names,
                                      std::span<const GrainPrep> preps, std::span<const std::int64_t> seqs,
                                      std::span<const std::size_t> order, std::vector<std::uint8_t>& inserted);
  enum class TxnEnd { Commit, Rollback };
  Result<void> end_txn(TxnEnd end);
  // `begin` is the statement that opens the transaction.
  Result<void> begin_on(Checkout checkout, std::string_view begin = "BEGIN");
  // Waits for the transaction's bulk writes; their first failure, if any.
  // Every use of the transaction's connection comes after this.
  Result<void> settle_writes();
  // The connection a statement runs on: the open transaction's, its pending
  // writes settled first, or else one checked out of the pool into `own`.
  Result<Checkout*> statement_connection(std::optional<Checkout>& own);
  // The failure of a bulk write as the caller gets it (the connection
  // marked broken or its statements forgotten where needed).
  Result<void> after_write_failure(KelnoError error);
  // Runs `work` on the transaction's connection or a pooled one, marking a
  // dead connection broken; no translation, alignment or retry.
  Result<void> on_connection(const std::function<Result<void>(PGconn*)>& work);

  std::shared_ptr<PgPool> pool_;
  PgLayout layout_;
  std::optional<Checkout> txn_;
  // Whether `txn_` is the read snapshot begin_snapshot opened.
  bool snapshot_ = false;
  // Kept beside the transaction by begin_apart; while `apart` runs, every
  // statement goes on it.
  // The retirement generation every id this handle cached was handed out
  // under (read at open), and who forgets those ids when it moves.
  std::int64_t retired_generation_ = 0;
  std::function<void()> on_ids_retired_;
  std::function<const NamedIds*()> named_ids_;
  bool carries_generation_ = false;
  // The generation as read right after the last statement, when that one
  // carried it; reset as every statement starts.
  std::optional<std::int64_t> generation_after_last_;
  std::optional<Checkout> apart_;
  // Declared after txn_, so that it ends before the connection it writes on.
  TxnWriter writer_;
  std::optional<std::uint32_t> ef_search_;
  bool exact_vector_scan_ = false;
  // Whether the server's pgvector scans its index iteratively; unknown
  // until the first ranked read asks.
  std::optional<bool> iterative_scan_;
  std::unordered_map<std::string, std::string> translated_cache_;
  std::optional<CollectionStats> collection_stats_cache_;
  std::optional<std::string> pool_note_;
  bool stamp_current_ = false;
  std::optional<std::string> tls_warning_;
  std::optional<std::string> index_warning_;
  // For each dictionary table written by COPY, how many more large interns
  // look their keys up before their COPY (pg_db_intern_copy.cpp). Only a
  // guess at whether keys the handle has not cached are stored: the COPY's
  // unique key decides. Atomic, as the terms and the tokens of one write
  // may be interned on two threads (never one table on two at once).
  std::array<std::atomic<int>, 2> copied_probes_due_{1, 1};
  // For each of those tables, the name of its identity sequence as last
  // read from the server; a statement that fails with it reads it again.
  std::array<KnownSequence, 2> copied_sequences_;
  // How many more batches look up which of their keys have a latest entity
  // before writing them (pg_db_entity_rows.cpp). Likewise only a guess: the
  // latest entities' unique key decides.
  std::atomic<int> latest_probes_due_{1};
  // Encoded by insert_new_grains while the server still takes the batch's
  // earlier rows, for the write_entity_rows of the same grains that
  // follows; every transaction's end drops it.
  std::optional<EntityRowsDraft> entity_draft_;
};

}  // namespace kelno::store::pg
