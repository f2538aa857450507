#pragma once
// The store schema: eighteen tables and fifteen indexes, run in this order
// on every read-write open (every statement is idempotent).
#include <array>
#include <string_view>

namespace kelno::store {

inline constexpr std::array<std::string_view, 33> kStoreDdl = {
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT)",
    "CREATE TABLE IF NOT EXISTS terms(id INTEGER PRIMARY KEY, term TEXT UNIQUE)",
    "CREATE TABLE IF NOT EXISTS grains( seq INTEGER PRIMARY KEY, hash BLOB, ns INTEGER, gtype INTEGER, "
    "created_at INTEGER, s INTEGER, p INTEGER, o INTEGER, vf INTEGER, vt INTEGER, svf INTEGER, svt "
    "INTEGER, superseded_by BLOB, supersedes BLOB, text TEXT, blob BLOB NOT NULL)",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_grains_hash ON grains(hash)",
    "CREATE INDEX IF NOT EXISTS idx_grains_ns_s ON grains(ns, s, p)",
    "CREATE TABLE IF NOT EXISTS embeddings(seq INTEGER PRIMARY KEY, vec BLOB)",
    "CREATE TABLE IF NOT EXISTS fts_vocab(id INTEGER PRIMARY KEY, term TEXT UNIQUE)",
    "CREATE TABLE IF NOT EXISTS fts_post(term INTEGER, seq INTEGER, ns INTEGER, tf INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_fts_post ON fts_post(term, ns, seq, tf)",
    "CREATE INDEX IF NOT EXISTS idx_fts_post_seq ON fts_post(seq)",
    "CREATE TABLE IF NOT EXISTS fts_doc(seq INTEGER PRIMARY KEY, len INTEGER)",
    "CREATE TABLE IF NOT EXISTS triples(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, cur INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_spo ON triples(ns,s,p,o,seq)",
    "CREATE INDEX IF NOT EXISTS idx_pos ON triples(ns,p,o,s,seq)",
    "CREATE INDEX IF NOT EXISTS idx_triples_seq ON triples(seq)",
    "CREATE TABLE IF NOT EXISTS osp(ns INTEGER, o INTEGER, s INTEGER, p INTEGER, seq INTEGER, cur INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_osp ON osp(ns,o,s)",
    "CREATE INDEX IF NOT EXISTS idx_osp_seq ON osp(seq)",
    "CREATE TABLE IF NOT EXISTS entity_latest(ns INTEGER, s INTEGER, p INTEGER, o INTEGER, seq INTEGER, "
    "hash BLOB, PRIMARY KEY(ns,s,p)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS heads(ns INTEGER, s INTEGER, p INTEGER, seq INTEGER, hash BLOB, "
    "created_at INTEGER, PRIMARY KEY(ns,s,p,seq))",
    "CREATE TABLE IF NOT EXISTS oplog(op_seq INTEGER PRIMARY KEY, hlc INTEGER, op INTEGER, hash BLOB, ns INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_oplog_ns ON oplog(ns, op_seq)",
    "CREATE TABLE IF NOT EXISTS thread_idx(ns INTEGER, session INTEGER, seq INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_thread ON thread_idx(ns, session, seq)",
    "CREATE TABLE IF NOT EXISTS prov_idx(ns INTEGER, parent BLOB, seq INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_prov ON prov_idx(ns, parent, seq)",
    "CREATE TABLE IF NOT EXISTS run_idx(ns INTEGER, run INTEGER, seq INTEGER)",
    "CREATE INDEX IF NOT EXISTS idx_run ON run_idx(ns, run, seq)",
    "CREATE TABLE IF NOT EXISTS corpus_idx(seq INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS ns_reg(ns INTEGER PRIMARY KEY, n INTEGER NOT NULL)",
    // The writer's clock starts past the largest stamp stored, imported ones
    // included (those need not follow the op order): an index finds it
    // without reading the whole log. Built once on an older file's first
    // read-write open.
    "CREATE INDEX IF NOT EXISTS idx_oplog_hlc ON oplog(hlc)",
    // The runs' manifest links, so that listing runs reads the links it
    // lists rather than the namespace around them (run_link_index.hpp). Filled
    // on an older file's first read-write open.
    "CREATE TABLE IF NOT EXISTS run_link_idx(seq INTEGER PRIMARY KEY, created_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_run_link_idx_at ON run_link_idx(created_at, seq)",
};

// The oplog of older files lacks `ns`; it is added (and backfilled) after the
// table statement and before its index.
inline constexpr std::size_t kOplogUpgradeAfter = 21;

// The postings index of older files holds (term, ns) alone, so reading a
// term's list took one table lookup per posting; it is built anew with each
// posting's seq and tf before its statement.
inline constexpr std::size_t kPostingIndexAt = 8;
static_assert(kStoreDdl[kPostingIndexAt].find(" idx_fts_post ON fts_post(term, ns, seq, tf)") != std::string_view::npos);
inline constexpr std::string_view kPostingIndexColumns = "SELECT COUNT(*) FROM pragma_index_info('idx_fts_post')";

// The latest-entity table is keyed by (ns, s, p) alone, without a rowid: a
// head read finds the row, its seq included, in the key's own walk. Older
// files hold it as a rowid table beside an index of the key, one walk more
// per read; it is rebuilt before its statement (latest_table.hpp). The
// rowid form is told by that index, the engine's own for a key of a rowid
// table, which a table without rowids never has.
inline constexpr std::size_t kLatestTableAt = 18;
static_assert(kStoreDdl[kLatestTableAt].starts_with("CREATE TABLE IF NOT EXISTS entity_latest("));
static_assert(kStoreDdl[kLatestTableAt].ends_with(" WITHOUT ROWID"));
inline constexpr std::string_view kLatestTableHasRowid =
    "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'sqlite_autoindex_entity_latest_1'";

// The seventeen table names, for checking a file that may not be written
// (run_link_idx is not among them: a file written before it is a memory all the
// same, and lists its runs without it).
inline constexpr std::array<std::string_view, 17> kStoreTables = {
    "meta",   "terms",         "grains", "embeddings", "fts_vocab",  "fts_post", "fts_doc",
    "triples", "osp",          "entity_latest", "heads", "oplog",    "thread_idx", "prov_idx",
    "run_idx", "corpus_idx",   "ns_reg",
};

}  // namespace kelno::store
