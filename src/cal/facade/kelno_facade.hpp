#pragma once
// KelnoFacade: the store-backed CalStoreFacade, and the one object through
// which every surface (the Python handle, the CAL executor, runs, triggers,
// the loop adapter, pack installs) reaches a memory. Shared across threads
// through std::shared_ptr.
//
// Locks, and what must stay true about them:
//   - `store_` (a LockedStore) serialises every access to the store handle;
//     it is taken per store call, never re-entered.
//   - `authz_` is a reader-writer lock over the bound rights. It is held only
//     to copy or replace the set, and never while the store mutex is held by
//     the data operations here: rights are worked out first, then the store
//     is locked.
//   - Each mount has its own store mutex; no operation holds two.
//
// Rights: every data operation picks a verb and a target namespace and
// checks `rights()` before it returns data or writes (`check_verb` for
// writes, which also refuses namespaces served by a read-only mount).
// `with_store` checks nothing; its callers rely on their own checks.
//
// Identity: a facade starts unbound ("user:local", unrestricted). Binding a
// principal resolves its current grant facts once; later grants change
// nothing until it is bound again. Hosts compare `authz_epoch` values to
// learn when to re-bind.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cal/exec/facade.hpp"
#include "cal/facade/locked_store.hpp"
#include "cal/present/query_registry.hpp"
#include "cal/present/template_registry.hpp"
#include "store/recall/command_deadline.hpp"
#include "store/recall/readable_ns.hpp"
#include "core/authz/authz_set.hpp"
#include "core/authz/verb.hpp"
#include "core/result.hpp"
#include "core/grain/grain_type.hpp"
#include "store/kelno.hpp"
#include "store/write/erasure_report.hpp"
#include "store/write/engine_write.hpp"

namespace kelno::cal {

class KelnoFacade;

// A principal's rights resolved without binding them (for example a run's
// responder). Owns its rights; borrows the facade.
struct PrincipalSession {
  core::AuthzSet rights;
  std::optional<std::string> namespace_;
  const KelnoFacade* facade = nullptr;
};

// Binds rights (and optionally a namespace) to the calling thread for one
// facade while it lives. Scopes nest: the newest entry for a facade wins.
// Must be destroyed on the thread that made it, innermost first.
class ThreadSession {
 public:
  ThreadSession(const KelnoFacade& facade, core::AuthzSet rights, std::optional<std::string> namespace_);
  ~ThreadSession();
  ThreadSession(const ThreadSession&) = delete;
  ThreadSession& operator=(const ThreadSession&) = delete;
};

// One item of cal_add_batch.
struct BatchItem {
  std::string grain_type;
  core::Json fields;
};

class KelnoFacade final : public CalStoreFacade {
 public:
  // Use with_session; public only for std::make_shared.
  KelnoFacade(std::unique_ptr<store::Kelno> store, std::optional<std::string> session_namespace,
              std::optional<std::string> actor);

  // ---- construction and identity ----
  // The facade over an opened store, unbound. Reads nothing from the store.
  static std::shared_ptr<KelnoFacade> with_session(std::unique_ptr<store::Kelno> store,
                                                   std::optional<std::string> session_namespace,
                                                   std::optional<std::string> actor);
  // Binds the principal; on an error the facade is dropped.
  static core::Result<std::shared_ptr<KelnoFacade>> with_principal(std::shared_ptr<KelnoFacade> facade,
                                                                   std::string_view principal);

  // Resolves the principal's current grants and binds them (restricted).
  // On an error the previous binding stays in force.
  core::Result<void> bind_principal(std::string_view principal) const;
  void bind(core::AuthzSet rights) const;
  core::Result<core::AuthzSet> resolve_rights(std::string_view principal) const;
  core::Result<PrincipalSession> principal_session(std::string_view principal) const;

  // The calling thread's session for this facade if any, else the bound set.
  core::AuthzSet rights() const;
  // rights().admin_everywhere(), without copying the rights.
  bool admin_everywhere() const;
  // The bound set, ignoring thread sessions.
  core::AuthzSet authz() const;
  std::string session_principal() const;
  // The calling thread's session namespace for this facade if it names one,
  // else the session namespace of the facade.
  std::optional<std::string> default_ns() const;

