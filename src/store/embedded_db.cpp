#include "store/embedded_db.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/json/debug_quote.hpp"
#include "store/guard_vfs.hpp"
#include "store/large_blocks.hpp"
#include "store/log_frames.hpp"
#include "store/page_vfs.hpp"
#include "store/read_only_dir.hpp"
#include "store/row_feed.hpp"
#include "store/same_file_connection.hpp"
#include "store/vector/scan_pool.hpp"
#include "store/vector_sql.hpp"
#include "store/writer_lock.hpp"

namespace kelno::store {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// The log is cut back to this once a checkpoint has emptied it; a reader
// that pins an older snapshot lets it grow by the writes made meanwhile.
constexpr std::int64_t kWalSizeLimit = std::int64_t{16} << 20;
// The most of a plain read-only file mapped at once; the engine reads pages
// past it (a file grown by a writer elsewhere) through ordinary reads.
constexpr std::int64_t kMmapBytes = std::int64_t{1} << 30;

bool only_whitespace(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

// Resets a statement and drops its bindings when a run ends, however it
// ends, so a hot statement never keeps pointers into a finished call.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Parameters outlive the run (the caller's list is held until it returns),
// so they bind without copies.
int bind_all(sqlite3_stmt* stmt, const Params& params) {
  int k = 1;
  for (const SqlValue& v : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, k);
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, k, *i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, k, *d);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, k, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Bytes>(v);
      // An empty blob is still a blob, never NULL.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt, k, 0)
                     : sqlite3_bind_blob64(stmt, k, b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return rc;
    ++k;
  }
  return SQLITE_OK;
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return std::string(p == nullptr ? "" : p, static_cast<std::size_t>(n));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const int n = sqlite3_column_bytes(stmt, i);
      return p == nullptr ? Bytes{} : Bytes(p, p + n);
    }
    default:
      return nullptr;
  }
}

}  // namespace

void EmbeddedDb::StmtDeleter::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

KelnoError EmbeddedDb::engine_error(int rc) const {
  // A file the guard refused is the cause, whatever the engine made of it.
  if (auto refused = guardvfs::take_last_error()) return db_err(*refused);
  if (auto dir = read_only_directory(rc)) return *dir;
  if (auto log = missing_log(rc)) return *log;
  // A writer that stopped mid-transaction leaves a hot journal, which only
  // a handle that may write can roll back: say so, not just "readonly".
  if (read_only_ && db_ != nullptr && (rc & 0xff) == SQLITE_READONLY) {
    const char* name = sqlite3_db_filename(db_, "main");
    const std::string file = name != nullptr ? name : "";
    const std::string journal = file + "-journal";
    struct stat st {};
    if (!file.empty() && (rc == SQLITE_READONLY_ROLLBACK || (::stat(journal.c_str(), &st) == 0 && st.st_size > 0))) {
      // Rolling the journal back deletes it, which a read-only directory
      // forbids to a read-write handle as well.
      if (const auto dir = unwritable_directory(file)) {
        return db_err("memory file " + core::quote_debug(file) + " has an unfinished transaction in " +
                      core::quote_debug(journal) + ", and its directory " + core::quote_debug(*dir) +
                      " is read-only: rolling the journal back deletes it, which needs a writable directory, and "
                      "a read-only handle cannot read past it \xE2\x80\x94 make the directory writable and open "
                      "the memory read-write once (or copy the file and its journal to a writable directory "
                      "and open the copy), then open it read-only");
      }
      return db_err("memory file " + core::quote_debug(file) + " has an unfinished transaction in " +
                                   core::quote_debug(journal) +
                                   " (a writer stopped mid-write) that a read-only handle cannot roll back \xE2\x80\x94 "
                                   "open it read-write once (that rolls the journal back), then open it read-only");
    }
  }
  std::optional<std::string> vfs = pagevfs::take_last_error();
  if ((rc & 0xff) == SQLITE_NOMEM) return engine_out_of_memory();
  std::string text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if (vfs) text = *vfs + " (" + text + ")";
  return db_err(text);
}

