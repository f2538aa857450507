#pragma once
// The store handle: the one object through which every other subsystem reads
// and writes a memory. It owns the backend, the in-memory allocators of a
// file memory, the term-dictionary cache, the BM25 statistics, the installed
// backends, the anonymization gate and the telemetry buffer.
//
// One memory, one writer: within a process at most one handle is open on a
// memory file (the registry below), and across processes at most one
// writing handle (writer_lock.hpp); the handle is shared across threads by
// its owner, which serialises calls (the handle has no lock of its own).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/hash.hpp"
#include "core/result.hpp"
#include "store/anon_gate.hpp"
#include "store/db.hpp"
#include "store/ns_scope.hpp"
#include "store/secret_key.hpp"
#include "store/start_thread.hpp"
#include "store/telemetry.hpp"
#include "store/named_ids.hpp"
#include "store/term_id_cache.hpp"
#include "store/writer_lock.hpp"

namespace kelno::store {

// Backends installed later by the host; declared by the read path.
class EmbedBackend;
class RerankBackend;
class QueryExpander;
class PostingCache;
class VectorCache;
// Attestation key and policy; declared by store governance.
class Signer;
class TrustedAuthors;

// The running module version: what the write path stamps into
// `min_reader_version` and what the open compares it with.
inline constexpr std::string_view kModuleVersion = "1.12.1";

struct KelnoOptions {
  std::set<std::string> entity_relations = default_entity_relations();
  TelemetryMode telemetry = TelemetryMode::Off;
  // Page-cipher key of a sealed file: always the passphrase-derived key.
  std::optional<SecretKey> encryption_key;
  std::optional<SecretKey> anon_key;
  bool index_text = true;
  bool read_only = false;
  // How the handle starts its helper threads (the open's warm-up, the scan
  // pool, the log folder); a test makes it fail as a thread limit does.
  StartThread start_thread = store::start_thread;

  static std::set<std::string> default_entity_relations();
};

// Holds one absolute path in the process-wide single-writer registry while
// it lives, and for a writing handle the file's writer lock. Move-only.
class OpenFileGuard {
 public:
  // STO-E002 when the path is already registered.
  static Result<OpenFileGuard> acquire(std::string absolute_path);
  OpenFileGuard(OpenFileGuard&& other) noexcept;
  OpenFileGuard& operator=(OpenFileGuard&& other) noexcept;
  OpenFileGuard(const OpenFileGuard&) = delete;
  OpenFileGuard& operator=(const OpenFileGuard&) = delete;
  ~OpenFileGuard();

  const std::string& path() const { return path_; }
  // Keeps the writer lock until the guard is released.
  void keep(WriterLock lock);