  // Any verb but read on a namespace whose first component is a mount alias
  // is STO-E004 (rights not consulted); then AuthzSet::check on `rights()`.
  core::Result<void> check_verb(core::Verb verb, std::string_view ns) const;
  // Read on each namespace by `rights()` as they are now, for the version
  // walks that may cross into namespaces other than the one asked.
  store::ReadableNs readable_namespaces() const;

  core::Result<std::int64_t> authz_epoch() const;

  // ---- host configuration (while no other holder shares the facade) ----
  void set_recall_deadline(std::optional<std::chrono::milliseconds> deadline) {
    recall_deadline_ = deadline;
    command_deadline_->set(deadline);
  }
  std::optional<std::chrono::milliseconds> recall_deadline() const { return recall_deadline_; }
  // What bounds each run of this handle's embed and rerank commands; follows
  // the recall deadline.
  store::SharedCommandDeadline command_deadline() const { return command_deadline_; }
  // Checks the alias (VAL-E001 unless [A-Za-z0-9_-]+, or when already
  // mounted), refuses a target naming this handle's own PostgreSQL memory
  // (`own_dsn`, when the handle is one), opens the target read-only and
  // mounts it. A file target that does not exist is STO-E005. The facade is
  // unchanged on any failure.
  core::Result<void> mount_read_only(std::string_view alias, std::string_view target,
                                     std::optional<std::string_view> own_dsn);
  // Registers an opened read-only store under an alias; replaces an earlier
  // store under the same alias.
  void mount(std::string alias, std::unique_ptr<store::Kelno> store);
  bool has_mount(std::string_view alias) const;

  // Drops the loaded saved-query and template registries, so that the next
  // use reads the "qry:" and "tpl:" rows again: for writers that put rows
  // there behind the registries' back (a bundle import, a pack install).
  void refresh_registries() const;

  // Joins the store handle's open-warnings list; takes the store mutex.
  void note_meta_warning(std::string text) const;

  // ---- store access ----
  // Runs `action` on the locked store and returns its result; checks no
  // rights. A poisoned store is an internal error. A principal with admin
  // on every namespace passes the store's gate of the engine's namespaces
  // (store/write/engine_write.hpp) for the action's writes; the engine's
  // own paths open that gate themselves.
  template <class F>
  auto with_store(F&& action) const {
    const store::EngineWrite engine(admin_everywhere());
    return store_.run(std::forward<F>(action));
  }
  // True on the thread that holds the store mutex, i.e. inside a host
  // callback the store is running.
  bool store_held_by_this_thread() const { return store_.held_by_this_thread(); }
  // Serialises the improvement loop's read-modify-write of its state on
  // this memory (held from reading the state to writing it back). Never
  // taken while the store mutex is held, so it cannot deadlock with it.
  std::mutex& loop_state_mutex() const { return loop_state_mutex_; }

  // ---- point reads (CalStoreFacade) ----
  core::Result<bool> exists(const core::Hash& hash) const override;
  // Any stored version, superseded ones included; MEM-E001 when nothing has
  // that address (never an empty optional).
  core::Result<std::optional<core::DeserializedGrain>> get(const core::Hash& hash) const override;
  // Every stored version in every namespace; needs read on "*".
  core::Result<std::uint64_t> count(const RecallParams& params) const override;
  core::Result<std::vector<VersionEntry>> get_history(std::string_view namespace_name, std::string_view subject,
                                                      std::string_view relation) const override;
  // The constructor's values; thread sessions are not consulted.
  std::optional<std::string> default_namespace() const override { return session_namespace_; }
  bool is_read_only() const override;
  std::optional<std::string> active_user() const override { return actor_; }
  // Host decision chains stay in the Python handle; ASSEMBLE judges nothing
  // through this facade.
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return nullptr; }
  // Holds a `const KelnoFacade*`.
  std::any as_any() const override { return this; }