// The connection's file when `rc` is how the engine reports a file it could
// not create beside it (read-only, or cannot open); none otherwise.
std::optional<std::string> EmbeddedDb::file_of_refusal(int rc) const {
  const int primary = rc & 0xff;
  if (db_ == nullptr || (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN)) return std::nullopt;
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

// A handle that writes creates the engine's journal or log beside the file,
// which a directory it may not write forbids; the engine says only that the
// database is read-only.
std::optional<KelnoError> EmbeddedDb::read_only_directory(int rc) const {
  if (read_only_) return std::nullopt;
  const auto file = file_of_refusal(rc);
  if (!file) return std::nullopt;
  auto refusal =
      read_only_directory_refusal(*file, role_ == FileRole::Telemetry ? "telemetry sidecar " : "memory file ");
  if (!refusal) return std::nullopt;
  return db_err(*refusal);
}

// A reader of a file in write-ahead-log mode needs the log and its index
// beside it; in a directory it may not write it cannot create them. Writers
// leave both there, so this is a file copied or moved without them.
std::optional<KelnoError> EmbeddedDb::missing_log(int rc) const {
  if (!read_only_) return std::nullopt;
  const auto refused = file_of_refusal(rc);
  if (!refused) return std::nullopt;
  const std::string& file = *refused;
  struct stat st {};
  if (::stat((file + "-wal").c_str(), &st) == 0 && ::stat((file + "-shm").c_str(), &st) == 0) return std::nullopt;
  const auto dir = unwritable_directory(file);
  if (!dir) return std::nullopt;
  return db_err("memory file " + core::quote_debug(file) + " keeps a write-ahead log, but its log " +
                core::quote_debug(file + "-wal") + " or the log's index " + core::quote_debug(file + "-shm") +
                " is missing, and its directory " + core::quote_debug(*dir) +
                " is read-only, so a reader cannot create them \xE2\x80\x94 copy the memory together with its -wal "
                "and -shm files, or open it read-write once in a writable directory, which makes them");
}

Result<void> EmbeddedDb::apply_connection_settings(bool sealed) {
  auto pragma = [&](std::string_view sql) -> Result<void> {
    KELNO_TRY_VOID(query(sql, {}));
    return {};
  };
  KELNO_TRY_VOID(pragma("PRAGMA temp_store=MEMORY"));
  // An erased row's bytes are overwritten where they lay, in its page and
  // in every page freed by the deletion, whatever the library's build
  // default: an erasure must leave nothing of a person in the file.
  KELNO_TRY_VOID(pragma("PRAGMA secure_delete=ON"));
  // Text search reads one table page per posting, scattered over the file;
  // a 64 MiB cache (grown only as pages are touched) keeps a warm working set
  // in memory instead of re-reading it from the OS on every query.
  KELNO_TRY_VOID(pragma("PRAGMA cache_size=-65536"));
  if (!sealed) {
    // A plain file read through a mapping: a page is read where the OS
    // already holds it, without a copy into an engine buffer (writes still
    // go through the file, never through the mapping). Sealed pages must
    // pass through the cipher, so they are never mapped.
    KELNO_TRY_VOID(pragma("PRAGMA mmap_size=" + std::to_string(kMmapBytes)));
  }
  if (!read_only_) {
    if (sealed) {
      // Both take effect only while the file is still empty; afterwards the
      // file's own header rules.
      int reserve = pagevfs::kReserve;
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    KELNO_TRY_VOID(pragma("PRAGMA page_size=" + std::to_string(kPageSize)));
    KELNO_TRY_VOID(use_write_ahead_log());
    // A commit in rollback mode (a file whose conversion had to wait) ends
    // when the journal file is deleted. At FULL that deletion is not synced
    // to the directory, so a power loss right after COMMIT returned can bring
    // the journal back and roll the transaction back; EXTRA syncs the
    // directory, so a returned commit is durable. In the log a commit is
    // durable once the log is synced, which FULL and EXTRA both do.
    KELNO_TRY_VOID(pragma("PRAGMA synchronous=EXTRA"));
  }
  return {};
}

Result<std::unique_ptr<EmbeddedDb>> EmbeddedDb::open(std::string_view path, const std::optional<SecretKey>& key,
                                                      EmbeddedOpenOptions options) {
  const std::string file(path);
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const char* vfs = nullptr;
  if (key) {
    vfs = pagevfs::name(options.base_vfs);
    if (vfs == nullptr) return std::unexpected(db_err("the page-cipher VFS could not be registered"));
    pagevfs::set_pending_key(*key, static_cast<std::uint8_t>(options.role), options.bind_log_frames);
  } else {
    vfs = guardvfs::name(options.base_vfs);
    if (vfs == nullptr) return std::unexpected(db_err("the file-kind guard VFS could not be registered"));
  }
  (void)pagevfs::take_last_error();
  (void)guardvfs::take_last_error();
  {
    // The engine names its files beside the database it reaches, through
    // any link at `path`.
    std::error_code ec;
    const auto reached = std::filesystem::canonical(file, ec);
    if (auto refused = guardvfs::refuse_engine_files(ec ? file : reached.string())) {
      if (key) pagevfs::clear_pending_key();
      return std::unexpected(db_err(*refused));
    }
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, vfs);
  pagevfs::clear_pending_key();
  std::unique_ptr<EmbeddedDb> db(new EmbeddedDb(raw, options.read_only));
  db->role_ = options.role;
  if (rc != SQLITE_OK) return std::unexpected(db->engine_error(rc));
  db->sealed_ = key.has_value();
  if (!key) db->plain_vfs_ = vfs;
  if (const char* name = sqlite3_db_filename(raw, "main"); name != nullptr) {
    struct stat st {};
    if (::stat(name, &st) == 0) {
      db->file_dev_ = static_cast<std::uint64_t>(st.st_dev);
      db->file_ino_ = static_cast<std::uint64_t>(st.st_ino);
      // Before the engine's first lock: the open only names the file.
      db->file_hold_ = EngineFileHold::take(db->file_dev_, db->file_ino_);
    }
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (int vrc = register_vector_functions(raw); vrc != SQLITE_OK) return std::unexpected(db->engine_error(vrc));
  if (int frc = rowfeed::register_table(raw); frc != SQLITE_OK) return std::unexpected(db->engine_error(frc));

  KELNO_TRY_VOID(db->apply_connection_settings(key.has_value()));
  // The log and its index stay beside the file when the last handle closes
  // (the log emptied): a reader in a directory it may not write finds them
  // there and never needs to create them.
  int persist = 1;
  sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // Reading the schema proves the key (or that the file is a database) now,
  // rather than at the first statement of the store.
  KELNO_TRY_VOID(db->query("SELECT count(*) FROM sqlite_master", {}));
  if (options.role == FileRole::Memory) KELNO_TRY_VOID(db->refuse_unapplied_log());
  // Over the platform's own VFS only: a test VFS that injects faults counts
  // the file operations of the connection it was given.
  if (!options.read_only && options.role == FileRole::Memory && options.base_vfs == nullptr) {
    FolderStart how{.vfs = vfs, .page_key = std::nullopt, .start_thread = options.start_thread};
    if (key) how.page_key = FolderPageKey{*key, static_cast<std::uint8_t>(options.role), options.bind_log_frames};
    db->fold_log_aside(std::move(how));
  }
  return db;
}

// A writer's commits leave the folding of the log to a thread of their own
// (log_folder.hpp) once the file is in log mode; where that thread cannot
// start they fold it themselves, as the engine does (and what starts it is
// kept for another try). A sealed file's folder opens through the page
// cipher, with the key.
void EmbeddedDb::fold_log_aside(FolderStart how) {
  auto mode = query("PRAGMA journal_mode", {});
  if (!mode || mode->empty() || mode->front().text(0) != std::optional<std::string_view>{"wal"}) return;
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || *name == '\0' || file_ino_ == 0) return;
  folder_ = LogFolder::start(name, file_dev_, file_ino_, how.vfs, how.start_thread, how.page_key);
  if (!folder_) {
    folder_start_ = std::move(how);
    return;
  }
  folder_start_.reset();
  sqlite3_wal_hook(db_, ask_log_fold, folder_.get());
}

// The engine recovered the log in the schema read of the open, and nothing
// has been written yet: a log whose commits it could not all apply refuses
// the open before a first write starts the log over. The telemetry
// sidecar's log is not judged: its records are a cache of recalls.
Result<void> EmbeddedDb::refuse_unapplied_log() {
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || *name == '\0') return {};
  const std::string file(name);
  const auto log = read_log_frames(file + "-wal");
  if (!log || log->commit_places.empty()) return {};
  const auto index = mapped_log_index();
  const auto applied = index ? frames_applied(*index, *log) : std::nullopt;
  if (!applied || log->commits_after(*applied) == 0) return {};
  // A writer in another process appends its frames before its log index
  // counts them; what a live writer's log holds is its own (it judged the
  // log when it opened).
  if (read_only_ && WriterLock::held_elsewhere(file)) return {};
  // Intact frames past the index are no damage: another process that has
  // the memory open kept the index as a writer killed mid-commit left it,
  // so the engine recovered nothing, and that commit never returned. A
  // sealed log's checksums are over its pages in the clear, so its frames
  // are read through the cipher, which authenticates each page first.
  const ReadFrame frames = sealed_ ? engine_log_frames(*log) : stored_frames(file + "-wal", *log);
  if (frames_hold_after(*log, *index, frames)) return {};
  KELNO_TRY(auto meta, query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'", {}));
  const bool holds_memory = !meta.empty() && meta.front().integer(0).value_or(0) > 0;
  keep_log_ = true;
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return refuse_unapplied_commits(file, *log, *applied, holds_memory);
}

// The frames of this connection's log read through its own file of it, so
// that a sealed log's pages come through the page cipher: opened with the
// key, under the frame's place in the log, and its header's checksums
// unmasked, as the engine's recovery reads them. None readable when the
// connection has no log file open.
ReadFrame EmbeddedDb::engine_log_frames(const LogFrames& log) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return [](std::int64_t, std::uint8_t*) { return false; };
  }
  const int frame = static_cast<int>(24 + log.page_size);
  return [file, frame](std::int64_t place, std::uint8_t* out) {
    constexpr sqlite3_int64 kLogHeader = 32;
    return place > 0 && file->pMethods->xRead(file, out, frame, kLogHeader + (place - 1) * frame) == SQLITE_OK;
  };
}

