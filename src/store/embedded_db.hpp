#pragma once
// The Db backend over one SQLite database file: one connection, a cache of
// prepared hot statements, the store's vector functions registered, and,
// with a key, every page sealed by the page-cipher VFS.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"
#include "store/engine_held_files.hpp"
#include "store/file_read_ahead.hpp"
#include "store/log_folder.hpp"
#include "store/log_frames.hpp"
#include "store/secret_key.hpp"
#include "store/start_thread.hpp"
#include "store/term_lookups.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelno::store {

// Which file a sealed page belongs to; part of each page's associated data,
// so pages of the memory file and of its telemetry sidecar (one key) cannot
// be swapped.
enum class FileRole : std::uint8_t { Memory = 1, Telemetry = 2 };

struct EmbeddedOpenOptions {
  // Opens the engine read-only; nothing is created or written.
  bool read_only = false;
  FileRole role = FileRole::Memory;
  // The VFS the file is read and written through, below the file-kind
  // guard and the page cipher (the platform's default when null): a test
  // VFS that injects faults sits here.
  const char* base_vfs = nullptr;
  // A sealed file's log pages carry their frame's place in the log (the
  // frame index and the log's salts) in their associated data.
  bool bind_log_frames = false;
  // How a writer's log folder thread is started; a test makes it fail.
  StartThread start_thread = store::start_thread;
};

// Pages a connection has taken from outside its own cache, on the
// calling thread: the cache's misses (read from the file) and the faults
// (pages first touched through the mapping; other faults of the thread are
// counted too, which only makes more of them).
struct OutsideReads {
  std::uint32_t cache_misses = 0;
  std::uint64_t faults = 0;
  // Since `before`; the misses counter may wrap.
  std::uint64_t since(const OutsideReads& before) const {
    return static_cast<std::uint32_t>(cache_misses - before.cache_misses) + (faults - before.faults);
  }
};

class EmbeddedDb final : public Db, public TermBatchLookup, public TokenBatchLookup {
 public:
  // The database page size; fixed before a file is created.
  static constexpr int kPageSize = 4096;

  static Result<std::unique_ptr<EmbeddedDb>> open(std::string_view path,
                                                  const std::optional<SecretKey>& key,
                                                  EmbeddedOpenOptions options = {});
  ~EmbeddedDb() override;
  EmbeddedDb(const EmbeddedDb&) = delete;
  EmbeddedDb& operator=(const EmbeddedDb&) = delete;