  // ---- grants (CalStoreFacade) ----
  // GRANT and REVOKE need admin on "*"; SHOW GRANTS needs read on
  // "agent:authz". A grant is one new fact (granting twice stores two); a
  // revoke supersedes every current grant fact of the principal that shares
  // a verb with it, removing those verbs, all in one transaction, and
  // refuses (VAL-E001) a grant reaching namespaces the revoke does not name,
  // writing nothing then. SHOW GRANTS without a principal lists the
  // 1000 most recent grant facts, superseded ones included.
  core::Result<core::Hash> cal_grant(std::string_view principal, const std::vector<std::string>& verbs,
                                     const std::vector<std::string>& namespaces,
                                     std::optional<std::string_view> reason) const override;
  core::Result<std::uint64_t> cal_revoke(std::string_view principal, const std::vector<std::string>& verbs,
                                         const std::vector<std::string>& namespaces,
                                         std::optional<std::string_view> reason) const override;
  core::Result<std::vector<GrantRow>> cal_show_grants(std::optional<std::string_view> principal) const override;

  // ---- writes (facade_write.cpp) ----
  // The target namespace of a write is the fields' "namespace" when it is a
  // JSON string, else the session namespace, else "shared". Write is
  // checked on it (check_verb: a mount is never written through, whoever
  // asks); a grain whose fields carry no text namespace is stored in the
  // session namespace it was checked against.
  core::Result<core::Hash> cal_add(std::string_view grain_type, const core::Json& fields) const override;
  // cal_add; the options change nothing in the store and no warnings come
  // back.
  core::Result<AddResult> cal_add_with_options(std::string_view grain_type, const core::Json& fields,
                                               const AddOptions& options) const override;
  // (address, true) when stored; (the current head's address, false) when
  // the head of the grain's (namespace, subject, relation) already holds its
  // object, and then nothing is written.
  core::Result<std::pair<core::Hash, bool>> cal_add_if_novel(std::string_view grain_type,
                                                             const core::Json& fields) const;
  // All or nothing: every item is checked, then every item built, then the
  // whole batch is written in one transaction. Addresses in item order.
  core::Result<std::vector<core::Hash>> cal_add_batch(const std::vector<BatchItem>& items) const;
  // The same, with `release_items` run once the grains are built, on a
  // helper thread while the write's commit waits for the disk: it may free
  // `items` and whatever they were read from. Not run when the write ends
  // before its commit; the caller frees them then.
  core::Result<std::vector<core::Hash>> cal_add_batch(const std::vector<BatchItem>& items,
                                                      const std::function<void()>& release_items) const;
  // cal_add_batch, with the built grains' addresses compared with
  // `expected` (one per item, in order) before the write: on any difference
  // nothing is stored and the built addresses come back with `stored` false.
  struct CheckedBatch {
    std::vector<core::Hash> addresses;
    bool stored = false;
  };
  core::Result<CheckedBatch> cal_add_batch_checked(const std::vector<BatchItem>& items,
                                                   const std::optional<std::vector<core::Hash>>& expected,
                                                   const std::function<void()>& release_items = {}) const;
  // Supersede is checked on the target's namespace and, when it differs, on
  // the new version's. The new version's derived_from is the target's
  // address, whatever the fields say. MEM-E001 for an unknown target,
  // MEM-E002 for one already superseded by another version.
  core::Result<core::Hash> cal_supersede(const core::Hash& old_hash, std::string_view grain_type,
                                         const core::Json& fields) const override;

  // ---- recall (facade_recall.cpp) ----
  // Read is checked on every namespace the request resolves to; a request
  // naming none needs read on "*" and reads "shared". Namespaces "alias.x"
  // read the mount registered under alias. Free text or a subject takes the
  // hybrid recall; otherwise a listing by session, by creation time or
  // recent (a grain type is then required). The store mutex is released
  // before the hits are filtered and annotated.
  core::Result<std::vector<SearchHit>> recall(const RecallParams& params) const override;
  // The recall filters the SINCE/UNTIL window itself, so the executor does
  // not check it again per grain (nor widen the scan for it).
  RecallPushdown recall_pushdown() const override {
    RecallPushdown applied;
    applied.time_window = true;
    return applied;
  }

