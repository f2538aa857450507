/*
 * Declares the two abstract interfaces that statement code calls through: the store facade and the
 * optional governance host. A statement passes its operands to the facade and maps the Result to a
 * payload or a CAL error, so the code and kind of an implementation's error decide what is
 * reported. Host calls receive the facade as an argument, so a host works on the same memory as
 * the statement. GovernanceError carries a host's failure back, with the shared error kept only
 * when there was one.
 */
#pragma once
// CalStoreFacade: the one seam between CAL statement execution and a memory.
// The executor never sees the store; every read and write of a statement is
// one call below. Implementations are shared across threads (owned through
// std::shared_ptr) and do their own locking; every operation is const.
//
// The slot order is the order of the declarations. Operations with a body
// here are the fallbacks an implementation may keep.
//
// GovernanceHost: what a host attaches to an executor to back RUN LOOP,
// APPROVE/REJECT, APPLY, ROLLBACK and the loop sections of DESCRIBE.
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cal/exec/store_types.hpp"
#include "core/result.hpp"

namespace kelno::core::decide {
// A declaration is enough here, since decider() only names the type inside a shared_ptr.
class DecisionBackend;
}

namespace kelno::cal {

// Pure operations must be supplied by an implementation; the others have fallbacks that range from
// an empty answer to an error. As the operations are const, an implementation that keeps state in
// itself needs mutable members or a handle to that state.
class CalStoreFacade {
 public:
  CalStoreFacade() = default;
  CalStoreFacade(const CalStoreFacade&) = delete;
  CalStoreFacade& operator=(const CalStoreFacade&) = delete;
  // The default operations below are out of line (facade.cpp): their
  // results would otherwise be instantiated in every unit reading this.
  virtual ~CalStoreFacade();

  // A caller that filters the hits afterwards must choose the limit in params with that in mind,
  // since hits it drops are not replaced. HISTORY with a WHERE takes a scan window for this
  // reason.
  virtual core::Result<std::vector<SearchHit>> recall(const RecallParams& params) const = 0;
  virtual core::Result<bool> exists(const core::Hash& hash) const = 0;
  // A missing grain may come back as an empty optional or as an error with code MEM-E001. HISTORY
  // treats both as not found, and a caller has to test for both before dereferencing.
  virtual core::Result<std::optional<core::DeserializedGrain>> get(const core::Hash& hash) const = 0;
  virtual core::Result<std::uint64_t> count(const RecallParams& params) const = 0;
  // The three names select one chain. HISTORY passes an empty string for a field the grain lacks,
  // so an implementation must cope with empty arguments. An error here fails HISTORY of a single
  // hash but only skips one chain in a WHERE selection.
  virtual core::Result<std::vector<VersionEntry>> get_history(std::string_view namespace_name,
                                                              std::string_view subject,
                                                              std::string_view relation) const = 0;
  virtual std::optional<std::string> default_namespace() const = 0;
  virtual bool is_read_only() const = 0;
  virtual std::optional<std::string> active_user() const = 0;

  // The fallback of cal_add_with_options calls this, so an implementation must not build this one
  // on that fallback, or the two call each other without end.
  virtual core::Result<core::Hash> cal_add(std::string_view grain_type, const core::Json& fields) const = 0;
  // Override this to honour AddOptions; the fallback drops them.
  virtual core::Result<AddResult> cal_add_with_options(std::string_view grain_type,
                                                       const core::Json& fields,
                                                       const AddOptions& options) const;
  virtual core::Result<core::Hash> cal_supersede(const core::Hash& old_hash, std::string_view grain_type,
                                                 const core::Json& fields) const = 0;
  // Unless overridden, this answers with an internal error and writes nothing.
  virtual core::Result<AccumulateResult> cal_accumulate(
      std::string_view /*grain_type*/, const AccumulateTarget& /*target*/,
      const std::vector<std::pair<std::string, double>>& /*deltas*/,
      const core::Json& /*set_fields*/) const;

  virtual CalCapabilities describe_capabilities() const;
  virtual std::vector<core::Json> describe_grain_types() const;
  virtual std::vector<FieldInfo> describe_fields(std::optional<core::GrainType> kind) const;
  virtual void note_assembly_budget(bool overflowed) const = 0;
  // The decision backend ASSEMBLE may consult to judge relevance; none
  // means nothing is judged.
  virtual std::shared_ptr<const core::decide::DecisionBackend> decider() const = 0;
  virtual std::optional<core::Json> anon_egress_report() const = 0;
  virtual void note_assembly_manifest(const AssemblyManifest& manifest) const = 0;