  Result<std::uint64_t> execute(std::string_view sql, Params params) override;
  Result<std::vector<Row>> query(std::string_view sql, Params params) override;
  Result<std::uint64_t> execute_hot(std::string_view sql, Params params) override;
  Result<std::vector<Row>> query_hot(std::string_view sql, Params params) override;
  Result<std::optional<std::int64_t>> commit_version() override;
  // The pager's data version, which moves when a read transaction finds
  // that another connection committed: asked of the library, no statement.
  std::optional<std::int64_t> version_seen() const override;
  std::uint64_t statements_run() const override { return statements_run_; }
  Result<std::optional<IntRun>> query_hot_ints(std::string_view sql, Params params, std::size_t width) override;
  // Over a plain file and outside a transaction that wrote: the ranges of
  // one read transaction of this connection, read side by side by it and by extra
  // read-only connections to the same file (see embedded_split.cpp).
  Result<std::optional<std::vector<Row>>> query_split(std::string_view sql, const Params& params,
                                                      const SplitRead& split) override;
  Result<std::optional<IntRun>> query_split_ints(std::string_view sql, const Params& params,
                                                 const SplitRead& split, std::size_t width) override;
  // One INSERT … SELECT over the run read as a table (see row_feed.hpp).
  Result<bool> insert_rows(const RowRun& run) override;
  Result<void> begin() override;
  Result<void> commit() override;
  Result<void> rollback() override;
  bool begin_read() override;
  void end_read() override;
  bool prefers_batched_reads() const override { return false; }
  // Over a plain file: finds the leaves from the file's own interior
  // pages and asks the kernel for them (file_read_ahead.hpp).
  void read_ahead_index(std::string_view index, std::span<const IndexKeyRange> ranges, std::size_t columns) override;
  // Tells the read-ahead how many pages the seeks took from outside this
  // connection's own cache.
  void index_seeks_done() override;
  void drain_log() override;
  Result<void> ensure_embeddings(std::uint32_t) override { return {}; }
  Result<void> ensure_ann_index(std::uint32_t, std::uint32_t, std::uint32_t) override;
  Result<void> drop_ann_index() override { return {}; }
  Result<void> set_ann_ef_search(std::uint32_t) override;
  Result<std::optional<std::uint32_t>> ann_ef_search() override { return std::nullopt; }
  Result<void> set_exact_vector_scan(bool) override { return {}; }
  Result<std::optional<std::string>> ann_index_name() override { return std::nullopt; }
  Result<std::optional<ReservedRange>> reserve_write(std::uint64_t, std::uint64_t, std::uint64_t,
                                                     std::int64_t, std::int64_t) override {
    return std::nullopt;
  }
  Result<std::optional<std::int64_t>> intern_term(std::string_view) override { return std::nullopt; }
  // The handle caches only some of the dictionary, and another process may
  // have added terms since a read-only handle looked: these read the file,
  // through the unique index on the text or the id.
  Result<std::optional<std::int64_t>> lookup_term(std::string_view term) override;
  Result<std::optional<std::string>> lookup_term_str(std::int64_t id) override;
  // Many terms in one statement: the terms read as a table and joined to
  // the unique index, so a batch's names cost one read transaction, not
  // one each.
  Result<std::vector<std::optional<std::int64_t>>> lookup_terms(std::span<const std::string> terms) override;
  Result<std::vector<std::optional<std::int64_t>>> lookup_tokens(std::span<const std::string> tokens) override;
  Result<std::uint64_t> scrub_term(std::int64_t id, std::string_view replacement) override;
  Result<std::optional<CollectionStats>> collection_stats() override { return std::nullopt; }
  std::string_view for_update() const override { return {}; }
  Result<std::optional<TermList>> terms_with_prefix(std::string_view prefix) override;
  bool seeds_state_at_open() const override { return true; }
  bool drops_fts_index_at_open() const override { return true; }

  // Number of distinct hot statements prepared so far.
  std::size_t hot_cache_size() const { return hot_.size(); }
  bool read_only() const { return read_only_; }
  // Split reads on or off (on by default); off, `query_split` answers none.
  void set_split_reads(bool on) { split_reads_ = on; }
  // On a thread of its own: maps the pages of the file that the page cache
  // already holds into this connection's mapping, then opens `readers`
  // extra connections for split reads and maps theirs. A fresh mapping otherwise costs a page fault for
  // nearly every page a first search touches, and a first split read the
  // extra connections' opening and faults. A split reads the range of an
  // extra connection still warming on the calling connection. Nothing for a
  // sealed file, a file larger than the mapping, a second call, or a kernel
  // that cannot populate a mapping on request.
  void warm_in_background(std::size_t readers, const StartThread& start = store::start_thread);
  // True once the background warm-up has ended (or none was started).
  bool warmed() const;
  // The folder of this writer's log, when a thread of its own folds it
  // (log_folder.hpp); null when the commits fold it themselves.
  LogFolder* log_folder() const { return folder_.get(); }

 private:
  struct SplitReaders;
  struct SplitReadersDeleter {
    void operator()(SplitReaders* readers) const;
  };