  // ---- graph, as-of, novelty, lineage, run and fork reads (facade_graph.cpp) ----
  // Read is checked on the session namespace (default_ns, else "shared"),
  // on each named namespace of the scoped forms, on "*" for the forks; the
  // walk is clamped to 1..4 hops and 256 entities, novelty to 1..64 matches.
  // DERIVED FROM: an unrestricted (or read-"*") caller sees every derived
  // grain; another needs read on the source's namespace and sees only the
  // derived grains it may read. The run trace's "produced" likewise lists
  // only readable grains.
  core::Result<std::vector<ForkGroupInfo>> open_forks() const override;
  // A run's harness configuration (a State at time 0 in "agent:harness", so
  // its address depends on the configuration alone) and the fact linking
  // "run:<id>" to it, in one batch; needs write on "agent:harness". The two
  // addresses, configuration first (host_records.cpp).
  core::Result<std::pair<core::Hash, core::Hash>> record_run_manifest(std::string_view run_id,
                                                                      std::string_view config) const;
  // A corpus export manifest (store/governance/corpus_exports.hpp); needs
  // write on "agent:harness".
  core::Result<core::Hash> record_corpus_export(std::string_view selector, std::string_view destination,
                                                const std::optional<std::string>& recipient,
                                                std::int64_t exported_at_ms,
                                                std::vector<std::string> subject_fingerprints,
                                                std::vector<std::string> source_hashes) const;
  // Registers a trained adapter as the fact "model:<serves_as>" mg:adapter,
  // pinned to a stored corpus manifest and an evalset; every check runs
  // before anything is written. Needs write on "agent:harness".
  core::Result<core::Hash> record_adapter(std::string_view reply, std::string_view manifest_hash,
                                          std::string_view evalset_hash, std::int64_t created_at_ms) const;
  // The store's integrity report (facade_verify.cpp); needs read on "*".
  core::Result<core::Json> cal_verify() const override;

  // ---- destruction (facade_forget.cpp) ----
  // Each writes one tier-2 record with the erasure, in its transaction, and
  // one "{delete,erase}.refused" record when a legal hold refuses it.
  // cal_delete checks delete on the grain's namespace (not for an
  // unrestricted principal, who is not made to read the grain first);
  // overriding needs admin there too, and a non-empty reason.
  core::Result<ErasureProof> cal_delete(const core::Hash& hash, std::optional<std::string_view> reason) const override;
  core::Result<ErasureProof> cal_delete_overriding(const core::Hash& hash, std::string_view reason) const override;
  // Identity erasure in the session namespace.
  core::Result<ErasureProof> cal_forget_user(std::string_view user, bool text_mentions,
                                             std::string_view reason) const override;
  core::Result<ErasureProof> cal_forget_user_overriding(std::string_view user, bool text_mentions,
                                                        std::string_view reason) const override;
  // Identity erasure in `ns`: erase on it, and admin when overriding a hold.
  // Audited with the target "subject:{fingerprint} ns:{ns}".
  core::Result<store::ErasureReport> erase_subject(std::string_view ns, std::string_view subject, bool text_mentions,
                                                   std::optional<std::string_view> reason, bool override_hold) const;
  // The age sweep of `ns` (every namespace when none: erase on "*"),
  // audited under `target`.
  core::Result<store::ErasureReport> erase_older_than(const std::optional<std::string>& ns, std::int64_t cutoff_ms,
                                                      std::optional<core::GrainType> grain_type,
                                                      std::optional<std::uint64_t> cap,
                                                      std::optional<std::string_view> reason,
                                                      std::string target) const;
  // PURGE: the namespace given, else the facade's session namespace (a
  // thread session is not consulted), else "shared"; the cutoff is the
  // system clock less the age.
  core::Result<std::uint64_t> cal_purge_stale(std::optional<std::string_view> namespace_name, std::uint64_t limit,
                                              std::optional<std::string_view> grain_type, double min_age_days,
                                              std::string_view reason) const override;

  // The grains an identity erasure of the session namespace would erase,
  // through egress, with the identity names matched; read on that
  // namespace. An identity with no grains gives empty lists.
  core::Result<SubjectReportResult> cal_subject_report(std::string_view subject_id,
                                                       bool text_mentions) const override;

