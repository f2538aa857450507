/*
 * Decides whose rights a call runs under and performs the reads of single grains. A thread's own
 * session entry comes first, and the set bound under `authz_mutex_` is the fallback. Binding reads
 * a principal's grants through the store, then swaps the set in under the authz lock, so the two
 * locks are never held together. Point reads go through `with_store`, which checks no rights, so
 * each one does its own check.
 */
#include "cal/facade/kelno_facade.hpp"

#include <cassert>

#include "store/authz/authz_grants.hpp"
#include "store/recall/grain_lookup.hpp"

namespace kelno::cal {
namespace {

using core::AuthzSet;
using core::KelnoError;
using core::Result;
using core::Verb;

// Per-thread session bindings, newest last. Only ThreadSession pushes and
// pops, so the stack is empty unless a caller bound a scope on this thread.
struct SessionEntry {
  // Borrowed and only compared by address.
  const KelnoFacade* facade;
  AuthzSet rights;
  std::optional<std::string> namespace_;
};

// Each thread gets its own vector on first use, so no lock is needed.
std::vector<SessionEntry>& active_sessions() {
  thread_local std::vector<SessionEntry> sessions;
  return sessions;
}

// Entries of other facades are skipped: with A, B, A' on the stack, a lookup for A's facade yields
// A' and one for B's yields B. The pointer goes into the vector, so the next push or pop on this
// thread may invalidate it.
const SessionEntry* find_session(const KelnoFacade* facade) {
  const auto& sessions = active_sessions();
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if (it->facade == facade) return &*it;
  }
  return nullptr;
}

// The text before the first '.', or the whole namespace.
std::string_view first_component(std::string_view ns) { return ns.substr(0, ns.find('.')); }

}  // namespace

core::KelnoError store_poisoned_error() {
  return KelnoError::internal(
      "store mutex poisoned: an earlier operation failed while holding it, so the store handle is no longer used");
}

core::KelnoError store_exhausted_error() {
  return KelnoError::storage(
      "out of memory: the operation was abandoned and rolled back, and the memory handle was brought back in "
      "line with its file; it goes on answering");
}

// `what` is copied into a string because a literal and a string_view cannot be joined with +.
core::KelnoError store_fault_error(std::string_view what) {
  return KelnoError::internal("the operation failed (" + std::string(what) +
                              ") and was abandoned and rolled back; the memory handle was brought back in line "
                              "with its file and goes on answering");
}

core::KelnoError store_reentered_error() {
  return KelnoError::internal(
      "the memory cannot be reached from inside an embedder/reranker callback of the same handle: the call that "
      "invoked the callback holds the store; compute what the callback needs before the call, or use another "
      "memory");
}

// ---- thread sessions ----

ThreadSession::ThreadSession(const KelnoFacade& facade, AuthzSet rights, std::optional<std::string> namespace_) {
  active_sessions().push_back(SessionEntry{&facade, std::move(rights), std::move(namespace_)});
}

ThreadSession::~ThreadSession() {
  assert(!active_sessions().empty());
  // Pops the newest entry without comparing facades, which is why scopes must end innermost first:
  // out of order, this would remove another scope's rights.
  active_sessions().pop_back();
}

// ---- construction and identity ----

KelnoFacade::KelnoFacade(std::unique_ptr<store::Kelno> store, std::optional<std::string> session_namespace,
                         std::optional<std::string> actor)
    : session_namespace_(std::move(session_namespace)),
      actor_(std::move(actor)),
      command_deadline_(std::make_shared<store::CommandDeadline>()),
      store_(std::move(store)),
      authz_(AuthzSet::unrestricted_local()) {}

std::shared_ptr<KelnoFacade> KelnoFacade::with_session(std::unique_ptr<store::Kelno> store,
                                                       std::optional<std::string> session_namespace,
                                                       std::optional<std::string> actor) {
  return std::make_shared<KelnoFacade>(std::move(store), std::move(session_namespace), std::move(actor));
}

// Returns the same object it was given, so every other holder of the pointer sees the new binding
// too.
Result<std::shared_ptr<KelnoFacade>> KelnoFacade::with_principal(std::shared_ptr<KelnoFacade> facade,
                                                                 std::string_view principal) {
  KELNO_TRY_VOID(facade->bind_principal(principal));
  return facade;
}

Result<AuthzSet> KelnoFacade::resolve_rights(std::string_view principal) const {
  // Resolved under the store mutex, which is released before any caller
  // takes the authz lock.
  KELNO_TRY(auto grants, with_store([&](store::Kelno& s) { return store::authz_grants(s, principal); }));
  // The false keeps the set restricted, even when the principal has no grants.
  return AuthzSet{std::string(principal), std::move(grants), false};
}

Result<void> KelnoFacade::bind_principal(std::string_view principal) const {
  KELNO_TRY(AuthzSet rights, resolve_rights(principal));
  bind(std::move(rights));
  return {};
}

// Changes the rights of every thread that has no session entry for this facade.
void KelnoFacade::bind(AuthzSet rights) const {
  std::unique_lock lock(authz_mutex_);
  authz_ = std::move(rights);
}

