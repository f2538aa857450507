// Opening a memory file, and the finishing step every open shares.
//
// States of an open: registered (the guard holds the absolute path) ->
// backend open -> schema present -> sidecars -> finish_open -> handle. Any
// failure drops what was built so far; the guard's drop releases the path.
#include "store/open.hpp"

#include <openssl/rand.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/file/regular_file.hpp"
#include "core/json/debug_quote.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "store/blob/blob_file.hpp"
#include "core/text/decimal.hpp"
#include "core/usable_cores.hpp"
#include "store/clock.hpp"
#include "store/ddl.hpp"
#include "store/embedded_db.hpp"
#include "store/engine_held_files.hpp"
#include "store/fault_resync.hpp"
#include "store/governance/anon_policies.hpp"
#include "store/kdf.hpp"
#include "store/latest_table.hpp"
#include "store/log_frames.hpp"
#include "store/page_vfs.hpp"
#include "store/recall/posting_cache.hpp"
#include "store/shared_schema_db.hpp"
#include "store/vector/vector_cache.hpp"
#include "store/write/deadlock_retry.hpp"
#include "store/write/erasure_cleanup.hpp"
#include "store/write/rebuild_run_links.hpp"
#include "store/write/run_link_stamp.hpp"
#include "store/writer_lock.hpp"