// The head of the log's index as the engine maps it for this connection,
// once the schema read has recovered or read the index. Opening the index
// file beside the engine would cost this process its lock on it when the
// descriptor closed (engine_held_files.hpp). None when the connection keeps
// no log (a file in rollback mode) or has not mapped its index.
std::optional<LogIndexHead> EmbeddedDb::mapped_log_index() {
  // The engine's index is made of regions of this size; the head opens the first.
  constexpr int kIndexRegion = 32768;
  // Mapping the index of a connection without a log would open one.
  auto mode = query_hot("PRAGMA journal_mode", {});
  if (!mode || mode->empty() || mode->front().text(0) != std::optional<std::string_view>{"wal"}) return std::nullopt;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return std::nullopt;
  }
  volatile void* region = nullptr;
  const int rc = file->pMethods->xShmMap(file, 0, kIndexRegion, 0, &region);
  // An index the engine could only map for reading still says what it applied.
  if ((rc != SQLITE_OK && (rc & 0xff) != SQLITE_READONLY) || region == nullptr) return std::nullopt;
  // Another process's writer may be writing the head meanwhile: the two
  // copies differ then, and the head is not judged.
  const auto* bytes = static_cast<const volatile std::uint8_t*>(region);
  LogIndexHead head{};
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = bytes[i];
  return head;
}

// Readers keep their snapshot while the writer appends to the log, so no
// reader, however long, holds a commit up. A file still in rollback mode is
// converted here, on its first open that may write. The conversion needs
// the file to itself for a moment: with another process reading it, the
// file stays in rollback mode for this handle, as it was, and the next open
// converts it.
Result<void> EmbeddedDb::use_write_ahead_log() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY) return std::unexpected(engine_error(rc));
  KELNO_TRY_VOID(query("PRAGMA journal_size_limit=" + std::to_string(kWalSizeLimit), {}));
  return {};
}

void EmbeddedDb::end_warm_up() {
  if (!warm_) return;
  warm_stop_.request_stop();
  std::unique_lock lock(warm_->mutex);
  warm_->ended_cv.wait(lock, [&] { return warm_->ended; });
}

EmbeddedDb::~EmbeddedDb() {
  end_warm_up();
  // The extra connections go first: the last connection to close folds
  // the write-ahead log into the file and empties it, which needs the file
  // to itself.
  readers_.reset();
  read_ahead_.reset();
  // The close folds the log itself and starts no folder.
  folder_start_.reset();
  if (folder_) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    folder_.reset();
  }
  hot_.clear();
  runs_.clear();
  // A writing handle folds the log itself before it closes: the engine's own
  // fold at close runs only when no other connection, in any process, has
  // the file open, and a reader elsewhere that is only open (reading
  // nothing at the moment) would otherwise leave the last commits in the
  // log alone. Only a read begun before those commits holds them back.
  if (db_ != nullptr && !keep_log_) drain_log();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  file_hold_.release();
}

