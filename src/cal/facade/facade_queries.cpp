// Saved queries: the registry of the built-ins plus the user queries kept
// one per meta row "qry:<name>". The rows are read once, on first use; a
// definition is written to its row after the registry took it, and the
// registry is put back when the row cannot be written or deleted. Rows
// that anyone else writes later are not seen until a new facade loads.
#include <limits>

#include "cal/facade/kelno_facade.hpp"

namespace kelno::cal {
namespace {

// Writing and deleting both build their key here, so a drop addresses the same row that the
// definition wrote.
std::string query_row_key(std::string_view name) { return std::string(kQueryMetaPrefix) + std::string(name); }

// A missing time stays missing. A value too large for the signed type is capped before the cast:
// 2^63 becomes 2^63 - 1 instead of turning negative.
std::optional<std::int64_t> signed_secs(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(*v, kMax));
}

SavedQueryInfo query_info_of(std::string name, const QueryEntry& e) {
  return SavedQueryInfo{std::move(name), e.body,  e.description, e.params, e.builtin, signed_secs(e.updated_at),
                        signed_secs(e.last_run_at)};
}

// Passing the old timestamps keeps them, where a plain redefinition would stamp the query anew and
// clear its last run. The result is dropped because both callers are already returning the store's
// error.
void restore_query(QueryRegistry& registry, std::string_view name, const PersistedQuery& row) {
  (void)registry.register_full(name, row.body, row.description, row.params, row.last_run_at, row.updated_at);
}

}  // namespace

// Call with queries_mutex_ held, and use the reference only under that hold, since
// refresh_registries destroys the registry. The first call takes the store mutex inside this one,
// so code must not take the two in the opposite order.
QueryRegistry& KelnoFacade::loaded_queries() const {
  if (queries_) return *queries_;
  // Set before the scan, so a failed scan is not repeated on each call: the registry stays without
  // the user queries, with a warning noted, until refresh_registries clears it.
  queries_.emplace();
  auto scanned = with_store([](store::Kelno& s) { return s.meta_scan(kQueryMetaPrefix); });
  if (!scanned) {
    note_load_warning("saved queries", "*", scanned.error().to_string());
    return *queries_;
  }
  for (auto& [name, text] : *scanned) {
    auto row = read_persisted_query(text);
    // An unreadable row costs only itself: it is noted and the loop goes on to the next.
    if (!row) {
      note_load_warning("saved query", name, row.error().to_string());
      continue;
    }
    auto registered =
        queries_->register_full(name, row->body, row->description, row->params, row->last_run_at, row->updated_at);
    if (!registered) note_load_warning("saved query", name, registered.error());
  }
  return *queries_;
}

void KelnoFacade::refresh_registries() const {
  {
    // Each mutex has its own scope, so the two are never held together here.
    std::lock_guard lock(templates_mutex_);
    templates_.reset();
  }
  std::lock_guard lock(queries_mutex_);
  // Only the memory copy is dropped; the next use scans the rows again and so picks up what others
  // wrote.
  queries_.reset();
}

// Takes queries_mutex_ itself, so call it without holding that mutex. The result is a copy that
// stays valid after the lock is released.
std::optional<PersistedQuery> KelnoFacade::snapshot_query(std::string_view name) const {
  std::lock_guard lock(queries_mutex_);
  const QueryEntry* entry = loaded_queries().get(name);
  if (entry == nullptr) return std::nullopt;
  return PersistedQuery::from_entry(*entry);
}

// Touches the row only; keeping the registry in step is the caller's job.
core::Result<void> KelnoFacade::persist_query(std::string_view name, const PersistedQuery& query) const {
  const std::string text = write_persisted_query(query);
  return with_store([&](store::Kelno& s) { return s.meta_put(query_row_key(name), text); });
}