  // The wording of a failure matters: DEFINE TEMPLATE searches the error text for marks such as
  // CAL-E04 or "syntax" to report a template syntax error. An absent description or parent arrives
  // as nullopt, not as an empty string.
  virtual core::Result<void> define_template(std::string_view name, std::string_view source,
                                             std::optional<std::string_view> description,
                                             std::optional<std::string_view> parent,
                                             const std::vector<std::string>& grain_types) const = 0;
  virtual core::Result<void> drop_template(std::string_view name) const = 0;
  // Heads are compared with result hashes as text, so they must use the same hex form as
  // CalGrainResult::hash. Both the fork marks on results and SHOW FORKS read this list.
  virtual core::Result<std::vector<ForkGroupInfo>> open_forks() const = 0;
  virtual core::Result<std::vector<std::size_t>> rerank_passages(
      std::string_view query, const std::vector<std::string>& passages, std::size_t count) const;

  virtual core::Result<ErasureProof> cal_delete_overriding(const core::Hash& hash,
                                                           std::string_view reason) const = 0;
  virtual core::Result<ErasureProof> cal_forget_user_overriding(std::string_view user, bool text_mentions,
                                                                std::string_view reason) const = 0;
  virtual core::Result<ErasureProof> cal_delete(const core::Hash& hash,
                                                std::optional<std::string_view> reason) const = 0;
  virtual core::Result<ErasureProof> cal_forget_user(std::string_view user, bool text_mentions,
                                                     std::string_view reason) const = 0;
  virtual core::Result<ErasureProof> cal_forget_scope(std::string_view scope) const;
  virtual core::Result<SubjectReportResult> cal_subject_report(std::string_view subject_id,
                                                               bool text_mentions) const = 0;
  virtual std::any as_any() const = 0;
  virtual core::Result<core::Hash> cal_merge(std::string_view subject, std::string_view relation,
                                             std::string_view object, double confidence,
                                             std::string_view reason) const = 0;
  // Takes the operands of cal_related plus a list of namespaces. The depth is 32 bits wide, so a
  // wider number from a statement has to be capped before the call, as related_args does.
  virtual core::Result<std::vector<core::Json>> cal_related_scoped(
      std::string_view start, const std::vector<std::string>& namespaces,
      const std::vector<std::string>& relations, std::string_view direction, std::uint32_t depth,
      std::uint64_t limit) const = 0;
  virtual core::Result<std::vector<std::pair<std::string, core::Json>>> cal_entity_at_scoped(
      const std::vector<std::string>& namespaces, std::string_view subject, std::string_view relation,
      std::int64_t at_ms, std::string_view axis) const = 0;
  virtual core::Result<std::vector<core::Json>> cal_related(std::string_view start,
                                                            const std::vector<std::string>& relations,
                                                            std::string_view direction,
                                                            std::uint32_t depth,
                                                            std::uint64_t limit) const = 0;
  virtual core::Result<std::vector<std::pair<std::string, double>>> cal_novelty(
      std::string_view text, std::optional<std::string_view> subject,
      std::optional<std::string_view> relation, std::uint64_t limit) const = 0;
  virtual core::Result<std::optional<core::Json>> cal_entity_at(std::string_view subject,
                                                                std::string_view relation,
                                                                std::int64_t at_ms,
                                                                std::string_view axis) const = 0;
  virtual core::Result<core::Json> cal_run_trace(std::string_view run_id, std::uint64_t limit) const = 0;
  virtual core::Result<std::vector<core::Json>> cal_runs_touching(const core::Hash& hash,
                                                                  std::uint64_t depth) const = 0;
  virtual core::Result<std::vector<core::Json>> cal_derived_from(const core::Hash& hash) const = 0;
  virtual core::Result<core::Json> cal_stats() const = 0;
  virtual core::Result<core::Json> cal_verify() const = 0;
  virtual core::Result<core::Hash> cal_remember(std::string_view content,
                                                std::optional<std::string_view> session_id,
                                                std::optional<std::string_view> role,
                                                std::optional<std::string_view> run_id) const = 0;
  // A refused right has to come back with a code starting with AUT-, otherwise GRANT answers
  // "unsupported" and not with an error. The verbs arrive as the statement's own strings, so an
  // unknown one has to be caught here.
  virtual core::Result<core::Hash> cal_grant(std::string_view principal,
                                             const std::vector<std::string>& verbs,
                                             const std::vector<std::string>& namespaces,
                                             std::optional<std::string_view> reason) const = 0;
  virtual core::Result<std::uint64_t> cal_revoke(std::string_view principal,
                                                 const std::vector<std::string>& verbs,
                                                 const std::vector<std::string>& namespaces,
                                                 std::optional<std::string_view> reason) const = 0;
  virtual core::Result<std::vector<GrantRow>> cal_show_grants(
      std::optional<std::string_view> principal) const = 0;
  virtual core::Result<std::uint64_t> cal_purge_stale(std::optional<std::string_view> namespace_name,
                                                      std::uint64_t limit,
                                                      std::optional<std::string_view> grain_type,
                                                      double min_age_days,
                                                      std::string_view reason) const = 0;
  virtual std::vector<TemplateInfo> list_templates() const = 0;
  virtual std::optional<TemplateInfo> get_template(std::string_view name) const = 0;
  virtual void record_template_run(std::string_view name) const = 0;
  // An error of kind Validation is reported as an invalid query body, unless its code marks a
  // refused right. Other kinds go through the usual store mapping, so a read-only store should not
  // answer with Validation.
  virtual core::Result<void> define_query(std::string_view name, std::string_view body,
                                          std::optional<std::string_view> description,
                                          const std::vector<QueryParam>& params) const = 0;
  virtual core::Result<void> drop_query(std::string_view name) const = 0;
  virtual std::vector<SavedQueryInfo> list_queries() const = 0;
  virtual std::optional<SavedQueryInfo> get_query(std::string_view name) const = 0;
  virtual core::Result<void> update_query_last_run(std::string_view name) const = 0;