 private:
  explicit OpenFileGuard(std::string path);
  void release();
  std::string path_;
  bool held_;
  std::optional<WriterLock> writer_;
};

struct DeclaredEmbedding {
  std::string model;
  std::uint64_t dim = 0;
  friend bool operator==(const DeclaredEmbedding&, const DeclaredEmbedding&) = default;
};

// The in-memory allocators and collection statistics. On a backend that
// seeds state at open (a memory file) the open fills them from the stored
// maxima; the write path advances them only after a successful commit.
struct StoreCounters {
  std::int64_t next_term_id = 1;
  std::int64_t next_seq = 1;
  std::int64_t next_op_seq = 1;
  std::int64_t last_hlc = 0;
  std::int64_t doc_count = 0;
  std::int64_t total_doc_len = 0;
  // False until the two above are read from a memory file (see
  // doc_stats.hpp); until then what writes add to them is read with them.
  bool docs_counted = true;
};

// Kelno.stats: six row counts.
struct StoreCounts {
  std::int64_t grains = 0;
  std::int64_t current = 0;
  std::int64_t triples = 0;
  std::int64_t terms = 0;
  std::int64_t ops = 0;
  std::int64_t events_indexed = 0;
};

class Kelno;
// The write path's index rebuilds, which the open runs as one-time heals.
// Installed once per process by the layer that links the write path; a heal
// that is needed while none is installed fails the open.
struct IndexRebuilders {
  std::function<Result<std::int64_t>(Kelno&)> rebuild_text_index;
  std::function<Result<std::uint64_t>(Kelno&)> rebuild_link_indexes;
  // Indexes what a load cut short left without postings, from the row the
  // memory's marker names, and clears the marker; the rows indexed (none
  // when there is no marker).
  std::function<Result<std::int64_t>(Kelno&)> finish_interrupted_text_index;
};
void install_index_rebuilders(IndexRebuilders rebuilders);

// The text-search vocabulary's ids by token. A flat table: a batch looks
// every token of every text up here, and once the vocabulary has outgrown
// the processor's caches a node-based map misses on the bucket, the link
// and the node of each.
using TermCache = TermIds;

// The insert of one term-dictionary row (id, term).
inline constexpr std::string_view kInsertTermSql = "INSERT INTO terms(id, term) VALUES (?1, ?2)";

// Dictionary and vocabulary rows whose ids are handed out but which are not
// written yet. While `deferring` is set (a write batch is being prepared),
// new entries are queued here instead of being inserted one statement each,
// and the batch writes them inside its own transaction.
// What the write path knows of a memory file's text-index vocabulary
// beyond the entries in its cache.
struct VocabState {
  // The next id: one past the largest stored. None until first needed.
  std::optional<std::int64_t> next;
  // The cache holds every stored entry, so a miss is a new token. Until
  // then a miss is looked up in the file: a handle that writes a little
  // need not read a large vocabulary whole.
  bool complete = false;
  // Misses still looked up one by one before the whole vocabulary is read.
  std::int64_t lookups_left = 0;
};

struct PendingDictionary {
  bool deferring = false;
  // (term id, term)
  std::vector<std::pair<std::int64_t, std::string>> terms;
  // (vocabulary id, token)
  std::vector<std::pair<std::int64_t, std::string>> vocab;
};

// The meta row an erasure that renames or deletes dictionary or vocabulary
// ids moves, in its own transaction: readers in other processes compare it
// before trusting ids they cached.
inline constexpr std::string_view kIdsRetiredKey = "ids_retired";

class Kelno {
 public:
  Kelno(const Kelno&) = delete;
  Kelno& operator=(const Kelno&) = delete;
  // Flushes the telemetry buffer (ignoring a flush error), then releases the
  // backend, caches, keys (wiped) and the registry entry.
  ~Kelno();

  // ---- backend ----
  Db& db() { return *db_; }
  // Replaces the backend by a wrapper around it (a fault-injecting Db in
  // tests); the wrapper must own the backend it is given.
  void wrap_db(const std::function<std::unique_ptr<Db>(std::unique_ptr<Db>)>& wrap);

  // ---- flags and declarations ----
  bool read_only() const { return read_only_; }
  bool index_text() const { return index_text_; }
  const std::set<std::string>& entity_relations() const { return entity_relations_; }
  bool& text_index_deferred() { return text_index_deferred_; }
  // The first seq of an import whose closing index failed, leaving the
  // deferral pending: rows from it on may lack postings until the next
  // import's index or a rebuild covers them.
  std::optional<std::int64_t>& text_unindexed_from() { return text_unindexed_from_; }
  bool& reader_version_unstamped() { return reader_version_unstamped_; }
  // Whether writes keep the run_link_idx rows of the manifest links they store:
  // the table is there (an older file opened read-only, or a server schema
  // this role could not extend, lacks it).
  bool& keeps_run_links() { return keeps_run_links_; }
  bool keeps_run_links() const { return keeps_run_links_; }
  bool& attesting() { return attesting_; }
  bool attesting() const { return attesting_; }
  std::optional<DeclaredEmbedding>& declared_embedding() { return declared_embedding_; }
  const std::vector<std::string>& open_warnings() const { return open_warnings_; }
  // Warnings raised after the open (embedder installation, definitions in
  // the file that could not be loaded) join the same list.
  void add_open_warning(std::string text) { open_warnings_.push_back(std::move(text)); }
  const std::optional<std::string>& blobs_dir() const { return blobs_dir_; }
  const std::optional<SecretKey>& blob_key() const { return blob_key_; }
  std::optional<std::string>& run_id() { return run_id_; }
  // The absolute path of a memory file (none for other memories).
  std::optional<std::string> path() const;

  // STO-E004 "cannot {action} — this memory handle was opened with
  // read_only: true" on a read-only handle.
  Result<void> check_writable(std::string_view action) const;

