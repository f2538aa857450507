/*
 * Gives executor tests a store they can script: a test fills public members with hits, forks,
 * errors or capabilities, runs a query, then looks at the recall parameters that came in. Small
 * builders make hits with predictable hashes, so expected output can be written down by hand. The
 * read path answers from the scripted members, and operations the facade does not serve end in one
 * shared refusal. Nothing written through the facade reaches the stored hits, so a test has to set
 * them up itself before it runs a query.
 */
#pragma once
// A small in-memory CalStoreFacade for executor tests. `recall` returns the
// stored grains of the asked kind, in insertion order, up to the asked
// limit, and remembers every RecallParams it was given; it applies no other
// constraint, and reports none as applied unless `pushdown` says so.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cal/exec/facade.hpp"
#include "core/kelno_error.hpp"

namespace kelno::cal::testing {

// The seed fills the whole hash, then the salt replaces the last byte. test_hash(7) is 31 bytes of
// 7 and a final 0, and test_hash(7, 1) differs from it in that last byte alone, so two hashes can
// share a long prefix and still be distinct.
inline core::Hash test_hash(std::uint8_t seed, std::uint8_t salt = 0) {
  core::Hash::Bytes bytes{};
  bytes.fill(seed);
  bytes[31] = salt;
  return core::Hash(bytes);
}

// `fields` has to be a JSON object, because the copy loop asks each iterator for its key. The
// header keeps its defaults and the four optional parts after the score stay empty, so a test that
// needs one of them sets it on the returned hit.
inline SearchHit make_hit(core::GrainType kind, core::Json fields, std::uint8_t seed, std::uint8_t salt = 0,
                          double score = 1.0) {
  core::DeserializedGrain grain{core::MgHeader{}, kind, {}, test_hash(seed, salt)};
  for (auto it = fields.begin(); it != fields.end(); ++it) grain.fields.emplace(it.key(), it.value());
  return SearchHit{std::move(grain), score, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

inline SearchHit fact(std::string subject, std::string object, double confidence, std::uint8_t seed,
                      std::uint8_t salt = 0) {
  return make_hit(core::GrainType::Fact,
                  core::Json{{"subject", std::move(subject)},
                             {"relation", "likes"},
                             {"object", std::move(object)},
                             {"confidence", confidence}},
                  seed, salt);
}

// State is held in plain public members that are read at the moment of each call, so a test may
// change them between two queries on the same facade. The overrides are const, and the call log is
// the one member they modify.
class TestFacade : public CalStoreFacade {
 public:
  // Order matters: recall walks this list from the front and does not sort by score, so a limit
  // keeps the earliest entries even if later ones score higher.
  std::vector<SearchHit> hits;
  // Only reported through is_read_only(); cal_add gives the same answer whichever way it is set.
  bool read_only = false;
  std::optional<std::string> namespace_name;
  // Stays in force for each recall until the test clears it.
  std::optional<core::KelnoError> recall_error;
  std::optional<core::KelnoError> forks_error;
  std::vector<ForkGroupInfo> forks;
  // Offered to ASSEMBLE as the facade's decision backend.
  std::shared_ptr<const core::decide::DecisionBackend> judge;
  // Announced but not acted on: a change here alters what the executor is told, while recall
  // filters exactly as before.
  RecallPushdown pushdown;

  // Mutable because recall is a const method. Entries are in call order and are not cleared
  // between queries, so a test that runs two queries finds the calls of both.
  mutable std::vector<RecallParams> recalls;

  // Needs at least one earlier recall, since back() on an empty vector is undefined. The reference
  // is good only until the next recall, whose push_back may move the stored entries.
  const RecallParams& last() const { return recalls.back(); }

  core::Result<std::vector<SearchHit>> recall(const RecallParams& params) const override {
    // Logged before the error check, so a test can look at the parameters of a call that was made
    // to fail.
    recalls.push_back(params);
    if (recall_error) return std::unexpected(*recall_error);
    std::vector<SearchHit> out;
    for (const auto& h : hits) {
      // The limit counts hits already accepted, not entries visited. With a Fact, an Observation
      // and a Fact stored, a Fact kind and a limit of 2, the Observation is skipped and both facts
      // come back. A limit of 0 stops before the first entry.
      if (params.limit && out.size() >= *params.limit) break;
      if (params.grain_type && h.grain.grain_type != *params.grain_type) continue;
      out.push_back(h);
    }
    return out;
  }
  // Does not consult `hits`: even the hash of a stored hit is reported as absent.
  core::Result<bool> exists(const core::Hash&) const override { return false; }
  // A lookup that succeeds and finds nothing, which is not the same as an error.
  core::Result<std::optional<core::DeserializedGrain>> get(const core::Hash&) const override {
    return std::optional<core::DeserializedGrain>{};
  }
  // Counts the whole list whatever the parameters say, so it can exceed what recall returns for
  // the same kind or limit.
  core::Result<std::uint64_t> count(const RecallParams&) const override { return hits.size(); }
  core::Result<std::vector<VersionEntry>> get_history(std::string_view, std::string_view,
                                                      std::string_view) const override {
    return std::vector<VersionEntry>{};
  }
  std::optional<std::string> default_namespace() const override { return namespace_name; }
  bool is_read_only() const override { return read_only; }
  std::optional<std::string> active_user() const override { return std::nullopt; }
  // Succeeds without storing anything and gives the same hash for each call, so two adds cannot be
  // told apart by their result.
  core::Result<core::Hash> cal_add(std::string_view, const core::Json&) const override { return test_hash(0xAD); }
  core::Result<core::Hash> cal_supersede(const core::Hash&, std::string_view, const core::Json&) const override {
    return unavailable<core::Hash>();
  }
  void note_assembly_budget(bool) const override {}
  std::shared_ptr<const core::decide::DecisionBackend> decider() const override { return judge; }
  std::optional<core::Json> anon_egress_report() const override { return std::nullopt; }
  void note_assembly_manifest(const AssemblyManifest&) const override {}
  core::Result<void> define_template(std::string_view, std::string_view, std::optional<std::string_view>,
                                     std::optional<std::string_view>,
                                     const std::vector<std::string>&) const override {
    return unavailable<void>();
  }
  core::Result<void> drop_template(std::string_view) const override { return unavailable<void>(); }
  core::Result<std::vector<ForkGroupInfo>> open_forks() const override {
    // The scripted error wins over the scripted groups. With neither set the answer is an empty
    // list, not a refusal.
    if (forks_error) return std::unexpected(*forks_error);
    return forks;
  }
  core::Result<ErasureProof> cal_delete_overriding(const core::Hash&, std::string_view) const override {
    return unavailable<ErasureProof>();
  }
  core::Result<ErasureProof> cal_forget_user_overriding(std::string_view, bool, std::string_view) const override {
    return unavailable<ErasureProof>();
  }
  core::Result<ErasureProof> cal_delete(const core::Hash&, std::optional<std::string_view>) const override {
    return unavailable<ErasureProof>();
  }
  core::Result<ErasureProof> cal_forget_user(std::string_view, bool, std::string_view) const override {
    return unavailable<ErasureProof>();
  }
  core::Result<SubjectReportResult> cal_subject_report(std::string_view, bool) const override {
    return unavailable<SubjectReportResult>();
  }
  // The method is const, so the any holds a `const TestFacade*`; any_cast matches types exactly
  // and has to name that pointer type.
  std::any as_any() const override { return this; }
  core::Result<core::Hash> cal_merge(std::string_view, std::string_view, std::string_view, double,
                                     std::string_view) const override {
    return unavailable<core::Hash>();
  }
  core::Result<std::vector<core::Json>> cal_related_scoped(std::string_view, const std::vector<std::string>&,
                                                           const std::vector<std::string>&, std::string_view,
                                                           std::uint32_t, std::uint64_t) const override {
    return unavailable<std::vector<core::Json>>();
  }
  core::Result<std::vector<std::pair<std::string, core::Json>>> cal_entity_at_scoped(
      const std::vector<std::string>&, std::string_view, std::string_view, std::int64_t,
      std::string_view) const override {
    return unavailable<std::vector<std::pair<std::string, core::Json>>>();
  }
  core::Result<std::vector<core::Json>> cal_related(std::string_view, const std::vector<std::string>&,
                                                    std::string_view, std::uint32_t, std::uint64_t) const override {
    return unavailable<std::vector<core::Json>>();
  }
  core::Result<std::vector<std::pair<std::string, double>>> cal_novelty(std::string_view,
                                                                        std::optional<std::string_view>,
                                                                        std::optional<std::string_view>,
                                                                        std::uint64_t) const override {
    return unavailable<std::vector<std::pair<std::string, double>>>();
  }
  core::Result<std::optional<core::Json>> cal_entity_at(std::string_view, std::string_view, std::int64_t,
                                                        std::string_view) const override {
    return unavailable<std::optional<core::Json>>();
  }
  core::Result<core::Json> cal_run_trace(std::string_view, std::uint64_t) const override {
    return unavailable<core::Json>();
  }
  core::Result<std::vector<core::Json>> cal_runs_touching(const core::Hash&, std::uint64_t) const override {
    return unavailable<std::vector<core::Json>>();
  }
  core::Result<std::vector<core::Json>> cal_derived_from(const core::Hash&) const override {
    return unavailable<std::vector<core::Json>>();
  }
  core::Result<core::Json> cal_stats() const override { return unavailable<core::Json>(); }
  core::Result<core::Json> cal_verify() const override { return unavailable<core::Json>(); }
  core::Result<core::Hash> cal_remember(std::string_view, std::optional<std::string_view>,
                                        std::optional<std::string_view>,
                                        std::optional<std::string_view>) const override {
    return unavailable<core::Hash>();
  }
  core::Result<core::Hash> cal_grant(std::string_view, const std::vector<std::string>&,
                                     const std::vector<std::string>&, std::optional<std::string_view>) const override {
    return unavailable<core::Hash>();
  }
  core::Result<std::uint64_t> cal_revoke(std::string_view, const std::vector<std::string>&,
                                         const std::vector<std::string>&,
                                         std::optional<std::string_view>) const override {
    return unavailable<std::uint64_t>();
  }
  core::Result<std::vector<GrantRow>> cal_show_grants(std::optional<std::string_view>) const override {
    return unavailable<std::vector<GrantRow>>();
  }
  core::Result<std::uint64_t> cal_purge_stale(std::optional<std::string_view>, std::uint64_t,
                                              std::optional<std::string_view>, double,
                                              std::string_view) const override {
    return unavailable<std::uint64_t>();
  }
  // This signature has no error channel, so the answer is an empty list, while defining or
  // dropping a template is refused.
  std::vector<TemplateInfo> list_templates() const override { return {}; }
  std::optional<TemplateInfo> get_template(std::string_view) const override { return std::nullopt; }
  void record_template_run(std::string_view) const override {}
  core::Result<void> define_query(std::string_view, std::string_view, std::optional<std::string_view>,
                                  const std::vector<QueryParam>&) const override {
    return unavailable<void>();
  }
  core::Result<void> drop_query(std::string_view) const override { return unavailable<void>(); }
  std::vector<SavedQueryInfo> list_queries() const override { return {}; }
  std::optional<SavedQueryInfo> get_query(std::string_view) const override { return std::nullopt; }
  core::Result<void> update_query_last_run(std::string_view) const override { return unavailable<void>(); }
  RecallPushdown recall_pushdown() const override { return pushdown; }

 private:
  // The type has to be spelled out at each call because the empty argument list gives nothing to
  // deduce it from. The error is built without a T, so the same helper serves Result<void> and
  // types with no default value.
  template <class T>
  static core::Result<T> unavailable() {
    return std::unexpected(core::KelnoError::internal("not in the test facade"));
  }
};

}  // namespace kelno::cal::testing