namespace kelno::store {

namespace {

constexpr std::string_view kEncryptionOn =
    "encryption-at-rest ON (AES-256-GCM): the memory database and the .blobs CAS sidecar are both encrypted "
    "(blobs under an HKDF-derived key). Attachments written by a build before blob encryption landed stay "
    "plaintext (they still read back)";

std::string missing_file_message(std::string_view path) {
  return "memory file " + core::quote_debug(path) +
         " does not exist \xE2\x80\x94 a read-only open never creates one. Open it read-write once (without "
         "read_only=True) to create the memory, then retry read-only";
}

// Absolute without touching the file: no link resolution, ".." kept, "."
// dropped.
std::string absolute_store_path(std::string_view path) {
  if (path.empty()) return std::string(path);
  std::string joined;
  if (path.front() != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::string(path);
    joined = cwd.string() + "/" + std::string(path);
  } else {
    joined = std::string(path);
  }
  std::string out;
  std::size_t i = 0;
  while (i < joined.size()) {
    while (i < joined.size() && joined[i] == '/') ++i;
    const std::size_t start = i;
    while (i < joined.size() && joined[i] != '/') ++i;
    const std::string_view part(joined.data() + start, i - start);
    if (part.empty() || part == ".") continue;
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

std::string on_off(bool v) { return v ? "on" : "off"; }
std::string true_false(bool v) { return v ? "true" : "false"; }

std::string relations_json(const std::set<std::string>& relations) {
  // std::set orders by byte (char comparison of std::string is unsigned via
  // char_traits), which is the stored order.
  std::string out = "[";
  bool first = true;
  for (const std::string& r : relations) {
    if (!first) out.push_back(',');
    first = false;
    core::append_json_string(out, r);
  }
  out.push_back(']');
  return out;
}

std::optional<std::set<std::string>> parse_relations(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return std::nullopt;
    out.insert(item.get<std::string>());
  }
  return out;
}

Result<std::int64_t> scalar(Db& db, std::string_view sql) {
  KELNO_TRY(auto rows, db.query(sql, {}));
  if (rows.empty()) return 0;
  return rows.front().integer(0).value_or(0);
}

// A read-only open creates nothing: the file must already hold the schema.
Result<void> check_schema(Db& db, std::string_view path) {
  KELNO_TRY(auto rows, db.query("SELECT name FROM sqlite_master WHERE type = 'table'", {}));
  std::set<std::string, std::less<>> names;
  for (const Row& r : rows)
    if (auto n = r.text(0)) names.emplace(*n);
  for (std::string_view table : kStoreTables) {
    if (!names.contains(table)) {
      return std::unexpected(KelnoError::memory_missing(
          "memory file " + core::quote_debug(path) + " is incomplete (it has no `" + std::string(table) +
          "` table) \xE2\x80\x94 a read-only open never creates one. Open it read-write once to create the "
          "memory, then retry read-only"));
    }
  }
  return {};
}

Result<void> run_ddl(Db& db) {
  for (std::size_t i = 0; i < kStoreDdl.size(); ++i) {
    if (i == kOplogUpgradeAfter) {
      // Older files: on current ones the first fails (duplicate column) and
      // the second changes nothing.
      (void)db.execute("ALTER TABLE oplog ADD COLUMN ns INTEGER", {});
      (void)db.execute(
          "UPDATE oplog SET ns = (SELECT g.ns FROM grains g WHERE g.hash = oplog.hash) WHERE ns IS NULL", {});
    }
    if (i == kPostingIndexAt) {
      KELNO_TRY(auto columns, db.query(kPostingIndexColumns, {}));
      const auto count = columns.empty() ? std::nullopt : columns.front().integer(0);
      if (count && *count != 0 && *count != 4) KELNO_TRY_VOID(db.execute("DROP INDEX idx_fts_post", {}));
    }
    if (i == kLatestTableAt) KELNO_TRY_VOID(rebuild_latest_table_without_rowid(db));
    KELNO_TRY_VOID(db.execute(kStoreDdl[i], {}));
  }
  return {};
}

// A memory file is a plain file: a FIFO or a device at the path is refused
// before anything opens it for writing (that open could block on it).
Result<void> check_regular_file(const std::string& path) {
  // Non-blocking: a FIFO at the path must be refused, not waited on.
  const int fd = open_beside_engine(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};  // missing: a new memory, or the engine's own error
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  close_beside_engine(fd);
  if (!stat_ok || S_ISREG(st.st_mode)) return {};
  return std::unexpected(db_err("memory file " + core::quote_debug(path) + " is not a regular file (" +
                                core::file_kind(st.st_mode) +
                                ") \xE2\x80\x94 a memory is a plain file; it was left as it is. Give the path "
                                "of a memory file, or of a file to create"));
}

// A file that exists and is not empty must already be a memory: the engine
// takes a short or headerless file for a new database and would write a
// fresh schema over it. A sealed file's header is ciphertext; there only the
// length can be judged here, and the page cipher authenticates the rest.
//
// The judgement is only sound while no other process is writing the file:
// one that is creating a memory has written part of its first page. A
// writing open therefore judges under its own writer lock; a read-only open
// takes no lock, and a file it would refuse while a writer holds the lock is
// one being created, which is busy, not damaged.
Result<void> check_memory_header(const std::string& path, bool sealed, bool under_writer_lock) {
  static constexpr std::string_view kHeader{"SQLite format 3\0", 16};
  // The smallest page the engine writes; the header lives on the first one.
  static constexpr std::int64_t kSmallestPage = 512;
  const int fd = open_beside_engine(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat st {};
  char head[16] = {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const ssize_t got = regular && st.st_size > 0 ? ::pread(fd, head, sizeof head, 0) : 0;
  close_beside_engine(fd);
  if (!regular || st.st_size == 0) return {};
  const std::int64_t size = st.st_size;
  std::string why;
  if (sealed && size < pagevfs::kPageSize) {
    why = "it is " + std::to_string(size) + " bytes long, shorter than one encrypted page";
  } else if (!sealed && (size < kSmallestPage || got != static_cast<ssize_t>(sizeof head) ||
                         std::string_view(head, sizeof head) != kHeader)) {
    why = "it is " + std::to_string(size) + " bytes long and does not start with the database header";
  }
  if (why.empty()) return {};
  if (!under_writer_lock && WriterLock::held_elsewhere(path)) {
    return std::unexpected(KelnoError::store_busy(
        path + " is being written by another process, which has not finished creating it: open it again once "
               "that process has stored its first write"));
  }
  return std::unexpected(db_err("memory file " + core::quote_debug(path) + " is not a memory: " + why +
                                ". It was left as it is \xE2\x80\x94 restore it from a copy, or move it "
                                "away to start a new memory at this path"));
}

// What a handle reads from the file on a backend that leaves its counters
// and dictionary to the handle: at the open, and again after a fault left
// the handle's copies behind the file. Each read is a look at one end of
// an index: nothing here grows with the memory (the dictionary is looked up
// as it is used, the text statistics counted when first needed).
struct SeededState {
  StoreCounters counters;
  // The erasures' mark of retired ids, read first: an erasure committed
  // while the rest is read moves the mark past this.
  std::string ids_retired;
};

Result<SeededState> read_seeded_state(Db& db, bool read_only) {
  SeededState state;
  KELNO_TRY(auto mark, db.query_hot("SELECT v FROM meta WHERE k = ?1", {pt(kIdsRetiredKey)}));
  if (!mark.empty())
    if (auto v = mark.front().text(0)) state.ids_retired = std::string(*v);
  StoreCounters& counters = state.counters;
  // Only the allocator is seeded, past every stored id (whatever the row's
  // text).
  KELNO_TRY(auto max_id, scalar(db, "SELECT COALESCE(MAX(id),0) FROM terms"));
  counters.next_term_id = max_id + 1;
  KELNO_TRY(auto max_seq, scalar(db, "SELECT COALESCE(MAX(seq),0) FROM grains"));
  counters.next_seq = max_seq + 1;
  KELNO_TRY(auto max_op, scalar(db, "SELECT COALESCE(MAX(op_seq),0) FROM oplog"));
  counters.next_op_seq = max_op + 1;
  // A read-only handle hands out no clock values; an older file it reads
  // may lack the index that finds the largest.
  if (!read_only) {
    KELNO_TRY(counters.last_hlc, scalar(db, "SELECT COALESCE(MAX(hlc),0) FROM oplog"));
  }
  counters.docs_counted = false;
  return state;
}

// Blobs are the memory's own data: the directory is the owner's alone.
Result<void> make_blobs_dir(const std::string& dir) { return make_private_dir(dir); }

Result<SecretKey> random_key() {
  SecretKey key;
  for (std::size_t done = 0; done < SecretKey::kSize; done += 256) {
    const std::size_t n = std::min<std::size_t>(256, SecretKey::kSize - done);
    if (RAND_bytes(key.mutable_bytes().data() + done, static_cast<int>(n)) != 1)
      return std::unexpected(KelnoError::crypto("anon session key: the operating system's random source failed"));
  }
  return key;
}

// ---- the steps of finish_open, in the order they run ----

// 1. Keys: the blob key from the page key; the anonymizer's keys from the
// anon key, else the page key, else a session key of its own.
struct OpenKeys {
  std::optional<SecretKey> blob_key;
  AnonGate gate;
};
Result<OpenKeys> derive_open_keys(const std::optional<KelnoOptions>& options) {
  OpenKeys keys;
  if (options && options->encryption_key) {
    KELNO_TRY(auto k, hkdf_sha256(*options->encryption_key, "kelno.blobs.v1"));
    keys.blob_key = k;
  }
  std::optional<SecretKey> root;
  if (options && options->anon_key) root = options->anon_key;
  else if (options && options->encryption_key) root = options->encryption_key;
  if (root) {
    KELNO_TRY(auto m, hkdf_sha256(*root, "kelno.anon.memory.v1"));
    KELNO_TRY(auto v, hkdf_sha256(*root, "kelno.vault.v1"));
    KELNO_TRY(auto s, hkdf_sha256(*root, "kelno.anon.session.v1"));
    keys.gate.memory_key = m;
    keys.gate.vault_key = v;
    keys.gate.session_key = s;
    root->wipe();
  } else {
    KELNO_TRY(keys.gate.session_key, random_key());
  }
  return keys;
}

// 2-3. What the file declares about itself in its meta rows.
struct Declarations {
  std::map<std::string, std::string, std::less<>> meta;
  std::optional<bool> text_index;
  std::optional<std::set<std::string>> relations;
  std::optional<DeclaredEmbedding> embedding;

  const std::string* find(std::string_view key) const {
    auto it = meta.find(key);
    return it == meta.end() ? nullptr : &it->second;
  }
};
Result<Declarations> read_declarations(Db& db) {
  KELNO_TRY(auto meta_rows, db.query("SELECT k, v FROM meta", {}));
  Declarations d;
  for (const Row& r : meta_rows) {
    auto k = r.text(0);
    auto v = r.text(1);
    if (k && v) d.meta.emplace(std::string(*k), std::string(*v));
  }
  if (const auto* v = d.find("text_index")) d.text_index = *v == "1";
  if (const auto* v = d.find("entity_relations")) d.relations = parse_relations(*v);
  if (const auto* m = d.find("embedding_model"); m != nullptr) {
    if (const auto* dim_text = d.find("embedding_dim"); dim_text != nullptr) {
      if (auto dim = core::parse_unsigned_decimal(*dim_text)) d.embedding = DeclaredEmbedding{*m, *dim};
    }
  }
  return d;
}

// 4. Reconcile: without options the file's declarations hold; a read-write
// open with options re-stamps them (and says so); a read-only open cannot,
// so a difference refuses it.
struct OpenSettings {
  bool index_text = true;
  std::set<std::string> relations;
  bool read_only = false;
};
Result<OpenSettings> reconcile(const std::optional<KelnoOptions>& options, const Declarations& declared,
                               std::vector<std::string>& warnings) {
  OpenSettings out;
  if (!options) {
    out.index_text = declared.text_index.value_or(true);
    out.relations = declared.relations ? *declared.relations : KelnoOptions::default_entity_relations();
    return out;
  }
  out.index_text = options->index_text;
  out.relations = options->entity_relations;
  if (!options->read_only) {
    if (declared.text_index && *declared.text_index != out.index_text)
      warnings.push_back("file declared text_index=" + on_off(*declared.text_index) +
                         "; explicit open changed it to " + on_off(out.index_text) +
                         " (re-stamped) \xE2\x80\x94 grains written under the old setting keep their old indexing");
    if (declared.relations && *declared.relations != out.relations)
      warnings.emplace_back(
          "file-declared entity_relations differ from explicit options (re-stamped) \xE2\x80\x94 OSP rows indexed "
          "under the old set are unchanged; call reindex_links() to index existing grains under the new set");
    return out;
  }
  out.read_only = true;
  if (declared.text_index && *declared.text_index != out.index_text)
    return std::unexpected(KelnoError::read_only(
        "requested index_text=" + true_false(out.index_text) + " differs from the file's declared index_text=" +
        true_false(*declared.text_index) +
        " \xE2\x80\x94 a read-only open cannot re-stamp it. Open read-write once to change the declaration, or "
        "drop the explicit index_text setting"));
  if (declared.relations && *declared.relations != out.relations)
    return std::unexpected(KelnoError::read_only(
        "requested entity_relations differ from the file's declared set \xE2\x80\x94 a read-only open cannot "
        "re-stamp it"));
  return out;
}

// 6. Re-stamp what changed (read-write opens only).
Result<void> restamp(Db& db, const Declarations& declared, const OpenSettings& settings) {
  if (settings.read_only) return {};
  const std::string text_value = settings.index_text ? "1" : "0";
  if (const auto* v = declared.find("text_index"); v == nullptr || *v != text_value)
    KELNO_TRY_VOID(db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('text_index', ?1)", {pt(text_value)}));
  const std::string rel_value = relations_json(settings.relations);
  if (const auto* v = declared.find("entity_relations"); v == nullptr || *v != rel_value)
    KELNO_TRY_VOID(db.execute("INSERT OR REPLACE INTO meta(k, v) VALUES ('entity_relations', ?1)", {pt(rel_value)}));
  if (db.drops_fts_index_at_open()) (void)db.execute("DROP INDEX idx_fts", {});
  return {};
}

// 11. Reader version.
void warn_reader_version(Kelno& k, const Declarations& declared) {
  const auto* v = declared.find("min_reader_version");
  if (v == nullptr || !version_lt(kModuleVersion, *v)) return;
  k.add_open_warning("this memory declares min_reader_version " + *v + " but this build is " +
                     std::string(kModuleVersion) +
                     " \xE2\x80\x94 it contains grain types this version cannot decode, and reads that "
                     "touch them will fail. Upgrade kelno to " + *v + " or later");
}

// The grain count the heals report, read only when one runs.
Result<std::int64_t> grain_count(Kelno& k) { return scalar(k.db(), "SELECT COUNT(*) FROM grains"); }

// A load whose closing index never ran (a crash, a failed index) stored
// where its rows without postings begin: they are indexed now, before any
// search can miss them.
Result<void> finish_interrupted_index(Kelno& k) {
  KELNO_TRY(auto marker, k.meta_get("text_unindexed_from"));
  if (!marker) return {};
  if (k.read_only()) {
    k.add_open_warning(
        "an import stopped before its grains were indexed for text, but this is a read-only open, which never "
        "writes \xE2\x80\x94 free-text recall may miss them until the memory is opened read-write once");
    return {};
  }
  KELNO_TRY(const std::int64_t indexed, k.finish_interrupted_text_index());
  if (indexed > 0) {
    k.add_open_warning("text index completed on open for " + std::to_string(indexed) +
                       " grains an interrupted import stored");
  }
  return {};
}

// 12. Text-index heal: an empty text index beside grains with text was
// written for the old text search; an import cut short left rows of its own.
Result<void> heal_text_index(Kelno& k) {
  if (!k.index_text()) return {};
  bool needed = false;
  KELNO_TRY(auto docs, k.db().query("SELECT seq FROM fts_doc LIMIT 1", {}));
  if (docs.empty()) {
    KELNO_TRY(auto texts, k.db().query("SELECT seq FROM grains WHERE text IS NOT NULL LIMIT 1", {}));
    needed = !texts.empty();
  }
  if (needed && k.read_only()) {
    k.add_open_warning(
        "text index needs a one-time rebuild (this file predates the current BM25 leg) but this is a read-only "
        "open, which never writes \xE2\x80\x94 free-text recall will answer empty until an operator opens the "
        "memory read-write once");
  } else if (needed) {
    // The rebuild covers every row, an interrupted import's too.
    KELNO_TRY_VOID(k.rebuild_text_index());
    k.add_open_warning("text index rebuilt on open (" + std::to_string(k.counters().doc_count) +
                       " grains): this file was written when the BM25 leg used SQLite's experimental "
                       "FTS index, which is no longer used. One-time; later opens skip it");
    return {};
  }
  return finish_interrupted_index(k);
}

// Whether the memory has the run_link_idx table: a file written before it,
// opened read-only, lacks it, as does a server schema that the role which
// opened it last could not extend.
bool has_run_links_table(Kelno& k) { return k.db().query("SELECT seq FROM run_link_idx LIMIT 1", {}).has_value(); }

// 13a. Run-link heal: the rows of a memory whose link indexes are otherwise
// complete (an older version stamped it last). Until it runs, lists of runs
// read the runs' namespace, as before; nothing else needs the rows.
Result<void> heal_run_links(Kelno& k) {
  if (k.read_only() || !k.keeps_run_links()) return {};
  KELNO_TRY(auto rows, rebuild_run_links(k));
  if (rows > 0)
    k.add_open_warning("run list index built on open (" + std::to_string(rows) +
                       " run links): this memory was last opened for writing by an older version, which did not "
                       "keep them. One-time; later opens skip it");
  return {};
}

// 13. Link-index heal.
Result<void> heal_link_indexes(Kelno& k, const Declarations& declared) {
  k.keeps_run_links() = has_run_links_table(k);
  const auto* stamp = declared.find(kLinkIndexStampKey);
  if (stamp != nullptr && *stamp == kLinkIndexStamp) {
    // Rows this handle cannot keep are not complete when the table comes
    // back: the open that finds it then rebuilds them.
    if (!k.keeps_run_links() && !k.read_only()) KELNO_TRY_VOID(k.meta_put(kLinkIndexStampKey, kLinkIndexBeforeRunLinks));
    return {};
  }
  if (stamp != nullptr && *stamp == kLinkIndexBeforeRunLinks) return heal_run_links(k);
  KELNO_TRY(auto n, grain_count(k));
  if (k.read_only()) {
    if (n > 0)
      k.add_open_warning(
          "link indexes (provenance/run correlation/related_to) need a one-time rebuild but this is a read-only "
          "open, which never writes \xE2\x80\x94 those reads will answer empty until an operator opens the memory "
          "read-write once (or calls reindex_links() on a read-write handle)");
  } else if (n > 0) {
    KELNO_TRY(auto rows, k.rebuild_link_indexes());
    k.add_open_warning("link indexes rebuilt on open (" + std::to_string(rows) + " rows across " +
                       std::to_string(n) +
                       " grains): this file was written before reverse provenance, run correlation and "
                       "related_to cross-links were indexed. One-time; later opens skip it");
  } else {
    KELNO_TRY_VOID(
        k.meta_put(kLinkIndexStampKey, k.keeps_run_links() ? kLinkIndexStamp : kLinkIndexBeforeRunLinks));
  }
  return {};
}

// 14. Namespace-registry heal.
Result<void> heal_ns_registry(Kelno& k, const Declarations& declared) {
  if (const auto* v = declared.find("ns_registry"); v != nullptr && *v == "1") return {};
  KELNO_TRY(auto n, grain_count(k));
  if (k.read_only()) {
    if (n > 0)
      k.add_open_warning(
          "namespace registry needs a one-time rebuild but this is a read-only open, which never writes "
          "\xE2\x80\x94 prefix-scoped recall (\"org.*\") will answer empty until an operator opens the memory "
          "read-write once");
  } else {
    KELNO_TRY_VOID(k.rebuild_ns_registry());
    if (n > 0)
      k.add_open_warning("namespace registry rebuilt on open (" + std::to_string(n) +
                         " grains): this file was written before namespaces were registered for prefix "
                         "scoping. One-time; later opens skip it");
  }
  return {};
}

}  // namespace

Result<void> read_only_requires_existing(std::string_view path, bool read_only) {
  if (!read_only) return {};
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0)
    return std::unexpected(KelnoError::memory_missing(missing_file_message(path)));
  return {};
}

Result<std::unique_ptr<Kelno>> open_internal(std::string_view path, std::optional<KelnoOptions> options,
                                             TelemetryMode telemetry) {
  KELNO_TRY_VOID(check_clock_env());
  // Before anything can create the file: the engine deletes the log of an
  // empty database.
  KELNO_TRY_VOID(refuse_log_without_file(std::string(path)));
  const bool read_only = options && options->read_only;
  bool downgraded = false;
  if (read_only) {
    KELNO_TRY_VOID(read_only_requires_existing(path, true));
    downgraded = telemetry != TelemetryMode::Off;
    telemetry = TelemetryMode::Off;
  }
  std::optional<SecretKey> key;
  if (options && options->encryption_key) key = options->encryption_key;

  KELNO_TRY(auto guard, OpenFileGuard::acquire(absolute_store_path(path)));
  const std::string file(path);
  KELNO_TRY_VOID(check_regular_file(file));
  if (read_only) {
    KELNO_TRY_VOID(check_memory_header(file, key.has_value(), false));
  } else {
    // The lock first: another process creating this memory holds it until
    // its handle closes, and only then is what the file holds judged.
    KELNO_TRY(auto writer, WriterLock::acquire(file));
    KELNO_TRY_VOID(check_memory_header(file, key.has_value(), true));
    guard.keep(std::move(writer));
  }
  KeyFileFacts facts = key ? key_file_facts(path) : KeyFileFacts{};
  KELNO_TRY(auto embedded, EmbeddedDb::open(path, key,
                                            {.read_only = read_only,
                                             .role = FileRole::Memory,
                                             .bind_log_frames = facts.binds_log_frames,
                                             .start_thread = options ? options->start_thread
                                                                     : StartThread(store::start_thread)}));
  if (read_only) {
    KELNO_TRY_VOID(check_schema(*embedded, path));
  } else {
    // A writer killed while an erasure folded the log whole left the erased
    // rows' earlier pages in the log, and in the file as far as the fold had
    // not reached: the open folds it whole, as that erasure would have,
    // before the warm-up's readers below can hold it back. A log the last
    // writer emptied at its close costs this nothing.
    embedded->drain_log();
    KELNO_TRY_VOID(run_ddl(*embedded));
  }
  // The rest of the open runs while the mapping
  // warms on a spare core; on a single core the warm-up would only delay it.
  if (const std::size_t cores = core::usable_cores(); cores > 1)
    embedded->warm_in_background(core::helper_threads(cores, VectorCache::kMaxHelpers),
                                 options ? options->start_thread : StartThread(store::start_thread));
  std::unique_ptr<Db> db = std::move(embedded);

  std::vector<std::string> warnings;
  if (downgraded) warnings.emplace_back(kTelemetryDowngraded);
  if (key) warnings.emplace_back(kEncryptionOn);
  if (key && facts.weak_note) warnings.push_back(std::move(*facts.weak_note));

  const std::string blobs = std::string(path) + ".blobs";
  if (!read_only) KELNO_TRY_VOID(make_blobs_dir(blobs));

  std::unique_ptr<Telemetry> sidecar;
  if (telemetry != TelemetryMode::Off) {
    KELNO_TRY(sidecar, Telemetry::open(path, key, telemetry, facts.binds_log_frames));
    if (key) sidecar->set_qkey_key(*key);
  }
  return finish_open(std::move(db), std::move(options), blobs, std::move(sidecar), std::move(warnings),
                     std::move(guard));
}

Result<std::unique_ptr<Kelno>> open_with_passphrase_telemetry(std::string_view path, std::string_view passphrase,
                                                              TelemetryMode telemetry) {
  KELNO_TRY(auto key, Kelno::derive_key_for(path, passphrase));
  KelnoOptions options;
  options.encryption_key = key;
  options.telemetry = telemetry;
  key.wipe();
  return open_internal(path, std::move(options), telemetry);
}

Result<std::unique_ptr<Kelno>> open_read_only_with_passphrase(std::string_view path, std::string_view passphrase,
                                                              std::optional<KelnoOptions> options) {
  KELNO_TRY_VOID(read_only_requires_existing(path, true));
  KELNO_TRY(auto key, Kelno::derive_key_for(path, passphrase));
  KelnoOptions opts = options ? *std::move(options) : KelnoOptions{};
  opts.read_only = true;
  opts.encryption_key = key;
  key.wipe();
  return open_internal(path, std::move(opts), TelemetryMode::Off);
}

Result<void> resync_after_fault(Kelno& store) {
  Db& db = store.db();
  (void)db.rollback();  // none open is the usual case; that refusal is expected
  store.pending_dictionary() = PendingDictionary{};
  store.fts_vocab_ids().clear();
  store.vocab_state() = {};
  store.posting_cache().reset();
  store.vector_cache().reset();
  if (db.seeds_state_at_open()) {
    KELNO_TRY(SeededState state, read_seeded_state(db, store.read_only()));
    StoreCounters& c = store.counters();
    // Numbers handed out before the fault are never handed out again.
    state.counters.next_term_id = std::max(state.counters.next_term_id, c.next_term_id);
    state.counters.next_seq = std::max(state.counters.next_seq, c.next_seq);
    state.counters.next_op_seq = std::max(state.counters.next_op_seq, c.next_op_seq);
    state.counters.last_hlc = std::max(state.counters.last_hlc, c.last_hlc);
    c = state.counters;
  }
  store.term_ids().clear();
  // A load that deferred its postings ended without writing them.
  if (store.text_index_deferred()) KELNO_TRY_VOID(store.rebuild_text_index());
  return {};
}

Result<std::unique_ptr<Kelno>> finish_open(std::unique_ptr<Db> db, std::optional<KelnoOptions> options,
                                           std::optional<std::string> blobs_dir, std::unique_ptr<Telemetry> telemetry,
                                           std::vector<std::string> warnings, std::optional<OpenFileGuard> guard) {
  KELNO_TRY(OpenKeys keys, derive_open_keys(options));
  KELNO_TRY(Declarations declared, read_declarations(*db));
  KELNO_TRY(OpenSettings settings, reconcile(options, declared, warnings));
  // 5. The handle never holds the page key itself.
  if (options) {
    options->encryption_key.reset();
    options->anon_key.reset();
  }
  KELNO_TRY_VOID(restamp(*db, declared, settings));

  // 7. Seed state.
  std::optional<SeededState> seeded;
  if (db->seeds_state_at_open()) {
    KELNO_TRY(seeded, read_seeded_state(*db, settings.read_only));
  }

  // 8-9. Assemble.
  std::unique_ptr<Kelno> handle(new Kelno());
  Kelno& k = *handle;
  k.db_ = std::move(db);
  // The caches of a handle that shares its memory with other writers
  // follow their erasures (shared_schema_db.hpp).
  if (SharedSchemaDb* shared = shared_schema(*k.db_)) {
    shared->on_ids_retired([store = &k] { forget_ids_of_lost_attempt(*store); },
                           [store = &k] { return &store->named_ids(); });
    if (settings.read_only) shared->carry_generation_with_reads();
  }
  if (options) k.start_thread_ = options->start_thread;
  k.entity_relations_ = std::move(settings.relations);
  k.declared_embedding_ = std::move(declared.embedding);
  k.open_warnings_ = std::move(warnings);
  k.blobs_dir_ = std::move(blobs_dir);
  k.blob_key_ = std::move(keys.blob_key);
  k.telemetry_ = std::move(telemetry);
  k.anon_ = std::move(keys.gate);
  k.guard_ = std::move(guard);
  k.term_ids_.set_capacity(term_cache_capacity());
  if (seeded) {
    k.ids_retired_seen_ = std::move(seeded->ids_retired);
    k.counters_ = seeded->counters;
  }
  k.index_text_ = settings.index_text;
  k.read_only_ = settings.read_only;
  k.reader_version_unstamped_ = declared.find("min_reader_version") == nullptr;

  // 10. Policies.
  KELNO_TRY_VOID(reload_anon_policies(k));
  if (k.anon_.policy_error) k.open_warnings_.push_back(*k.anon_.policy_error);
  warn_reader_version(k, declared);
  KELNO_TRY_VOID(heal_text_index(k));
  KELNO_TRY_VOID(heal_link_indexes(k, declared));
  KELNO_TRY_VOID(heal_ns_registry(k, declared));
  // 15. An erasure's clean-up a crash cut short.
  KELNO_TRY_VOID(finish_erasure_cleanups_at_open(k));
  return handle;
}

}  // namespace kelno::store