  // ---- allocators and caches ----
  StoreCounters& counters() { return counters_; }
  // The bounded cache in front of the term dictionary (term_id_cache.hpp).
  TermIdCache& term_ids() { return term_ids_; }
  // Caches a (term, id) pair the dictionary holds or this handle just
  // interned. Nothing is dropped to make room while a batch defers its
  // dictionary rows or holds terms it has not stored yet: those exist
  // nowhere else, and a batch prepared beside its own writes must find
  // every term it looked up ahead without reading the file.
  void cache_term(std::string term, std::int64_t id) {
    term_ids_.emplace(std::move(term), id, !pending_dictionary_.deferring && pending_dictionary_.terms.empty());
  }
  // On a read-only handle of a file, after a read that began when this
  // connection had run `statements_before` statements: true when the file's
  // writer has since renamed or deleted ids (an erasure), in which case the
  // cached dictionary and vocabulary ids are dropped and the read must run
  // again (a name erased and written again has a new id, which the copy
  // would hide). Asked once per call (fresh_read.hpp).
  Result<bool> forget_ids_an_erasure_retired(std::uint64_t statements_before);
  // True on a read-only handle of a file (`forget_ids_an_erasure_retired`).
  bool checks_retirements_after_reads() const;
  // On a read-only handle of a memory that other processes write and erase
  // (a PostgreSQL schema): the ids a call reads with are collected while it
  // runs (`named_ids`), and when it named any, whether an erasure retired
  // ids since the handle's caches were filled. The caches are then dropped,
  // and the call must run again: a name erased and written again meanwhile
  // has a new id, which a cached one hides. Run again on emptied caches, it
  // looks every name up as a freshly opened handle would (fresh_read.hpp).
  bool rereads_after_retirements();
  Result<bool> read_met_retirement();
  TermCache& fts_vocab_ids() { return fts_vocab_ids_; }
  // The ids the write being attempted was handed (named_ids.hpp): every
  // look-up through term_id, term_lookup and the vocabulary adds to it.
  NamedIds& named_ids() { return named_ids_; }
  // The next BM25 vocabulary id and whether the cache is whole.
  VocabState& vocab_state() { return vocab_state_; }
  PendingDictionary& pending_dictionary() { return pending_dictionary_; }
  // Posting lists kept by text search (see posting_cache.hpp). A write that
  // changes postings without advancing the counters above must drop it.
  std::shared_ptr<PostingCache>& posting_cache() { return posting_cache_; }
  // The stored vectors held in memory (see vector/vector_cache.hpp). A
  // write that changes vectors without advancing the counters must drop it.
  std::shared_ptr<VectorCache>& vector_cache() { return vector_cache_; }
  const StartThread& start_thread() const { return start_thread_; }

  // ---- installed backends ----
  std::shared_ptr<EmbedBackend>& embedder() { return embedder_; }
  std::shared_ptr<RerankBackend>& reranker() { return reranker_; }
  std::shared_ptr<QueryExpander>& expander() { return expander_; }
  std::shared_ptr<Signer>& signer() { return signer_; }
  std::shared_ptr<TrustedAuthors>& trusted_authors() { return trusted_authors_; }
  AnonGate& anon() { return anon_; }
  // Null when the handle has no telemetry sidecar.
  Telemetry* telemetry() { return telemetry_.get(); }

  // ---- meta rows (one statement each, never a transaction of their own) ----
  Result<std::optional<std::string>> meta_get(std::string_view key);
  Result<void> meta_put(std::string_view key, std::string_view value);
  // Expected none: create when absent. Expected a value: replace exactly that
  // value. True exactly when a row changed.
  Result<bool> meta_cas(std::string_view key, const std::optional<std::string>& expected,
                        std::string_view value);
  Result<void> meta_delete(std::string_view key);
  // Deletes the row only while it holds exactly `expected`; true when it did.
  Result<bool> meta_delete_if(std::string_view key, std::string_view expected);
  // (key without the prefix, value) of every row whose key begins with the
  // prefix, byte for byte; backend order.
  Result<std::vector<std::pair<std::string, std::string>>> meta_scan(std::string_view prefix);

