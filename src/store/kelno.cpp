#include "store/kelno.hpp"

#include "store/shared_schema_db.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_set>

#include "store/clock.hpp"

namespace kelno::store {
namespace {

struct Rebuilders {
  std::mutex mutex;
  IndexRebuilders installed;
};
Rebuilders& installed_rebuilders() {
  static Rebuilders r;
  return r;
}

constexpr std::string_view kStatsSql[6] = {
    "SELECT COUNT(*) FROM grains",  "SELECT COUNT(*) FROM grains WHERE svt IS NULL",
    "SELECT COUNT(*) FROM triples", "SELECT COUNT(*) FROM terms",
    "SELECT COUNT(*) FROM oplog",   "SELECT COUNT(*) FROM thread_idx",
};

std::int64_t first_integer(const std::vector<Row>& rows) {
  if (rows.empty()) return 0;
  return rows.front().integer(0).value_or(0);
}

}  // namespace

std::set<std::string> KelnoOptions::default_entity_relations() {
  return {"mg:delegates_to", "mg:owned_by",   "mg:assigned_to", "mg:depends_on", "mg:handed_off_to",
          "mg:capable_of",   "delegates_to", "reports_to",     "part_of",       "knows"};
}

void install_index_rebuilders(IndexRebuilders installed) {
  std::lock_guard lock(installed_rebuilders().mutex);
  installed_rebuilders().installed = std::move(installed);
}

KelnoError read_only_error(std::string_view action) {
  return KelnoError::read_only("cannot " + std::string(action) +
                               " \xE2\x80\x94 this memory handle was opened with read_only: true");
}

Kelno::~Kelno() {
  if (telemetry_) (void)telemetry_->flush();
  // The file closes before the guard lets go of its path and writer lock:
  // closing the lock's descriptor while the engine still has the file open
  // would drop the engine's own locks on it.
  db_.reset();
}

void Kelno::wrap_db(const std::function<std::unique_ptr<Db>(std::unique_ptr<Db>)>& wrap) {
  db_ = wrap(std::move(db_));
}

std::optional<std::string> Kelno::path() const {
  if (!guard_) return std::nullopt;
  return guard_->path();
}

Result<void> Kelno::check_writable(std::string_view action) const {
  if (read_only_) return std::unexpected(read_only_error(action));
  return {};
}

// ---- meta rows ----

Result<std::optional<std::string>> Kelno::meta_get(std::string_view key) {
  KELNO_TRY(auto rows, db_->query_hot("SELECT v FROM meta WHERE k = ?1", {pt(key)}));
  if (rows.empty()) return std::nullopt;
  if (auto v = rows.front().text(0)) return std::string(*v);
  return std::nullopt;
}

Result<void> Kelno::meta_put(std::string_view key, std::string_view value) {
  KELNO_TRY_VOID(check_writable("write a meta row"));
  KELNO_TRY_VOID(db_->execute("INSERT OR REPLACE INTO meta(k, v) VALUES (?1, ?2)", {pt(key), pt(value)}));
  return {};
}

Result<bool> Kelno::meta_cas(std::string_view key, const std::optional<std::string>& expected,
                             std::string_view value) {
  KELNO_TRY_VOID(check_writable("write a meta row"));
  if (!expected) {
    KELNO_TRY(auto n, db_->execute("INSERT OR IGNORE INTO meta(k, v) VALUES (?1, ?2)", {pt(key), pt(value)}));
    return n != 0;
  }
  KELNO_TRY(auto n, db_->execute("UPDATE meta SET v = ?3 WHERE k = ?1 AND v = ?2",
                                 {pt(key), pt(*expected), pt(value)}));
  return n != 0;
}

Result<void> Kelno::meta_delete(std::string_view key) {
  KELNO_TRY_VOID(check_writable("delete a meta row"));
  KELNO_TRY_VOID(db_->execute("DELETE FROM meta WHERE k = ?1", {pt(key)}));
  return {};
}

Result<bool> Kelno::meta_delete_if(std::string_view key, std::string_view expected) {
  KELNO_TRY_VOID(check_writable("delete a meta row"));
  KELNO_TRY(auto n, db_->execute("DELETE FROM meta WHERE k = ?1 AND v = ?2", {pt(key), pt(expected)}));
  return n != 0;
}

Result<std::vector<std::pair<std::string, std::string>>> Kelno::meta_scan(std::string_view prefix) {
  KELNO_TRY(auto rows, db_->query("SELECT k, v FROM meta WHERE k LIKE ?1 ESCAPE '\\'",
                                  {pt(like_escape(prefix) + "%")}));
  std::vector<std::pair<std::string, std::string>> out;
  for (const Row& row : rows) {
    auto k = row.text(0);
    auto v = row.text(1);
    // LIKE folds ASCII case; the byte comparison keeps the scan exact.
    if (!k || !v || !k->starts_with(prefix)) continue;
    out.emplace_back(std::string(k->substr(prefix.size())), std::string(*v));
  }
  return out;
}

// ---- term dictionary ----

namespace {

// No backend stores a NUL in a term (PostgreSQL refuses the byte in text),
// so a name holding one is refused alike on every backend, for reads too.
Result<void> refuse_null_in_term(std::string_view term) {
  if (term.find('\0') == std::string_view::npos) return {};
  return std::unexpected(KelnoError::validation(
      "a subject, relation, object, namespace, session or run id contains null bytes, which are not permitted in "
      "text fields"));
}

}  // namespace

Result<std::int64_t> Kelno::term_id(std::string_view term) {
  if (auto id = term_ids_.find(term)) {
    named_ids_.term(*id);
    return *id;
  }
  KELNO_TRY_VOID(refuse_null_in_term(term));
  KELNO_TRY(auto interned, db_->intern_term(term));
  if (interned) {
    cache_term(std::string(term), *interned);
    named_ids_.term(*interned);
    return *interned;
  }
  // The backend leaves ids to the handle: a term the cache lacks may still
  // be stored (the cache is bounded).
  KELNO_TRY(auto stored, db_->lookup_term(term));
  return term_id_after_lookup(term, stored);
}

Result<std::int64_t> Kelno::term_id_after_lookup(std::string_view term, std::optional<std::int64_t> stored) {
  if (stored) {
    cache_term(std::string(term), *stored);
    named_ids_.term(*stored);
    return *stored;
  }
  // Terms a batch has not stored yet are always cached, so a term neither
  // stored nor cached is new. The counter stays advanced on failure, so an
  // id is never handed out twice.
  const std::int64_t id = counters_.next_term_id++;
  if (pending_dictionary_.deferring) {
    pending_dictionary_.terms.emplace_back(id, std::string(term));
  } else {
    KELNO_TRY_VOID(db_->execute_hot(kInsertTermSql, {pi(id), pt(term)}));
  }
  cache_term(std::string(term), id);
  return id;
}

Result<void> Kelno::intern_terms(std::span<const std::string_view> terms) {
  KELNO_TRY_VOID(intern_terms_and_tokens(terms, {}));
  return {};
}

Result<std::optional<std::vector<std::int64_t>>> Kelno::intern_terms_and_tokens(
    std::span<const std::string_view> terms, std::span<const std::string> tokens) {
  std::vector<std::string> missing;
  std::unordered_set<std::string_view> asked;
  for (std::string_view t : terms) {
    if (term_ids_.find(t) || !asked.insert(t).second) continue;
    KELNO_TRY_VOID(refuse_null_in_term(t));
    missing.emplace_back(t);
  }
  InternedIds ids;
  if (!missing.empty()) {
    KELNO_TRY(ids, db_->intern_terms_and_tokens(missing, tokens));
  } else if (!tokens.empty()) {
    KELNO_TRY(ids.tokens, db_->intern_tokens(tokens));
  }
  if (ids.terms) {
    for (std::size_t i = 0; i < missing.size() && i < ids.terms->size(); ++i)
      cache_term(std::move(missing[i]), (*ids.terms)[i]);
  }
  return std::move(ids.tokens);
}

bool Kelno::checks_retirements_after_reads() const { return read_only_ && db_->seeds_state_at_open(); }

Result<bool> Kelno::forget_ids_an_erasure_retired(std::uint64_t statements_before) {
  if (!checks_retirements_after_reads()) return false;
  // The read's own statements began read transactions, and the last one
  // learned whether another connection had committed since: the check costs
  // no statement, and the mark is read only when the file moved. A read
  // that ran no statement on this connection leaves the count as an older
  // transaction saw it, so one is run for the check.
  if (db_->statements_run() == statements_before) KELNO_TRY_VOID(db_->commit_version());
  const std::optional<std::int64_t> version = db_->version_seen();
  if (version && version == dictionary_checked_at_) return false;
  KELNO_TRY(auto mark, meta_get(kIdsRetiredKey));
  // As the mark's own read saw the file: a commit after it moves the count
  // again and is checked at the next call.
  dictionary_checked_at_ = db_->version_seen();
  std::string now = mark.value_or("");
  if (now == ids_retired_seen_) return false;
  ids_retired_seen_ = std::move(now);
  // Every name the cache lacks is looked up in the file.
  term_ids_.clear();
  fts_vocab_ids_.clear();
  vocab_state_ = {};
  return true;
}

bool Kelno::rereads_after_retirements() { return read_only_ && shared_schema(*db_) != nullptr; }

Result<bool> Kelno::read_met_retirement() {
  if (named_ids_.terms().empty() && named_ids_.tokens().empty()) return false;
  SharedSchemaDb* shared = shared_schema(*db_);
  if (shared == nullptr) return false;
  // The read's last statement carried the generation when it ran after
  // the read had been handed an id; read after every row the read used,
  // it answers as the separate question below would.
  std::optional<std::int64_t> generation = shared->generation_after_last_statement();
  if (!generation) {
    KELNO_TRY(generation, shared->retired_generation_now());
  }
  return !shared->caches_current_at(*generation);
}

Result<std::optional<std::int64_t>> Kelno::term_lookup(std::string_view term) {
  if (auto id = term_ids_.find(term)) {
    named_ids_.term(*id);
    return id;
  }
  KELNO_TRY_VOID(refuse_null_in_term(term));
  KELNO_TRY(auto found, db_->lookup_term(term));
  if (found) {
    cache_term(std::string(term), *found);
    named_ids_.term(*found);
  }
  return found;
}

Result<std::optional<std::string>> Kelno::term_str(std::int64_t id) {
  KELNO_TRY(auto stored, db_->lookup_term_str(id));
  if (stored) return stored;
  // Interned by a batch that has not stored it yet.
  for (const auto& [pending_id, text] : pending_dictionary_.terms) {
    if (pending_id == id) return text;
  }
  return std::nullopt;
}

Result<TermList> Kelno::terms_with_prefix(std::string_view prefix) {
  KELNO_TRY(auto listed, db_->terms_with_prefix(prefix));
  TermList out = listed ? *std::move(listed) : TermList{};
  // Interned by a batch that has not stored them yet (a batch that has
  // stored them, in its open transaction, listed them already).
  std::unordered_set<std::int64_t> seen;
  for (const auto& entry : out) seen.insert(entry.first);
  for (const auto& [id, text] : pending_dictionary_.terms) {
    if (std::string_view(text).starts_with(prefix) && !seen.contains(id)) out.emplace_back(id, text);
  }
  return out;
}

Result<std::optional<std::string>> Kelno::grain_namespace(const core::Hash& hash) {
  KELNO_TRY(auto rows, db_->query("SELECT ns FROM grains WHERE hash = ?1", {pb(std::span(hash.bytes()))}));
  if (rows.empty()) return std::nullopt;
  auto id = rows.front().integer(0);
  if (!id) return std::nullopt;
  return term_str(*id);
}

Result<std::vector<std::int64_t>> Kelno::ns_param_ids(std::string_view ns_or_pattern) {
  std::vector<std::int64_t> out;
  if (ns_or_pattern.find('*') == std::string_view::npos) {
    KELNO_TRY(auto id, term_lookup(ns_or_pattern));
    if (id) out.push_back(*id);
    return out;
  }
  KELNO_TRY(auto scope, NsScope::parse(ns_or_pattern));
  KELNO_TRY(auto names, namespaces_in_scope(scope));
  for (const std::string& name : names) {
    KELNO_TRY(auto id, term_lookup(name));
    if (id) out.push_back(*id);
  }
  return out;
}

Result<std::vector<std::string>> Kelno::namespaces_in_scope(const NsScope& scope) {
  if (const auto* exact = std::get_if<NsScope::Exact>(&scope.value()))
    return std::vector<std::string>{exact->namespace_};
  KELNO_TRY(auto rows, db_->query("SELECT t.term FROM ns_reg r JOIN terms t ON t.id = r.ns", {}));
  std::vector<std::string> out;
  for (const Row& row : rows) {
    auto name = row.text(0);
    if (name && scope.matches(*name)) out.emplace_back(*name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> Kelno::rebuild_ns_registry() {
  KELNO_TRY_VOID(check_writable("reindex the namespace registry"));
  KELNO_TRY_VOID(db_->begin());
  auto work = [&]() -> Result<void> {
    KELNO_TRY_VOID(db_->reserve_write(0, 0, 0, hlc_now(), 0));
    KELNO_TRY_VOID(db_->execute("DELETE FROM ns_reg", {}));
    KELNO_TRY_VOID(db_->execute("INSERT INTO ns_reg(ns, n) SELECT ns, COUNT(*) FROM grains GROUP BY ns", {}));
    return {};
  };
  if (auto r = work(); !r) {
    (void)db_->rollback();
    return r;
  }
  KELNO_TRY_VOID(db_->commit());
  return meta_put("ns_registry", "1");
}

// ---- index rebuilds ----

Result<std::int64_t> Kelno::rebuild_text_index() {
  KELNO_TRY_VOID(check_writable("reindex the text index"));
  std::function<Result<std::int64_t>(Kelno&)> fn;
  {
    std::lock_guard lock(installed_rebuilders().mutex);
    fn = installed_rebuilders().installed.rebuild_text_index;
  }
  if (!fn) return std::unexpected(KelnoError::internal("the text-index rebuild is not available in this build"));
  auto rebuilt = fn(*this);
  // The rebuild may rewrite postings under unchanged counters.
  posting_cache_.reset();
  return rebuilt;
}

Result<std::int64_t> Kelno::finish_interrupted_text_index() {
  KELNO_TRY_VOID(check_writable("reindex the text index"));
  std::function<Result<std::int64_t>(Kelno&)> fn;
  {
    std::lock_guard lock(installed_rebuilders().mutex);
    fn = installed_rebuilders().installed.finish_interrupted_text_index;
  }
  if (!fn) return std::unexpected(KelnoError::internal("the text-index rebuild is not available in this build"));
  return fn(*this);
}

Result<std::uint64_t> Kelno::rebuild_link_indexes() {
  KELNO_TRY_VOID(check_writable("reindex the link indexes"));
  std::function<Result<std::uint64_t>(Kelno&)> fn;
  {
    std::lock_guard lock(installed_rebuilders().mutex);
    fn = installed_rebuilders().installed.rebuild_link_indexes;
  }
  if (!fn) return std::unexpected(KelnoError::internal("the link-index rebuild is not available in this build"));
  return fn(*this);
}

// ---- statistics ----

Result<StoreCounts> Kelno::stats() {
  std::int64_t counts[6] = {};
  for (int i = 0; i < 6; ++i) {
    KELNO_TRY(auto rows, db_->query(kStatsSql[i], {}));
    counts[i] = first_integer(rows);
  }
  return StoreCounts{counts[0], counts[1], counts[2], counts[3], counts[4], counts[5]};
}

Result<std::pair<std::int64_t, std::int64_t>> Kelno::telemetry_budget_stats() {
  if (!telemetry_) return std::pair<std::int64_t, std::int64_t>{0, 0};
  return telemetry_->budget_stats();
}

// ---- free functions ----

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string seq_csv(std::span<const std::int64_t> values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string(values[i]);
  }
  return out;
}

Result<void> bump_ns_registry(Db& db, std::int64_t ns, std::int64_t n) {
  // Together, so that a backend that can send them without waiting for
  // the first answer does: writers that share a memory bump the registry
  // while they hold its write locks.
  HotStatement bump[] = {{"INSERT OR IGNORE INTO ns_reg(ns, n) VALUES (?1, 0)", {pi(ns)}},
                         {"UPDATE ns_reg SET n = n + ?2 WHERE ns = ?1", {pi(ns), pi(n)}}};
  return db.execute_hot_all(bump);
}

Result<void> drop_ns_registry(Db& db, std::int64_t ns, std::int64_t n) {
  KELNO_TRY_VOID(db.execute_hot("UPDATE ns_reg SET n = n - ?2 WHERE ns = ?1", {pi(ns), pi(n)}));
  KELNO_TRY_VOID(db.execute_hot("DELETE FROM ns_reg WHERE ns = ?1 AND n <= 0", {pi(ns)}));
  return {};
}

bool version_lt(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view v) {
    std::vector<std::uint32_t> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
      if (i == v.size() || v[i] == '.' || v[i] == '-' || v[i] == '+') {
        const std::string_view piece = v.substr(start, i - start);
        std::uint32_t n = 0;
        auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        const bool ok = !piece.empty() && ec == std::errc{} && ptr == piece.data() + piece.size();
        out.push_back(ok ? n : 0);
        start = i + 1;
      }
    }
    return out;
  };
  const auto pa = pieces(a);
  const auto pb_ = pieces(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb_.size()); ++i) {
    const std::uint32_t x = i < pa.size() ? pa[i] : 0;
    const std::uint32_t y = i < pb_.size() ? pb_[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

}  // namespace kelno::store