  // ---- text anonymization services (facade_anon_text.cpp) ----
  // The identities the gate knows for the session namespace (default_ns),
  // only when the caller may read that namespace: otherwise none, so a scan
  // never tells a caller who is known in a namespace it cannot read.
  core::Result<std::vector<std::string>> known_identities() const;
  // {"text":NFC text,"detections":[…]} under the policy (the default
  // policy when none): tier 0 and the policy's own values only, never the
  // installed detector backends. Needs no right.
  core::Result<std::string> scan_text(std::string_view text, std::optional<std::string_view> policy_json) const;
  // {"text","mapping","mapping_id","replaced"}; `key_hex` (any even number
  // of hex digits) keys the mapping id, and the tokens under scope
  // "memory". The mapping is the caller's: the handle keeps nothing.
  core::Result<std::string> anonymize_text(std::string_view text, std::optional<std::string_view> policy_json,
                                           std::optional<std::string_view> key_hex) const;
  // {"text","replaced","unmatched"} for tokens of the default template.
  core::Result<std::string> rehydrate_text(std::string_view text, std::string_view mapping_json) const;
  // {"revealed":{token: value or null}}; admin on `ns`. One tier-2 "reveal"
  // record naming only fingerprints of the revealed values is appended
  // before anything is returned; a failed append fails the call.
  core::Result<std::string> reveal_tokens(std::string_view ns, const std::vector<std::string>& tokens) const;
  // [{"mapping","mapping_id","ns"}] of this process's live egress mappings,
  // for the namespaces the caller holds admin on, each audited like a
  // reveal (one record per namespace, appended first).
  core::Result<std::string> anon_mappings() const;

  // ---- merge and statistics (facade_merge.cpp) ----
  // Supersedes every head of an open fork with one new fact in one
  // transaction; supersede on the session namespace. VAL-E001 with fewer
  // than two heads.
  core::Result<core::Hash> cal_merge(std::string_view subject, std::string_view relation, std::string_view object,
                                     double confidence, std::string_view reason) const override;
  // Read on "*".
  core::Result<core::Json> cal_stats() const override;

  // ---- egress anonymization floor and report (facade_anon_egress.cpp) ----
  // The host's floor: egress anonymization of every namespace without a
  // declared policy (and of "off" policies). Never stored in the memory.
  bool anonymize_egress_floor() const;
  // Raising needs no right; lowering needs admin on "*", even when the floor
  // is already off. A refusal leaves the floor as it was.
  core::Result<void> set_anonymize_egress_floor(bool on) const;
  // {"floor","mappings":[{"mapping_id","ns"}],"namespaces"}: the namespaces
  // whose declared mode is exactly "egress" and this process's live egress
  // mappings (ids only). None with no such namespace and the floor off.
  // Never fails: mappings that cannot be listed count as none.
  std::optional<core::Json> anon_egress_report() const override;

  // ---- operations built elsewhere: each refuses naming itself ----
  void note_assembly_budget(bool overflowed) const override;
  void note_assembly_manifest(const AssemblyManifest& manifest) const override;
  core::Result<void> define_template(std::string_view name, std::string_view source,
                                     std::optional<std::string_view> description,
                                     std::optional<std::string_view> parent,
                                     const std::vector<std::string>& grain_types) const override;
  core::Result<void> drop_template(std::string_view name) const override;
  core::Result<std::vector<core::Json>> cal_related_scoped(std::string_view start,
                                                           const std::vector<std::string>& namespaces,
                                                           const std::vector<std::string>& relations,
                                                           std::string_view direction, std::uint32_t depth,
                                                           std::uint64_t limit) const override;
  core::Result<std::vector<std::pair<std::string, core::Json>>> cal_entity_at_scoped(
      const std::vector<std::string>& namespaces, std::string_view subject, std::string_view relation,
      std::int64_t at_ms, std::string_view axis) const override;
  core::Result<std::vector<core::Json>> cal_related(std::string_view start, const std::vector<std::string>& relations,
                                                    std::string_view direction, std::uint32_t depth,
                                                    std::uint64_t limit) const override;
  core::Result<std::vector<std::pair<std::string, double>>> cal_novelty(std::string_view text,
                                                                        std::optional<std::string_view> subject,
                                                                        std::optional<std::string_view> relation,
                                                                        std::uint64_t limit) const override;
  core::Result<std::optional<core::Json>> cal_entity_at(std::string_view subject, std::string_view relation,
                                                        std::int64_t at_ms, std::string_view axis) const override;
  core::Result<core::Json> cal_run_trace(std::string_view run_id, std::uint64_t limit) const override;
  core::Result<std::vector<core::Json>> cal_runs_touching(const core::Hash& hash, std::uint64_t depth) const override;
  core::Result<std::vector<core::Json>> cal_derived_from(const core::Hash& hash) const override;
  core::Result<core::Hash> cal_remember(std::string_view content, std::optional<std::string_view> session_id,
                                        std::optional<std::string_view> role,
                                        std::optional<std::string_view> run_id) const override;
  std::vector<TemplateInfo> list_templates() const override;
  std::optional<TemplateInfo> get_template(std::string_view name) const override;
  void record_template_run(std::string_view name) const override;
  core::Result<void> define_query(std::string_view name, std::string_view body,
                                  std::optional<std::string_view> description,
                                  const std::vector<QueryParam>& params) const override;
  core::Result<void> drop_query(std::string_view name) const override;
  std::vector<SavedQueryInfo> list_queries() const override;
  std::optional<SavedQueryInfo> get_query(std::string_view name) const override;
  core::Result<void> update_query_last_run(std::string_view name) const override;

