#pragma once
// The storage seam. Every statement the store runs, every transaction it
// opens and every backend-specific decision goes through one `Db` object.
// Store SQL is written once in the SQLite dialect with numbered `?N`
// placeholders; a backend that speaks another dialect rewrites it.
//
// A capability operation that answers none (or false) means the store does
// that work itself (counters, term dictionary, full-text statistics).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "store/index_read_ahead.hpp"
#include "store/large_blocks.hpp"

namespace kelno::store {

class ScanPool;

using core::KelnoError;
using core::Result;

using Bytes = std::vector<std::uint8_t>;

// One parameter or column value. Alternative order is part of the contract:
// Null, Integer, Real, Text, Blob.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;
// The k-th element binds to `?k` (1-based).
using Params = std::vector<SqlValue>;

// Parameter helpers: `pt` copies a borrowed text, `pb` copies bytes.
SqlValue pt(std::string_view text);
SqlValue pi(std::int64_t value);
SqlValue pb(std::span<const std::uint8_t> bytes);
SqlValue pb(std::string_view bytes);

// One result row, values in column order exactly as the backend produced
// them. Accessors never convert between alternatives.
struct Row {
  std::vector<SqlValue> values;

  std::size_t size() const { return values.size(); }
  // A copy of column i when it holds a Blob; none otherwise (past the end, or
  // any other alternative; a Text column is not converted).
  std::optional<Bytes> blob(std::size_t i) const;
  // Column i when it holds an Integer.
  std::optional<std::int64_t> integer(std::size_t i) const;
  // Column i when it holds a Text (the view borrows from the row).
  std::optional<std::string_view> text(std::size_t i) const;
  // Column i when it holds a Real.
  std::optional<double> real(std::size_t i) const;
  bool is_null(std::size_t i) const;
};

// Column 0 of each row where it holds an Integer, in the rows' order.
std::vector<std::int64_t> first_column_integers(const std::vector<Row>& rows);

// First values of ranges reserved by a backend that allocates counters
// itself (a shared server schema).
struct ReservedRange {
  std::int64_t first_seq = 0;
  std::int64_t first_op_seq = 0;
  std::int64_t first_hlc = 0;
};

struct CollectionStats {
  std::int64_t doc_count = 0;
  std::int64_t total_doc_len = 0;
};

using TermList = std::vector<std::pair<std::int64_t, std::string>>;

// How `Db::query_split` may spread one statement over rowid ranges.
struct SplitRead {
  // Answers one integer: the rowid the ranges spread up to (rows past it,
  // if any, fall in the last range).
  std::string_view end_sql;
  // At most this many ranges, and none with fewer than `min_rows_per_part`
  // rowids below the end.
  std::size_t parts = 1;
  std::int64_t min_rows_per_part = 1;
  // The threads that run the ranges side by side, asked for only when a
  // split is made; none (or a null answer) reads nothing split.
  std::function<ScanPool*()> pool = {};
  // When set: answers one integer, the rows of the statement counted up to
  // the parameter bound after `params`; fewer than `min_rows` are not worth
  // the extra connections and are left to the plain statement.
  std::string_view probe_sql = {};
  std::int64_t min_rows = 0;
};

// One statement of `Db::execute_hot_all`: a hot statement's text (a
// program constant, as for `execute_hot`) and its parameters.
struct HotStatement {
  std::string_view sql;
  Params params;
};

// The rows of one multi-row insert handed over whole (`Db::insert_rows`).
// `head` and `row` are the program constants of the statement one would
// write for them: "INSERT … INTO t(cols) VALUES " and one row's form such
// as "(?,?,NULL,?)", whose k-th '?' takes a row's k-th value. The values
// are row-major, `width` a row, in exactly one of the two spans.
struct RowRun {
  std::string_view head;
  std::string_view row;
  std::size_t width = 0;
  std::span<const SqlValue> values = {};
  std::span<const std::int64_t> integers = {};

  std::size_t rows() const {
    if (width == 0) return 0;
    return (values.empty() ? integers.size() : values.size()) / width;
  }
};

// The dictionary ids of one batch's new terms and new text tokens.
struct InternedIds {
  std::optional<std::vector<std::int64_t>> terms;
  std::optional<std::vector<std::int64_t>> tokens;
};

// The backend trait. One object serves one caller at a time (the store
// mutex above provides that); it may move between threads.
class Db {
 public:
  virtual ~Db();