// Leaves `authz_` untouched. The result points back at this facade, so the caller must keep the
// facade alive while using it.
Result<PrincipalSession> KelnoFacade::principal_session(std::string_view principal) const {
  KELNO_TRY(AuthzSet rights, resolve_rights(principal));
  return PrincipalSession{std::move(rights), std::nullopt, this};
}

// Returns a copy, so callers can check it with no lock held.
AuthzSet KelnoFacade::rights() const {
  if (const SessionEntry* entry = find_session(this)) return entry->rights;
  return authz();
}

// `with_store` calls this before each action; the shared lock is released on return, before the
// store mutex is taken.
bool KelnoFacade::admin_everywhere() const {
  if (const SessionEntry* entry = find_session(this)) return entry->rights.admin_everywhere();
  std::shared_lock lock(authz_mutex_);
  return authz_.admin_everywhere();
}

AuthzSet KelnoFacade::authz() const {
  std::shared_lock lock(authz_mutex_);
  return authz_;
}

std::string KelnoFacade::session_principal() const {
  if (const SessionEntry* entry = find_session(this)) return entry->rights.principal;
  std::shared_lock lock(authz_mutex_);
  return authz_.principal;
}

std::optional<std::string> KelnoFacade::default_ns() const {
  // Only the newest entry counts: if an outer scope names "team.a" and an inner one names nothing,
  // the result is `session_namespace_`, not "team.a".
  if (const SessionEntry* entry = find_session(this); entry && entry->namespace_) return entry->namespace_;
  return session_namespace_;
}

Result<void> KelnoFacade::check_verb(Verb verb, std::string_view ns) const {
  if (verb != Verb::Read && !mounts_.empty()) {
    // With a mount "docs", a write to "docs.api.v2" is refused here, while "docs2.api" goes on to
    // the rights check.
    const std::string_view alias = first_component(ns);
    if (mounts_.contains(alias)) {
      std::string message = "namespace \"";
      message.append(ns)
          .append("\" is served by the read-only mount \"")
          .append(alias)
          .append("\" \u2014 a mount is never written through; write to the mounted memory's own handle");
      return std::unexpected(KelnoError::read_only(std::move(message)));
    }
  }
  return rights().check(verb, ns);
}

// Checks no rights, so a session without any grants can still read the epoch.
Result<std::int64_t> KelnoFacade::authz_epoch() const {
  return with_store([](store::Kelno& s) { return store::authz_epoch(s); });
}

// ---- host configuration ----

void KelnoFacade::mount(std::string alias, std::unique_ptr<store::Kelno> store) {
  // `mounts_` has no lock, and replacing an alias destroys its earlier store.
  mounts_.insert_or_assign(std::move(alias), std::make_unique<LockedStore>(std::move(store)));
}

// Matches the exact alias: "docs" is found, "docs.api" is not.
bool KelnoFacade::has_mount(std::string_view alias) const { return mounts_.contains(alias); }

// The result is discarded, so a warning that cannot be recorded is lost. Must not be called from
// inside a `with_store` action, which already holds the store mutex.
void KelnoFacade::note_meta_warning(std::string text) const {
  (void)with_store([&](store::Kelno& s) { s.add_open_warning(std::move(text)); });
}

// ---- point reads ----

std::string KelnoFacade::grain_namespace(const core::DeserializedGrain& grain) {
  return std::string(grain.get_str("namespace").value_or("shared"));
}

// The grain is read before the check because only the grain tells its namespace; a refused caller
// gets the error, not the data.
Result<std::optional<core::DeserializedGrain>> KelnoFacade::get(const core::Hash& hash) const {
  KELNO_TRY(auto grain, with_store([&](store::Kelno& s) { return store::get(s, hash); }));
  KELNO_TRY_VOID(rights().check(Verb::Read, grain_namespace(grain)));
  return grain;
}

Result<bool> KelnoFacade::exists(const core::Hash& hash) const {
  if (rights().unrestricted) {
    // Answered from the grain table without decoding anything.
    return with_store([&](store::Kelno& s) { return store::has_grain(s.db(), hash); });
  }
  // Only the namespace is read, which egress never rewrites: the stored
  // grain answers without running the detectors.
  auto grain = with_store([&](store::Kelno& s) { return store::get_stored(s, hash); });
  if (!grain) {
    // Only NotFound means absent; other errors are passed on so that a failed read is not taken
    // for a missing grain.
    if (grain.error().kind() == core::ErrorKind::NotFound) return false;
    return std::unexpected(std::move(grain).error());
  }
  KELNO_TRY_VOID(rights().check(Verb::Read, grain_namespace(*grain)));
  return true;
}

// The parameters do not narrow the count.
Result<std::uint64_t> KelnoFacade::count(const RecallParams& /*params*/) const {
  KELNO_TRY_VOID(rights().check(Verb::Read, "*"));
  KELNO_TRY(auto rows, with_store([](store::Kelno& s) { return s.db().query("SELECT COUNT(*) FROM grains", {}); }));
  if (rows.empty()) return 0;
  const std::int64_t n = rows.front().integer(0).value_or(0);
  // Clamped before the cast, since -1 would otherwise become 18446744073709551615.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

bool KelnoFacade::is_read_only() const {
  // Returns a plain bool with no room for an error, so it does not use `with_store`, which fails
  // on a poisoned store.
  return store_.read_through_poison([](const store::Kelno& s) { return s.read_only(); });
}

}  // namespace kelno::cal