void EmbeddedDb::read_ahead_index(std::string_view index, std::span<const IndexKeyRange> ranges,
                                  std::size_t columns) {
  // A sealed file's pages are ciphertext; a file of no inode is in memory.
  if (sealed_ || file_ino_ == 0 || ranges.empty()) return;
  if (!read_ahead_tried_) {
    read_ahead_tried_ = true;
    if (const char* path = sqlite3_db_filename(db_, "main"); path != nullptr && *path != '\0') {
      read_ahead_ = FileReadAhead::open(path, file_dev_, file_ino_);
    }
  }
  if (!read_ahead_ || !read_ahead_->worth_walking()) return;
  auto root = query_hot("SELECT rootpage FROM sqlite_master WHERE type = 'index' AND name = ?1", {pt(index)});
  if (!root || root->empty()) return;
  const std::int64_t page = root->front().integer(0).value_or(0);
  if (page <= 0 || page > UINT32_MAX) return;
  const FileReadAhead::Asked asked = read_ahead_->ask_for_leaves(static_cast<std::uint32_t>(page), ranges, columns);
  seeks_from_ = asked.missing > 0 ? std::optional{outside_reads()} : std::nullopt;
}

void EmbeddedDb::index_seeks_done() {
  if (!read_ahead_ || !seeks_from_) return;
  const OutsideReads now = outside_reads();
  read_ahead_->seeks_done(now.since(*seeks_from_));
  seeks_from_.reset();
}

OutsideReads EmbeddedDb::outside_reads() const {
  OutsideReads out;
  int misses = 0;
  int highest = 0;
  if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_MISS, &misses, &highest, 0) == SQLITE_OK) {
    out.cache_misses = static_cast<std::uint32_t>(misses);
  }
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
    out.faults = static_cast<std::uint64_t>(usage.ru_minflt) + static_cast<std::uint64_t>(usage.ru_majflt);
  }
  return out;
}

namespace {

struct Prepared {
  sqlite3_stmt* stmt = nullptr;
  bool owned = false;
  ~Prepared() {
    if (owned) sqlite3_finalize(stmt);
  }
};

Result<std::uint64_t> run_execute(sqlite3* db, sqlite3_stmt* stmt, const Params& params,
                                  const std::function<KelnoError(int)>& err) {
  ResetGuard guard{stmt};
  if (int rc = bind_all(stmt, params); rc != SQLITE_OK) return std::unexpected(err(rc));
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(err(rc));
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db));
}

Result<std::vector<Row>> run_query(sqlite3_stmt* stmt, const Params& params,
                                   const std::function<KelnoError(int)>& err) {
  ResetGuard guard{stmt};
  if (int rc = bind_all(stmt, params); rc != SQLITE_OK) return std::unexpected(err(rc));
  const int columns = sqlite3_column_count(stmt);
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(err(rc));
    Row row;
    row.values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) row.values.push_back(column_value(stmt, i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows as `width` integers each, leaving out every row with a value
// that is not one (the rows whose every `Row::integer` answers).
Result<IntRun> run_ints(sqlite3_stmt* stmt, const Params& params, std::size_t width,
                        const std::function<KelnoError(int)>& err) {
  ResetGuard guard{stmt};
  if (int rc = bind_all(stmt, params); rc != SQLITE_OK) return std::unexpected(err(rc));
  IntRun out;
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(err(rc));
    const std::size_t start = out.size();
    for (std::size_t i = 0; i < width; ++i) {
      const int col = static_cast<int>(i);
      if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) {
        out.resize(start);
        break;
      }
      out.push_back(sqlite3_column_int64(stmt, col));
    }
  }
  return out;
}

bool has_width(sqlite3_stmt* stmt, std::size_t width) {
  return width != 0 && sqlite3_column_count(stmt) == static_cast<int>(width);
}

}  // namespace

namespace {
Result<sqlite3_stmt*> prepare(sqlite3* db, std::string_view sql, unsigned flags,
                              const std::function<KelnoError(int)>& err) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(err(rc));
  }
  if (stmt == nullptr) return std::unexpected(db_err("empty SQL statement"));
  if (tail != nullptr && !only_whitespace(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return std::unexpected(db_err("one call runs exactly one SQL statement"));
  }
  return stmt;
}
}  // namespace

Result<sqlite3_stmt*> EmbeddedDb::hot(std::string_view sql) {
  if (auto it = hot_.find(sql); it != hot_.end()) return it->second.get();
  KELNO_TRY(sqlite3_stmt * stmt,
            prepare(db_, sql, SQLITE_PREPARE_PERSISTENT, [this](int rc) { return engine_error(rc); }));
  hot_[sql].reset(stmt);
  return stmt;
}

Result<std::uint64_t> EmbeddedDb::execute(std::string_view sql, Params params) {
  auto err = [this](int rc) { return engine_error(rc); };
  KELNO_TRY(sqlite3_stmt * stmt, prepare(db_, sql, 0, err));
  Prepared owned{stmt, true};
  ++statements_run_;
  return run_execute(db_, stmt, params, err);
}

Result<std::vector<Row>> EmbeddedDb::query(std::string_view sql, Params params) {
  auto err = [this](int rc) { return engine_error(rc); };
  KELNO_TRY(sqlite3_stmt * stmt, prepare(db_, sql, 0, err));
  Prepared owned{stmt, true};
  ++statements_run_;
  return run_query(stmt, params, err);
}

Result<std::uint64_t> EmbeddedDb::execute_hot(std::string_view sql, Params params) {
  KELNO_TRY(sqlite3_stmt * stmt, hot(sql));
  ++statements_run_;
  return run_execute(db_, stmt, params, [this](int rc) { return engine_error(rc); });
}

Result<std::vector<Row>> EmbeddedDb::query_hot(std::string_view sql, Params params) {
  KELNO_TRY(sqlite3_stmt * stmt, hot(sql));
  ++statements_run_;
  return run_query(stmt, params, [this](int rc) { return engine_error(rc); });
}