std::vector<SavedQueryInfo> KelnoFacade::list_queries() const {
  std::lock_guard lock(queries_mutex_);
  const QueryRegistry& registry = loaded_queries();
  std::vector<SavedQueryInfo> out;
  for (auto& row : registry.list()) {
    // The lock spans both the listing and the lookups, so the entry pointer stays valid while it
    // is copied.
    if (const QueryEntry* e = registry.get(row.name)) out.push_back(query_info_of(std::move(row.name), *e));
  }
  return out;
}

std::optional<SavedQueryInfo> KelnoFacade::get_query(std::string_view name) const {
  std::lock_guard lock(queries_mutex_);
  const QueryEntry* entry = loaded_queries().get(name);
  if (entry == nullptr) return std::nullopt;
  return query_info_of(std::string(name), *entry);
}

core::Result<void> KelnoFacade::define_query(std::string_view name, std::string_view body,
                                             std::optional<std::string_view> description,
                                             const std::vector<QueryParam>& params) const {
  KELNO_TRY_VOID(check_verb(core::Verb::Admin, "*"));
  // Taken before the registry changes, as this is what a failed write is undone with; empty means
  // the name was new.
  const std::optional<PersistedQuery> previous = snapshot_query(name);
  std::optional<PersistedQuery> current;
  {
    std::lock_guard lock(queries_mutex_);
    QueryRegistry& registry = loaded_queries();
    // No timestamps given: a redefinition is stamped now and has not run.
    auto registered =
        registry.register_full(name, body, description.value_or(""), params, std::nullopt, std::nullopt);
    if (!registered) return std::unexpected(core::KelnoError::validation(registered.error()));
    // Read back instead of built from the arguments, so the row carries the timestamps the
    // registry assigned.
    if (const QueryEntry* entry = registry.get(name)) current = PersistedQuery::from_entry(*entry);
  }
  if (!current) {
    return std::unexpected(
        core::KelnoError::internal("saved query \"" + std::string(name) + "\" vanished after registration"));
  }
  auto written = persist_query(name, *current);
  if (written) return {};
  std::lock_guard lock(queries_mutex_);
  // Fetched again because the lock was released for the write and a refresh may have replaced the
  // registry meanwhile.
  QueryRegistry& registry = loaded_queries();
  (void)registry.remove(name);
  // A redefinition gets its old entry back; a name that was new simply stays removed.
  if (previous) restore_query(registry, name, *previous);
  return std::unexpected(std::move(written).error());
}

core::Result<void> KelnoFacade::drop_query(std::string_view name) const {
  KELNO_TRY_VOID(check_verb(core::Verb::Admin, "*"));
  const std::optional<PersistedQuery> previous = snapshot_query(name);
  {
    std::lock_guard lock(queries_mutex_);
    auto removed = loaded_queries().remove(name);
    // If the registry refuses the removal, the row is left untouched.
    if (!removed) return std::unexpected(core::KelnoError::validation(removed.error()));
  }
  auto deleted = with_store([&](store::Kelno& s) { return s.meta_delete(query_row_key(name)); });
  if (deleted) return {};
  if (previous) {
    std::lock_guard lock(queries_mutex_);
    restore_query(loaded_queries(), name, *previous);
  }
  return std::unexpected(std::move(deleted).error());
}

core::Result<void> KelnoFacade::update_query_last_run(std::string_view name) const {
  const std::uint64_t now = template_clock_secs();
  PersistedQuery row;
  {
    std::lock_guard lock(queries_mutex_);
    QueryRegistry& registry = loaded_queries();
    const QueryEntry* entry = registry.get(name);
    // Nothing to do for an unknown name, a built-in, or a query already stamped this second, so
    // ten runs within one second write the row once.
    if (entry == nullptr || entry->builtin || entry->last_run_at == now) return {};
    row = PersistedQuery::from_entry(*entry);
    row.last_run_at = now;
    // The old updated_at is passed along, so a run does not look like a redefinition. If the
    // registry refuses the entry, the call ends as a success without writing the row.
    if (!registry.register_full(name, row.body, row.description, row.params, row.last_run_at, row.updated_at)) {
      return {};
    }
  }
  // A failed write leaves the new stamp in the registry.
  return persist_query(name, row);
}

}  // namespace kelno::cal