  EmbeddedDb(sqlite3* db, bool read_only) : db_(db), read_only_(read_only) {}
  Result<sqlite3_stmt*> hot(std::string_view sql);
  // The ids `sql` answers for `names` fed as a row run, in input order.
  Result<std::vector<std::optional<std::int64_t>>> lookup_names(std::string_view sql,
                                                                std::span<const std::string> names);
  KelnoError engine_error(int rc) const;
  OutsideReads outside_reads() const;
  std::optional<std::string> file_of_refusal(int rc) const;
  std::optional<KelnoError> read_only_directory(int rc) const;
  std::optional<KelnoError> missing_log(int rc) const;
  // The pragmas of every connection, and of a writer its page size, log
  // mode and sync level.
  Result<void> apply_connection_settings(bool sealed);
  Result<void> use_write_ahead_log();
  // What starts a writer's log folder: its connection's VFS, the key of a
  // sealed file, and how its thread starts.
  struct FolderStart {
    const char* vfs = nullptr;
    std::optional<FolderPageKey> page_key;
    StartThread start_thread;
  };
  void fold_log_aside(FolderStart how);
  Result<void> refuse_unapplied_log();
  std::optional<LogIndexHead> mapped_log_index();
  ReadFrame engine_log_frames(const LogFrames& log);
  // Both split forms: `run` reads one range of a prepared statement into a
  // `Part` (rows or integers), and `join` makes the
  // answer of every range's part, in range order (a `Result`).
  template <class Part, class Join>
  using Joined = typename std::invoke_result_t<const Join&, std::vector<std::optional<Part>>&>::value_type;
  template <class Part, class Run, class Join>
  auto split_read(std::string_view sql, const Params& params, const SplitRead& split, const Run& run,
                  const Join& join) -> Result<std::optional<Joined<Part, Join>>>;
  template <class Part, class Run, class Join>
  auto read_splits(std::string_view sql, const Params& params, const SplitRead& split, const Run& run,
                   const Join& join) -> Result<std::optional<Joined<Part, Join>>>;

  struct StmtDeleter {
    void operator()(sqlite3_stmt* stmt) const;
  };
  sqlite3* db_;
  bool read_only_;
  FileRole role_ = FileRole::Memory;
  // The VFS of a plain file (the file-kind guard over the base VFS), which
  // extra read connections open through; null for a sealed file, which has
  // none.
  const char* plain_vfs_ = nullptr;
  // Extra read connections exist only for a plain file: sealed pages need
  // the key, which the handle does not keep (only its log folder does,
  // until its own connection is open).
  bool sealed_ = false;
  bool split_reads_ = true;
  // A log the open refused is closed as it is: neither folded into the file
  // nor cut back.
  bool keep_log_ = false;
  // The file the connection opened (device and inode): an extra connection
  // reads only when its path still leads there.
  std::uint64_t file_dev_ = 0;
  std::uint64_t file_ino_ = 0;
  // From the open until the engine has closed the file: descriptors of it
  // the module closes meanwhile are kept open, so that the engine keeps its
  // locks (engine_held_files.hpp).
  EngineFileHold file_hold_;
  std::unique_ptr<SplitReaders, SplitReadersDeleter> readers_;
  // Opened at the first read-ahead; `read_ahead_tried_` once it was.
  std::unique_ptr<FileReadAhead> read_ahead_;
  bool read_ahead_tried_ = false;
  // Pages taken from outside the cache when the last read-ahead asked for
  // pages, until its seeks are done.
  std::optional<OutsideReads> seeks_from_;
  std::unique_ptr<LogFolder> folder_;
  // Kept while a writer's folder could not start for want of a thread: a
  // whole fold a read holds back tries to start it again.
  std::optional<FolderStart> folder_start_;
  // The warm-up's thread is detached as it starts, so a handle that lives
  // as long as its process (never destroyed) leaves no thread behind that
  // nothing joins; the destructor stops it and waits for its end through
  // this state, which the thread keeps alive until it has signalled.
  struct WarmUp {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::atomic<bool> done{false};
  };
  // Stops the warm-up and waits until its thread has let go of the file.
  void end_warm_up();
  std::shared_ptr<WarmUp> warm_;
  std::stop_source warm_stop_;
  // Statements this connection ran (`statements_run`).
  std::uint64_t statements_run_ = 0;
  // Keys are program constants; the map compares them by content.
  std::unordered_map<std::string_view, std::unique_ptr<sqlite3_stmt, StmtDeleter>> hot_;
  // The run inserts, keyed by their head and row form.
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, StmtDeleter>> runs_;
};

}  // namespace kelno::store