// A posting list of a few hundred rows read as row objects costs an
// allocation or two a row, which on a fragmented heap is a good part of
// the read.
Result<std::optional<IntRun>> EmbeddedDb::query_hot_ints(std::string_view sql, Params params, std::size_t width) {
  KELNO_TRY(sqlite3_stmt * stmt, hot(sql));
  if (!has_width(stmt, width)) return std::optional<IntRun>{};
  ++statements_run_;
  KELNO_TRY(auto out, run_ints(stmt, params, width, [this](int rc) { return engine_error(rc); }));
  return std::optional<IntRun>{std::move(out)};
}

// Asked once per search by the posting cache: read without row objects.
Result<std::optional<std::int64_t>> EmbeddedDb::commit_version() {
  KELNO_TRY(auto ints, query_hot_ints("PRAGMA data_version", {}, 1));
  if (!ints || ints->empty()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{ints->front()};
}

std::optional<std::int64_t> EmbeddedDb::version_seen() const {
  unsigned int version = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
  return static_cast<std::int64_t>(version);
}

Result<bool> EmbeddedDb::insert_rows(const RowRun& run) {
  if (run.rows() == 0) return true;
  std::string key;
  key.reserve(run.head.size() + run.row.size());
  key.append(run.head).append(run.row);
  auto it = runs_.find(key);
  if (it == runs_.end()) {
    auto sql = rowfeed::insert_sql(run.head, run.row, run.width);
    if (!sql) return false;
    KELNO_TRY(sqlite3_stmt * stmt,
              prepare(db_, *sql, SQLITE_PREPARE_PERSISTENT, [this](int rc) { return engine_error(rc); }));
    it = runs_.emplace(std::move(key), stmt).first;
  }
  sqlite3_stmt* stmt = it->second.get();
  ResetGuard guard{stmt};
  ++statements_run_;
  if (int rc = rowfeed::bind(stmt, run); rc != SQLITE_OK) return std::unexpected(engine_error(rc));
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(engine_error(rc));
  }
  return true;
}

Result<void> EmbeddedDb::begin() {
  KELNO_TRY_VOID(execute_hot("BEGIN", {}));
  return {};
}

Result<void> EmbeddedDb::commit() {
  auto r = execute_hot("COMMIT", {});
  if (!r) {
    // The engine keeps the transaction open after a failed COMMIT (a busy
    // lock, a full disk); end it so the next begin does not fail too.
    if (sqlite3_get_autocommit(db_) == 0) (void)execute_hot("ROLLBACK", {});
    return std::unexpected(std::move(r).error());
  }
  return {};
}

void EmbeddedDb::drain_log() {
  if (read_only_ || sqlite3_get_autocommit(db_) == 0) return;
  // The warm-up's readers read the file too: the handle's own reads must not
  // hold the fold back, so what is left of the warm-up is given up.
  end_warm_up();
  // A fold under way holds the log: this one must find it free, or the
  // log keeps what it was asked to cut away (an erasure's pages).
  if (folder_) folder_->hold();
  // A reader holding an older snapshot keeps its frames; the checkpoint
  // then does what it can at once rather than wait for the reader, and the
  // folder empties the log once that read ends.
  sqlite3_busy_timeout(db_, 0);
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (rc != SQLITE_OK && !folder_ && folder_start_) {
    // Only a folder tries the whole fold again once the read has ended; the
    // thread that would not start at the open may start now.
    FolderStart how = *folder_start_;
    fold_log_aside(std::move(how));
  }
  if (folder_) folder_->release(rc == SQLITE_OK);
}

Result<void> EmbeddedDb::rollback() {
  KELNO_TRY_VOID(execute_hot("ROLLBACK", {}));
  return {};
}

// Outside a transaction every statement takes the file's shared lock and
// drops it again, and checks for a hot journal on the way: seven system
// calls, as much as a short indexed read costs.
bool EmbeddedDb::begin_read() {
  if (sqlite3_get_autocommit(db_) == 0) return false;
  return execute_hot("BEGIN", {}).has_value();
}

void EmbeddedDb::end_read() {
  // A failed statement may have ended the transaction already.
  if (sqlite3_get_autocommit(db_) != 0) return;
  if (!execute_hot("COMMIT", {})) (void)execute_hot("ROLLBACK", {});
}

Result<void> EmbeddedDb::ensure_ann_index(std::uint32_t, std::uint32_t, std::uint32_t) {
  return std::unexpected(KelnoError::no_approximate_index(
      "the embedded engine stores vectors as BLOBs and scans them exactly; scope the query by "
      "namespace or subject instead, or use the postgres backend"));
}

Result<void> EmbeddedDb::set_ann_ef_search(std::uint32_t) {
  return std::unexpected(KelnoError::no_approximate_index("no ANN index on this backend to tune"));
}

Result<std::optional<std::int64_t>> EmbeddedDb::lookup_term(std::string_view term) {
  KELNO_TRY(auto rows, query_hot("SELECT id FROM terms WHERE term = ?1", {pt(term)}));
  if (rows.empty()) return std::nullopt;
  return rows.front().integer(0);
}

Result<std::vector<std::optional<std::int64_t>>> EmbeddedDb::lookup_names(std::string_view sql,
                                                                          std::span<const std::string> names) {
  std::vector<std::optional<std::int64_t>> out(names.size());
  if (names.empty()) return out;
  Params texts;
  texts.reserve(names.size());
  for (const std::string& name : names) texts.emplace_back(name);
  const RowRun run{{}, {}, 1, texts, {}};
  KELNO_TRY(sqlite3_stmt * stmt, hot(sql));
  ResetGuard guard{stmt};
  if (int rc = rowfeed::bind(stmt, run); rc != SQLITE_OK) return std::unexpected(engine_error(rc));
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(engine_error(rc));
    const sqlite3_int64 at = sqlite3_column_int64(stmt, 0);
    if (at < 0 || static_cast<std::size_t>(at) >= out.size() || sqlite3_column_type(stmt, 1) != SQLITE_INTEGER) {
      return std::unexpected(db_err("a batched dictionary lookup answered a row it was not asked"));
    }
    out[static_cast<std::size_t>(at)] = sqlite3_column_int64(stmt, 1);
  }
  return out;
}