  // 1-4: statements. The `_hot` forms take a program constant (it may be
  // kept as a cache key for a prepared statement).
  virtual Result<std::uint64_t> execute(std::string_view sql, Params params) = 0;
  virtual Result<std::vector<Row>> query(std::string_view sql, Params params) = 0;
  virtual Result<std::uint64_t> execute_hot(std::string_view sql, Params params) = 0;
  virtual Result<std::vector<Row>> query_hot(std::string_view sql, Params params) = 0;
  // 5-7: transactions. A failed commit leaves no transaction open.
  virtual Result<void> begin() = 0;
  virtual Result<void> commit() = 0;
  virtual Result<void> rollback() = 0;
  // 5b: one read snapshot over the statements until `end_read`, for a
  // backend where each statement outside a transaction takes and drops a
  // lock of its own: several reads then pay for one. True when a read
  // transaction was opened (never inside a caller's transaction); only
  // reads run before `end_read`. See `ReadHold`.
  virtual bool begin_read();
  // 5c: as `begin_read`, for reads that must agree with one another (a
  // check that compares what several statements read): a backend whose
  // statements each see a snapshot of their own opens a read-only
  // transaction with one snapshot for them all. Ended by `end_read`.
  virtual bool begin_snapshot();
  virtual void end_read();
  // 4b: the rows of the hot statement `sql`, whose two parameters after
  // `params` are the first and last rowid of an inclusive range, read as
  // consecutive ranges that together cover every rowid, concatenated in
  // range order, all from one snapshot of the data. None when the backend
  // cannot read that way (the caller then runs its plain statement).
  virtual Result<std::optional<std::vector<Row>>> query_split(std::string_view sql, const Params& params,
                                                              const SplitRead& split);
  // 4c: the hot statements in order, each as `execute_hot` runs it, without
  // their changed-row counts. Returns the first failure; statements after
  // it may have run, so callers use it inside a transaction they roll back
  // on failure. A backend that can send them without waiting for each
  // answer does.
  virtual Result<void> execute_hot_all(std::span<HotStatement> statements);
  // A hint that the next execute_hot_all calls of this transaction insert
  // rows into the same tables call after call, until end_row_stream: a
  // backend that sends them in bulk may keep one statement per table open
  // across the calls. Never changes what is stored, answered or refused.
  // Nothing by default.
  virtual void begin_row_stream() {}
  // The calls of the row stream are all made: what the backend kept open
  // is finished beside the caller's next work.
  virtual void end_row_stream() {}
  // 4c': the rows of `run` inserted in their order by one statement, with
  // the changed rows, rowids and failures the multi-row inserts of `head`
  // and `row` would give row after row. False when the backend takes no
  // such runs: nothing ran, and the caller writes the rows as statements.
  // The values are read only during the call.
  virtual Result<bool> insert_rows(const RowRun& run);
  // 4e: the rows of the hot statement `sql` as `width` integers each, row
  // after row, leaving out every row with a value that is not an integer;
  // none when the backend answers only rows (the caller runs `query_hot`).
  virtual Result<std::optional<IntRun>> query_hot_ints(std::string_view sql, Params params, std::size_t width);
  // 4e': `query_split`'s rows as `query_hot_ints` gives a hot statement's:
  // `width` integers a row, leaving out every row with a value that is not
  // an integer; none where `query_split` answers none. A backend that reads
  // split gives both forms (the postings read only this one).
  virtual Result<std::optional<IntRun>> query_split_ints(std::string_view sql, const Params& params,
                                                         const SplitRead& split, std::size_t width);
  // 4d: a number that moves whenever another connection commits a change
  // (it may move on this connection's own commits too); none when the
  // backend cannot tell at the moment, and caches keyed on it stay unused.
  virtual Result<std::optional<std::int64_t>> commit_version();
  // 4d': the commit count as of the latest read transaction this
  // connection began, known without a statement of its own (it moves when
  // that read first saw another connection's commit); none when the backend
  // cannot tell. Not `commit_version`'s number: compare it only with itself.
  virtual std::optional<std::int64_t> version_seen() const { return std::nullopt; }
  // 4d'': how many statements this connection has run, never reset. Two
  // counts that differ say that `version_seen` describes a read made
  // between them.
  virtual std::uint64_t statements_run() const { return 0; }
  // 8: true when one IN-list statement per batch beats one hot statement
  // per key.
  virtual bool prefers_batched_reads() const = 0;
  // 8': a hint that seeks of the entries of index `index` in `ranges`
  // (ascending, on their first `columns` columns) follow: a backend that
  // can ask for the pages they will read ahead of them does, so a batch of
  // seeks over pages not in memory waits about once, not once a page.
  // Never changes what any statement answers. Nothing by default.
  virtual void read_ahead_index(std::string_view index, std::span<const IndexKeyRange> ranges,
                                std::size_t columns) {
    (void)index, (void)ranges, (void)columns;
  }
  // 8'': the seeks of the last read_ahead_index are done: a backend that
  // asked for pages ahead learns from what they read whether asking was
  // worth it. Nothing by default.
  virtual void index_seeks_done() {}
  // After an erasure: moves what the backend's write-ahead log holds into
  // the file and empties the log, so the erased rows' pages leave it, when
  // no reader still needs the log; never waits for one. Nothing on a backend
  // without such a log.
  virtual void drain_log();
  // 9-15: vector storage and the approximate index.
  virtual Result<void> ensure_embeddings(std::uint32_t dim) = 0;
  virtual Result<void> ensure_ann_index(std::uint32_t m, std::uint32_t ef_construction,
                                        std::uint32_t ef_search) = 0;
  virtual Result<void> drop_ann_index() = 0;
  virtual Result<void> set_ann_ef_search(std::uint32_t ef_search) = 0;
  virtual Result<std::optional<std::uint32_t>> ann_ef_search() = 0;
  virtual Result<void> set_exact_vector_scan(bool on) = 0;
  virtual Result<std::optional<std::string>> ann_index_name() = 0;
  // True when the vector column's type fixes one width for every row (so a
  // statement needs no width filter, and one would only mislead a planner).
  virtual bool typed_vector_column() const { return false; }
  // True when an approximate index is to serve ranked vector reads (it
  // exists, and the exact scan was not asked for).
  virtual Result<bool> ann_serves_reads() { return false; }
  // 16: none sends the caller to the store's own counters.
  virtual Result<std::optional<ReservedRange>> reserve_write(std::uint64_t seq_count,
                                                             std::uint64_t op_count,
                                                             std::uint64_t clock_count,
                                                             std::int64_t clock_floor,
                                                             std::int64_t clock_min) = 0;
  // 17-20: the term dictionary.
  virtual Result<std::optional<std::int64_t>> intern_term(std::string_view term) = 0;
  // 17b: the ids `intern_term` would give these distinct terms asked for
  // one after another (the same ids, allocated in the same order), in
  // fewer round trips. None when the backend leaves ids to the store.
  virtual Result<std::optional<std::vector<std::int64_t>>> intern_terms(std::span<const std::string> terms);
  // The same for the full-text vocabulary, when the backend hands out its
  // ids (`seeds_state_at_open` false).
  virtual Result<std::optional<std::vector<std::int64_t>>> intern_tokens(std::span<const std::string> tokens);
  // Both of the above, `tokens` only when not empty; a backend that can ask
  // for the two at once does (the ids are those of the two calls in turn).
  virtual Result<InternedIds> intern_terms_and_tokens(std::span<const std::string> terms,
                                                      std::span<const std::string> tokens);
  virtual Result<std::optional<std::int64_t>> lookup_term(std::string_view term) = 0;
  virtual Result<std::optional<std::string>> lookup_term_str(std::int64_t id) = 0;
  // Overwrites a term only when nothing references it and it was not
  // scrubbed before; returns the changed-row count.
  virtual Result<std::uint64_t> scrub_term(std::int64_t id, std::string_view replacement) = 0;
  // Of `ids`, those scrubbed as scrub_term scrubs each with the text
  // `prefix` followed by the id in decimal, in one statement; none when
  // the backend leaves them to scrub_term one by one. A backend that
  // answers also advances its retirement mark once for all of them.
  virtual Result<std::optional<std::vector<std::int64_t>>> scrub_unreferenced_terms(std::span<const std::int64_t> ids,
                                                                                    std::string_view prefix);
  // 21
  virtual Result<std::optional<CollectionStats>> collection_stats() = 0;
  // 22: suffix appended to a SELECT that reads rows inside a write
  // transaction ("" when the backend needs no row locks).
  virtual std::string_view for_update() const = 0;
  // 23
  virtual Result<std::optional<TermList>> terms_with_prefix(std::string_view prefix) = 0;
  // 24-25: open-time state.
  virtual bool seeds_state_at_open() const = 0;
  virtual bool drops_fts_index_at_open() const = 0;
};

// STO-E001 carrying a failing layer's own text.
KelnoError db_err(std::string_view text);
// STO-E001 for the database engine running out of memory part-way through a
// statement. An action that ends with it is treated as one an allocation
// failure threw out of: the handle may hold half of it in its caches, so it
// is brought back in line with its file before the mutex is let go.
KelnoError engine_out_of_memory();
// The text for an integer that does not fit its target width.
inline constexpr std::string_view kIntegerRangeText = "out of range integral type conversion attempted";

// Runs `work(db)` between begin and commit. A failing work is rolled back
// (the rollback's own error is discarded) and its error returned; a failing
// commit returns the commit's error and leaves no transaction open.
template <class Work>
auto with_txn(Db& db, Work&& work) -> decltype(work(db)) {
  if (auto b = db.begin(); !b) return std::unexpected(std::move(b).error());
  auto result = work(db);
  if (!result) {
    (void)db.rollback();
    return result;
  }
  if (auto c = db.commit(); !c) {
    // The backend already ended the transaction; this is a no-op then, and
    // makes sure of it for backends that do not.
    (void)db.rollback();
    return std::unexpected(std::move(c).error());
  }
  return result;
}

}  // namespace kelno::store