 private:
  // The namespace a grain lives in for rights: its "namespace" field when
  // text, else "shared".
  static std::string grain_namespace(const core::DeserializedGrain& grain);
  // default_ns(), else "shared".
  std::string session_ns() const;

  // The target namespace of a write, and whether it came from the session
  // namespace (and so must be stamped into the fields).
  struct WriteTarget {
    std::string ns;
    bool stamp = false;
  };
  WriteTarget write_target(const core::Json& fields) const;
  // Deletes one grain, audited; see cal_delete.
  core::Result<ErasureProof> delete_grain(const core::Hash& hash, std::optional<std::string_view> reason,
                                          bool override_hold) const;
  // Records a legal hold's refusal; a failure to record it is dropped.
  void audit_refusal(std::string_view action, std::string_view target, const core::KelnoError& refusal) const;
  // The fields a write builds from when they differ from the caller's: the
  // namespace's ingress transform applied, and the checked session
  // namespace stamped in. None: build from the fields as given. Takes the
  // store mutex itself.
  core::Result<std::optional<core::Json>> ingress_fields(const core::Json& fields, const WriteTarget& target) const;
  // The mount serving `alias`, or null.
  const LockedStore* mount_store(std::string_view alias) const;

  const std::optional<std::string> session_namespace_;
  const std::optional<std::string> actor_;
  std::optional<std::chrono::milliseconds> recall_deadline_;
  // Made by the constructor (out of line, like the shared pointer's control
  // block it instantiates).
  std::shared_ptr<store::CommandDeadline> command_deadline_;
  std::map<std::string, std::unique_ptr<LockedStore>, std::less<>> mounts_;
  LockedStore store_;
  mutable std::mutex loop_state_mutex_;
  // Copying or replacing an AuthzSet cannot leave it half-written (a failed
  // copy leaves the source intact; replacement is a move), so this lock
  // needs no poisoned flag.
  mutable std::shared_mutex authz_mutex_;
  mutable core::AuthzSet authz_;
  // The named templates FORMAT and DESCRIBE resolve; the built-in presets
  // are always present.
  // Loaded from the "tpl:" meta rows on first use, then kept for the
  // facade's lifetime. Lock order: this lock, then the store mutex.
  mutable std::mutex templates_mutex_;
  mutable std::optional<TemplateRegistry> templates_;
  TemplateRegistry& loaded_templates() const;
  std::optional<PersistedTemplate> snapshot_template(std::string_view name) const;
  // The saved queries RUN and DESCRIBE resolve, the built-ins always among
  // them; loaded from the "qry:" meta rows on first use like the templates.
  // Lock order: this lock, then the store mutex.
  mutable std::mutex queries_mutex_;
  mutable std::optional<QueryRegistry> queries_;
  // Call with queries_mutex_ held.
  QueryRegistry& loaded_queries() const;
  std::optional<PersistedQuery> snapshot_query(std::string_view name) const;
  core::Result<void> persist_query(std::string_view name, const PersistedQuery& query) const;
  // A meta row (or a whole scan, name "*") that could not be loaded.
  void note_load_warning(std::string_view kind, std::string_view name, std::string_view error) const;
};

// "{operation} is not yet supported by the store facade" (SYS-E001), for
// trait operations this facade does not implement yet.
core::KelnoError not_yet_supported(std::string_view operation);

}  // namespace kelno::cal