// CROSS JOIN keeps the fed names the outer loop, each one seek into the
// dictionary's unique index on its text (the same comparison as a single
// lookup's `term = ?1`); a fed row's rowid is its place in the run.
Result<std::vector<std::optional<std::int64_t>>> EmbeddedDb::lookup_terms(std::span<const std::string> terms) {
  return lookup_names("SELECT r.rowid, t.id FROM kelno_rows(?1) AS r CROSS JOIN terms AS t ON t.term = r.c0", terms);
}

Result<std::vector<std::optional<std::int64_t>>> EmbeddedDb::lookup_tokens(std::span<const std::string> tokens) {
  return lookup_names("SELECT r.rowid, v.id FROM kelno_rows(?1) AS r CROSS JOIN fts_vocab AS v ON v.term = r.c0",
                      tokens);
}

Result<std::optional<std::string>> EmbeddedDb::lookup_term_str(std::int64_t id) {
  KELNO_TRY(auto rows, query_hot("SELECT term FROM terms WHERE id = ?1", {pi(id)}));
  if (rows.empty()) return std::nullopt;
  if (auto text = rows.front().text(0)) return std::string(*text);
  return std::nullopt;
}

Result<std::optional<TermList>> EmbeddedDb::terms_with_prefix(std::string_view prefix) {
  // A range over the unique index instead of LIKE, which folds ASCII case:
  // every UTF-8 text starting with the prefix sorts at or after it and
  // before the prefix followed by 0xFF, a byte UTF-8 never holds.
  KELNO_TRY(auto rows, query_hot("SELECT id, term FROM terms WHERE term >= ?1 AND term < ?2",
                                 {pt(prefix), pt(std::string(prefix) + '\xff')}));
  TermList out;
  for (const Row& row : rows) {
    auto id = row.integer(0);
    auto text = row.text(1);
    if (id && text && text->starts_with(prefix)) out.emplace_back(*id, std::string(*text));
  }
  return out;
}

Result<std::uint64_t> EmbeddedDb::scrub_term(std::int64_t id, std::string_view replacement) {
  return execute(
      "UPDATE terms SET term = ?2 WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM triples WHERE s=?1 OR "
      "p=?1 OR o=?1) AND NOT EXISTS (SELECT 1 FROM thread_idx WHERE session=?1) AND NOT EXISTS "
      "(SELECT 1 FROM run_idx WHERE run=?1) AND NOT EXISTS (SELECT 1 FROM grains WHERE ns=?1) AND "
      "term NOT LIKE ?3",
      {pi(id), pt(replacement), pt("\x01" "erased:%")});
}

// Split reads. The calling connection opens a read transaction and reads
// the end rowid in it, which takes its shared lock on the file; while that
// lock is held no writer anywhere can commit (this journal mode makes a
// commit wait for every shared lock to go), so each extra connection that
// gets its own shared lock reads exactly the data of that transaction. An
// extra connection that cannot (a writer waiting to commit holds the
// pending lock, the file at the path is no longer this one, any error)
// leaves its range to the calling connection, in the same transaction. A
// file in write-ahead-log mode gives each connection its own snapshot: the
// extra connections' snapshots are the calling connection's as long as
// nobody commits in between, which holds for the handle that writes (the
// file's one writer, busy reading), so only that handle reads such a file
// split.
namespace {

constexpr std::int64_t kFirstRowid = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastRowid = std::numeric_limits<std::int64_t>::max();
// An extra connection reads its pages from the mapping; its own cache only
// holds pages past the mapped size.
constexpr std::string_view kReaderCache = "PRAGMA cache_size=-8192";

}  // namespace

struct EmbeddedDb::SplitReaders {
  struct Reader {
    sqlite3* db = nullptr;
    // Could not open, or opened another file: never tried again.
    bool unusable = false;
    std::unordered_map<std::string_view, std::unique_ptr<sqlite3_stmt, StmtDeleter>> stmts;
    // The calling connection's VFS below any cipher: the file-kind guard.
    const char* vfs = nullptr;

    explicit Reader(const char* guard_vfs) : vfs(guard_vfs) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() {
      stmts.clear();
      if (db != nullptr) sqlite3_close_v2(db);
    }

    // The prepared statement on this reader, opening it first if needed;
    // null when this reader cannot serve.
    sqlite3_stmt* statement(const std::string& path, std::uint64_t dev, std::uint64_t ino, std::string_view sql) {
      if (!ensure_open(path, dev, ino)) return nullptr;
      if (auto it = stmts.find(sql); it != stmts.end()) return it->second.get();
      auto stmt = prepare(db, sql, SQLITE_PREPARE_PERSISTENT, [](int) { return db_err("split read"); });
      if (!stmt) return nullptr;
      stmts[sql].reset(*stmt);
      return *stmt;
    }

    bool ensure_open(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
      if (unusable) return false;
      if (db == nullptr && !open(path, dev, ino)) unusable = true;
      return !unusable;
    }