  // Which pushed-down recall constraints `recall` honours itself. The
  // executor checks the others per grain after the recall.
  virtual RecallPushdown recall_pushdown() const;
};

// A governance host's failure. A refused right keeps its shared error, so
// the statement reports it as a refusal (CAL-E121); anything else is the
// host's own display text, reported as it is (wrapping it in a shared error
// would put a second code in front of the host's).
struct GovernanceError {
  // Both factories fill this, so a failure can be shown without looking at the shared error.
  std::string text;
  // May be empty, so test it before use. Only a shared error whose code starts with AUT- turns the
  // statement into a refusal.
  std::optional<core::KelnoError> shared;

  static GovernanceError of(core::KelnoError error);
  // Leaves the shared error empty, so the statement can only answer "unsupported", even when the
  // text speaks of a missing right.
  static GovernanceError message(std::string text);
};

template <class T>
using GovernanceResult = std::expected<T, GovernanceError>;

// Optional: an executor may have none, and the statements test for that before calling. The facade
// comes with each call, so a host need not own one.
class GovernanceHost {
 public:
  GovernanceHost() = default;
  GovernanceHost(const GovernanceHost&) = delete;
  GovernanceHost& operator=(const GovernanceHost&) = delete;
  virtual ~GovernanceHost();

  virtual GovernanceResult<core::Json> run_loop(const CalStoreFacade& facade,
                                                const RunLoopOptions& options) const = 0;
  // Serves both APPROVE and REJECT; the reject flag is all that tells them apart, so a host must
  // branch on it.
  virtual GovernanceResult<void> review(const CalStoreFacade& facade, std::string_view rec_hash, bool reject,
                                        std::string_view reason) const = 0;
  // The executor passes its allow_destructive setting and does not test it for APPLY, so the host
  // has to hold back destructive recommendations when it is false. The returned bool goes into the
  // payload.
  virtual GovernanceResult<bool> apply(const CalStoreFacade& facade, std::string_view rec_hash,
                                       std::string_view reason, bool allow_destructive) const = 0;
  virtual GovernanceResult<void> rollback(const CalStoreFacade& facade, std::string_view rec_hash,
                                          std::string_view reason) const = 0;
  // Section 0 loop, 1 analyzers, 2 outcomes, 3 policy.
  virtual GovernanceResult<core::Json> describe(const CalStoreFacade& facade, std::uint8_t section) const = 0;
};

}  // namespace kelno::cal