  // ---- term dictionary and namespace registry ----
  Result<std::int64_t> term_id(std::string_view term);
  // What term_id answers for a term the cache lacks, on a backend that
  // leaves ids to the handle, given the id the file holds for it (none: not
  // stored), which the caller looked up just now (term_lookups.hpp looks
  // many up in one statement).
  Result<std::int64_t> term_id_after_lookup(std::string_view term, std::optional<std::int64_t> stored);
  // Asks the backend for the ids of the terms not yet cached, in the order
  // given (repeats skipped), as term_id called on each in turn would, but
  // in a few statements; a backend that leaves ids to the handle is not
  // asked, and term_id then assigns them as usual.
  Result<void> intern_terms(std::span<const std::string_view> terms);
  // The same, with the ids of new text tokens (not cached by the caller)
  // asked for alongside; none when the backend leaves those ids to the
  // handle.
  Result<std::optional<std::vector<std::int64_t>>> intern_terms_and_tokens(std::span<const std::string_view> terms,
                                                                           std::span<const std::string> tokens);
  Result<std::optional<std::int64_t>> term_lookup(std::string_view term);
  Result<std::optional<std::string>> term_str(std::int64_t id);
  Result<TermList> terms_with_prefix(std::string_view prefix);
  Result<std::optional<std::string>> grain_namespace(const core::Hash& hash);
  Result<std::vector<std::int64_t>> ns_param_ids(std::string_view ns_or_pattern);
  Result<std::vector<std::string>> namespaces_in_scope(const NsScope& scope);
  Result<void> rebuild_ns_registry();

  // ---- index rebuilds (the write path's, through the installed rebuilders) ----
  Result<std::int64_t> rebuild_text_index();
  Result<std::int64_t> finish_interrupted_text_index();
  Result<std::uint64_t> rebuild_link_indexes();

  // ---- statistics ----
  Result<StoreCounts> stats();
  Result<std::pair<std::int64_t, std::int64_t>> telemetry_budget_stats();

  // ---- keys ----
  // The passphrase key of the memory at `path`, reading "<path>.kdf" or
  // creating it for a new memory. Refuses a missing sidecar beside an
  // existing, non-empty memory file ("key file missing").
  static Result<SecretKey> derive_key_for(std::string_view path, std::string_view passphrase);

 private:
  // The open assembles the handle field by field.
  friend Result<std::unique_ptr<Kelno>> finish_open(std::unique_ptr<Db> db, std::optional<KelnoOptions> options,
                                                    std::optional<std::string> blobs_dir,
                                                    std::unique_ptr<Telemetry> telemetry,
                                                    std::vector<std::string> warnings,
                                                    std::optional<OpenFileGuard> guard);
  Kelno() = default;

  // Released in this order by the destructor.
  std::unique_ptr<Db> db_;
  TermIdCache term_ids_;
  std::set<std::string> entity_relations_;
  TermCache fts_vocab_ids_;
  NamedIds named_ids_;
  VocabState vocab_state_;
  PendingDictionary pending_dictionary_;
  std::shared_ptr<PostingCache> posting_cache_;
  std::shared_ptr<VectorCache> vector_cache_;
  StartThread start_thread_ = store::start_thread;
  std::shared_ptr<EmbedBackend> embedder_;
  std::shared_ptr<RerankBackend> reranker_;
  std::shared_ptr<QueryExpander> expander_;
  std::optional<DeclaredEmbedding> declared_embedding_;
  std::vector<std::string> open_warnings_;
  std::optional<std::string> blobs_dir_;
  std::optional<SecretKey> blob_key_;
  std::unique_ptr<Telemetry> telemetry_;
  AnonGate anon_;
  std::optional<std::string> run_id_;
  std::optional<OpenFileGuard> guard_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<TrustedAuthors> trusted_authors_;
  StoreCounters counters_;
  bool index_text_ = true;
  bool read_only_ = false;
  bool text_index_deferred_ = false;
  std::optional<std::int64_t> text_unindexed_from_;
  bool reader_version_unstamped_ = true;
  bool keeps_run_links_ = false;
  bool attesting_ = false;
  // What a read-only handle last saw of the file: its commit count as the
  // connection saw it (Db::version_seen), and the erasures' mark of retired
  // ids (see `forget_ids_an_erasure_retired`).
  std::optional<std::int64_t> dictionary_checked_at_;
  std::string ids_retired_seen_;
};

// The read-only refusal text, for write operations outside the handle.
KelnoError read_only_error(std::string_view action);

// Escapes LIKE metacharacters (backslash first, then % and _) for a pattern
// used with ESCAPE '\'.
std::string like_escape(std::string_view text);
// "3,1,20": integers the store produced, for literal IN lists.
std::string seq_csv(std::span<const std::int64_t> values);
// Namespace-registry upkeep inside the caller's transaction.
Result<void> bump_ns_registry(Db& db, std::int64_t ns, std::int64_t n);
Result<void> drop_ns_registry(Db& db, std::int64_t ns, std::int64_t n);

// True when version a is lower than version b (pieces split at '.', '-',
// '+'; a non-numeric piece counts as 0).
bool version_lt(std::string_view a, std::string_view b);

}  // namespace kelno::store