   private:
    bool open(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
      if (!open_same_file(path, dev, ino, SQLITE_OPEN_READONLY, vfs, &db)) return false;
      const std::string mmap = "PRAGMA mmap_size=" + std::to_string(kMmapBytes);
      return sqlite3_exec(db, mmap.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
             sqlite3_exec(db, std::string(kReaderCache).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  };

  std::vector<std::unique_ptr<Reader>> readers;
  // The first `warming` readers belong to the warm-up thread until `warmed`
  // passes them (it hands them over in order).
  std::size_t warming = 0;
  std::atomic<std::size_t> warmed{0};
};

namespace {

// MADV_POPULATE_READ, for headers older than the kernel feature (5.14).
// An older kernel refuses the advice and the mapping fills by faults.
#ifdef MADV_POPULATE_READ
constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
constexpr int kPopulateRead = 22;
#endif

struct Mapping {
  char* base = nullptr;
  std::size_t size = 0;
};

// The engine's mapping of a connection's main file, when it holds the whole
// file: the page at offset 0 gives its start, the last page its extent.
std::optional<Mapping> whole_file_mapping(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 3 || file->pMethods->xFetch == nullptr) {
    return std::nullopt;
  }
  const sqlite3_io_methods& io = *file->pMethods;
  sqlite3_int64 size = 0;
  if (io.xFileSize(file, &size) != SQLITE_OK || size < EmbeddedDb::kPageSize || size > kMmapBytes)
    return std::nullopt;
  void* first = nullptr;
  if (io.xFetch(file, 0, EmbeddedDb::kPageSize, &first) != SQLITE_OK || first == nullptr) return std::nullopt;
  io.xUnfetch(file, 0, first);
  const sqlite3_int64 last_at = size - EmbeddedDb::kPageSize;
  void* last = nullptr;
  if (io.xFetch(file, last_at, EmbeddedDb::kPageSize, &last) != SQLITE_OK || last == nullptr) return std::nullopt;
  io.xUnfetch(file, last_at, last);
  if (static_cast<char*>(last) != static_cast<char*>(first) + last_at) return std::nullopt;
  return Mapping{static_cast<char*>(first), static_cast<std::size_t>(size)};
}

// Maps the pages in slices, so that a stop request is honoured soon. Only
// pages the page cache already holds are mapped: the warm-up spares the
// first searches their page faults, and never reads the file from the disk
// itself. The advice only reads: a range the engine has since unmapped or
// remapped fails it (and the warm-up ends), pages past a shortened file fail
// it rather than raise a signal.
bool populate(const Mapping& m, const std::stop_token& stop) {
  constexpr std::size_t kSlice = std::size_t{2} << 20;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  const auto page = static_cast<std::size_t>(page_size);
  std::vector<unsigned char> resident(kSlice / page + 1);
  for (std::size_t at = 0; at < m.size; at += kSlice) {
    if (stop.stop_requested()) return false;
    const std::size_t length = std::min(kSlice, m.size - at);
    const std::size_t pages = (length + page - 1) / page;
    if (::mincore(m.base + at, length, resident.data()) != 0) return false;
    for (std::size_t i = 0; i < pages;) {
      if ((resident[i] & 1U) == 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < pages && (resident[end] & 1U) != 0) ++end;
      const std::size_t from = i * page;
      const std::size_t to = std::min(end * page, length);
      if (::madvise(m.base + at + from, to - from, kPopulateRead) != 0) return false;
      i = end;
    }
  }
  return true;
}

}  // namespace

void EmbeddedDb::warm_in_background(std::size_t readers, const StartThread& start) {
  if (warm_ || sealed_ || file_ino_ == 0) return;
  auto mapped = whole_file_mapping(db_);
  if (!mapped) return;
  std::vector<SplitReaders::Reader*> owned;
  if (split_reads_ && readers > 0) {
    if (!readers_) readers_.reset(new SplitReaders);
    // Only readers no split has used yet can be handed to the thread.
    if (readers_->readers.empty()) {
      for (std::size_t i = 0; i < readers; ++i) readers_->readers.push_back(std::make_unique<SplitReaders::Reader>(plain_vfs_));
      for (auto& r : readers_->readers) owned.push_back(r.get());
      readers_->warming = readers;
    }
  }
  SplitReaders* shared = owned.empty() ? nullptr : readers_.get();
  auto state = std::make_shared<WarmUp>();
  std::optional<std::thread> warming = try_start_thread(start, [m = *mapped, owned = std::move(owned), shared, state,
                 path = std::string(sqlite3_db_filename(db_, "main")), dev = file_dev_, ino = file_ino_,
                 stop = warm_stop_.get_token()] {
    bool go = populate(m, stop);
    for (SplitReaders::Reader* r : owned) {
      if (go && !stop.stop_requested() && r->ensure_open(path, dev, ino) &&
          sqlite3_exec(r->db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
        if (auto theirs = whole_file_mapping(r->db)) go = populate(*theirs, stop);
      }
      shared->warmed.fetch_add(1, std::memory_order_release);
    }
    state->done.store(true, std::memory_order_release);
    // The last touch of anything the handle owns: its destructor may run
    // as soon as the lock is released.
    const std::lock_guard lock(state->mutex);
    state->ended = true;
    state->ended_cv.notify_all();
  });
  if (!warming) {
    // The warm-up only spares first reads their page faults: without its
    // thread the open goes on unwarmed, and the extra connections it would
    // have held are the splits' to open when they first read.
    if (shared != nullptr) shared->warming = 0;
    return;
  }
  warming->detach();
  warm_ = std::move(state);
}

bool EmbeddedDb::warmed() const { return !warm_ || warm_->done.load(std::memory_order_acquire); }

void EmbeddedDb::SplitReadersDeleter::operator()(SplitReaders* readers) const { delete readers; }

Result<std::optional<std::vector<Row>>> EmbeddedDb::query_split(std::string_view sql, const Params& params,
                                                                const SplitRead& split) {
  return split_read<std::vector<Row>>(sql, params, split, run_query,
                                     [](std::vector<std::optional<std::vector<Row>>>& parts) -> Result<std::vector<Row>> {
    std::vector<Row> out = std::move(*parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) {
      out.insert(out.end(), std::make_move_iterator(parts[i]->begin()), std::make_move_iterator(parts[i]->end()));
      parts[i].reset();
    }
    return out;
  });
}

// A long posting list read split is tens of thousands of rows: as plain
// integers it costs no row object, and no allocation, per row. A range's
// integers are filled on a helper thread and freed on the caller once
// joined; past a few pages they are pages of their own (large_blocks.hpp),
// so that no helper's heap keeps the largest range it ever read.
Result<std::optional<IntRun>> EmbeddedDb::query_split_ints(std::string_view sql, const Params& params,
                                                           const SplitRead& split, std::size_t width) {
  KELNO_TRY(sqlite3_stmt * stmt, hot(sql));
  if (!has_width(stmt, width)) return std::optional<IntRun>{};
  return split_read<IntRun>(
      sql, params, split,
      [width](sqlite3_stmt* s, const Params& p, const std::function<KelnoError(int)>& err) {
        return run_ints(s, p, width, err);
      },
      [](std::vector<std::optional<IntRun>>& parts) -> Result<IntRun> {
        std::size_t total = 0;
        for (const auto& part : parts) total += part->size();
        IntRun out;
        out.reserve(total);
        for (auto& part : parts) {
          out.insert(out.end(), part->begin(), part->end());
          part.reset();
        }
        return out;
      });
}

template <class Part, class Run, class Join>
auto EmbeddedDb::split_read(std::string_view sql, const Params& params, const SplitRead& split, const Run& run,
                            const Join& join) -> Result<std::optional<Joined<Part, Join>>> {
  using Out = Joined<Part, Join>;
  if (!split_reads_ || sealed_ || file_ino_ == 0 || !split.pool || split.parts < 2 ||
      sqlite3_txn_state(db_, "main") == SQLITE_TXN_WRITE) {
    return std::optional<Out>{};
  }
  if (!split.probe_sql.empty()) {
    Params probe = params;
    probe.emplace_back(split.min_rows);
    KELNO_TRY(auto counted, query_hot(split.probe_sql, std::move(probe)));
    if (counted.empty() || counted.front().integer(0).value_or(0) < split.min_rows) {
      return std::optional<Out>{};
    }
  }
  // Inside a read transaction the end rowid read below takes the shared
  // lock, as in one of our own.
  if (sqlite3_get_autocommit(db_) == 0) return read_splits<Part>(sql, params, split, run, join);
  KELNO_TRY_VOID(execute_hot("BEGIN", {}));
  auto rows = read_splits<Part>(sql, params, split, run, join);
  if (!rows) {
    (void)execute_hot("ROLLBACK", {});
    return std::unexpected(std::move(rows).error());
  }
  KELNO_TRY_VOID(commit());
  return rows;
}

template <class Part, class Run, class Join>
auto EmbeddedDb::read_splits(std::string_view sql, const Params& params, const SplitRead& split, const Run& run,
                             const Join& join) -> Result<std::optional<Joined<Part, Join>>> {
  using Out = Joined<Part, Join>;
  KELNO_TRY(auto end_rows, query_hot(split.end_sql, {}));
  KELNO_TRY(auto mode, query_hot("PRAGMA journal_mode", {}));
  if (mode.empty() || (read_only_ && mode.front().text(0) == std::optional<std::string_view>{"wal"})) {
    return std::optional<Out>{};
  }
  std::int64_t end = end_rows.empty() ? 0 : end_rows.front().integer(0).value_or(0);
  if (end <= 0) end = 0;
  const std::int64_t per = std::max<std::int64_t>(1, split.min_rows_per_part);
  std::size_t parts =
      std::min<std::size_t>(split.parts, static_cast<std::size_t>(std::max<std::int64_t>(1, end / per)));
  ScanPool* pool = parts > 1 ? split.pool() : nullptr;
  parts = pool == nullptr ? 1 : std::min(parts, pool->threads() + 1);

  // Range i holds the rowids after bound(i) up to bound(i + 1); the first
  // and the last are open-ended, so together they cover every rowid.
  const std::int64_t step = end / static_cast<std::int64_t>(parts);
  const std::int64_t rem = end % static_cast<std::int64_t>(parts);
  auto bound = [&](std::size_t i) {
    const auto n = static_cast<std::int64_t>(i);
    return step * n + std::min(n, rem);
  };
  auto range_params = [&](std::size_t i) {
    Params p = params;
    p.emplace_back(i == 0 ? kFirstRowid : bound(i) + 1);
    p.emplace_back(i + 1 == parts ? kLastRowid : bound(i + 1));
    return p;
  };
  auto err = [this](int rc) { return engine_error(rc); };
  KELNO_TRY(sqlite3_stmt * main_stmt, hot(sql));

  std::vector<std::optional<Part>> got(parts);
  std::optional<KelnoError> main_error;
  if (parts > 1) {
    if (!readers_) readers_.reset(new SplitReaders);
    while (readers_->readers.size() < parts - 1) readers_->readers.push_back(std::make_unique<SplitReaders::Reader>(plain_vfs_));
    const std::string path = sqlite3_db_filename(db_, "main");
    pool->run(parts, [&](std::size_t i) {
      if (i == 0) {
        auto r = run(main_stmt, range_params(0), err);
        if (r) got[0] = std::move(*r);
        else main_error = std::move(r).error();
        return;
      }
      // A reader the warm-up still holds leaves its range to the calling
      // connection (below).
      if (i - 1 < readers_->warming && i - 1 >= readers_->warmed.load(std::memory_order_acquire)) return;
      SplitReaders::Reader& reader = *readers_->readers[i - 1];
      sqlite3_stmt* stmt = reader.statement(path, file_dev_, file_ino_, sql);
      if (stmt == nullptr) return;
      auto r = run(stmt, range_params(i), [](int) { return db_err("split read"); });
      if (r) got[i] = std::move(*r);
    });
    if (main_error) return std::unexpected(std::move(*main_error));
  }
  for (std::size_t i = 0; i < parts; ++i) {
    if (got[i]) continue;
    KELNO_TRY(auto rows, run(main_stmt, range_params(i), err));
    got[i] = std::move(rows);
  }
  KELNO_TRY(Out joined, join(got));
  return std::optional<Out>{std::move(joined)};
}

}  // namespace kelno::store
