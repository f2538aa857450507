#pragma once
// The records that cross the CalStoreFacade trait: what a recall is asked
// for, what comes back, and the small result records of the write and
// governance operations. The executor fills and reads them; the store-side
// implementation of the trait interprets them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cal/ast/condition.hpp"
#include "cal/budget_ceiling.hpp"
#include "core/grain/grain_type.hpp"
#include "core/hash.hpp"
#include "core/json/json_value.hpp"
#include "core/record/deserialized_grain.hpp"

namespace kelno::cal {

// WITH rerank: mode, optional model, a reserved second value and the number
// of candidates handed to the reranker.
struct RerankRequest {
  std::uint32_t mode = 0;
  std::optional<std::string> model{};
  std::uint32_t reserved = 0;
  std::uint64_t candidates = 30;
  friend bool operator==(const RerankRequest&, const RerankRequest&) = default;
};

struct SessionCensusSettings {
  double weight = 0.35;
  std::uint8_t sessions = 2;
  std::uint8_t per_session_cap = 10;
  friend bool operator==(const SessionCensusSettings&, const SessionCensusSettings&) = default;
};

struct ExhaustiveSettings {
  double threshold = 0.6;
  std::uint16_t batch = 10;
  std::uint16_t max_batches = 20;
  std::uint8_t rounds = 3;
  bool enabled = true;
  friend bool operator==(const ExhaustiveSettings&, const ExhaustiveSettings&) = default;
};

// Everything one recall needs. Every optional member left unset means "no
// constraint" (or the store's default).
struct RecallParams {
  std::optional<std::uint64_t> limit{};
  std::optional<double> min_score{};
  std::optional<double> recency_weight{};
  std::optional<std::uint64_t> session_coverage{};
  std::optional<std::uint64_t> max_namespaces{};
  std::optional<double> session_affinity{};
  std::optional<double> subject_affinity{};
  std::optional<SessionCensusSettings> session_census{};
  std::optional<RerankRequest> rerank{};

  std::optional<std::string> query{};  // free text
  std::optional<std::string> subject{};
  std::optional<std::vector<std::string>> subjects{};
  std::optional<std::string> namespace_name{};
  std::optional<std::vector<std::string>> namespaces{};
  std::optional<std::string> user_id{};

  std::optional<std::string> order_by{};  // only "created_at" is ever sent
  bool descending = false;

  // The time window as written (SINCE / UNTIL / BETWEEN / WHERE time =) and
  // its bounds in milliseconds since the Unix epoch, both inclusive.
  std::optional<std::string> time_window{};
  std::optional<std::int64_t> since_ms{};
  std::optional<std::int64_t> until_ms{};

  std::optional<float> diversity{};
  std::optional<ExhaustiveSettings> exhaustive{};
  bool multi_hop = false;
  std::uint8_t multi_hop_depth = 0;
  std::optional<bool> current_only{};  // false: superseded versions included

  bool contradiction_detection = false;
  bool score_breakdown = false;
  bool provenance = false;
  bool explanation = false;
  bool conflict_resolution = false;
  bool query_expansion = false;
  bool dedup = false;
  bool include_sources = false;
  bool relative_time = false;
  bool query_decompose = false;
  bool aggregation_intent = false;
  bool preference_enrichment = false;

  std::optional<core::GrainType> grain_type{};

  // Written by WHERE pushdown.
  std::optional<std::string> scope_path{};
  std::optional<std::string> object{};
  std::optional<std::string> relation{};
  std::optional<std::string> entity{};
  std::optional<std::string> session_id{};
  std::optional<double> min_confidence{};
  std::optional<double> min_importance{};
  std::optional<bool> contradicted{};
  std::optional<std::vector<std::string>> objects{};
  std::optional<std::vector<std::string>> relations{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::vector<std::string>> exclude_tags{};
  std::optional<std::string> subject_contains{};
  std::optional<std::string> object_contains{};
};

// The pushed-down constraints a facade's recall may or may not honour. The
// executor keeps a per-grain check for every one the facade does not report
// as applied, so a constraint is never silently lost.
struct RecallPushdown {
  bool user_id = false;
  bool time_window = false;  // since_ms / until_ms
  bool scope_path = false;
  bool entity = false;
  bool contradicted = false;
  bool min_importance = false;
  bool subject_contains = false;
  bool object_contains = false;
};

struct ScoreBreakdown {
  std::optional<std::uint64_t> bm25_rank{};
  std::optional<double> vector_score{};
  std::optional<double> interference_penalty{};
  std::optional<double> recency_decay{};
  std::optional<double> session_affinity{};
  std::optional<double> subject_affinity{};
  std::optional<double> target_date_proximity{};
  std::optional<double> supersession_demotion{};
  std::optional<double> temporal_decay_boost{};
  double rrf_score = 0.0;
  double final_score = 0.0;
};

struct SearchHit {
  core::DeserializedGrain grain;
  double score = 0.0;
  std::optional<ScoreBreakdown> score_breakdown{};
  std::optional<std::string> explanation{};
  std::optional<std::string> relative_time{};
  std::optional<core::Hash> superseded_by{};
};

// One version of a (subject, relation) head.
struct VersionEntry {
  core::Hash hash;
  std::optional<std::string> object{};
  std::int64_t created_at = 0;  // milliseconds
  std::optional<double> confidence{};
  std::optional<core::Hash> superseded_by{};
};

// ADD's switches for the store: each absent or true.
struct AddOptions {
  std::optional<bool> extract_event_date{};
  std::optional<bool> auto_relate{};
  std::optional<bool> sync{};
  friend bool operator==(const AddOptions&, const AddOptions&) = default;
};

struct AddResult {
  core::Hash hash;
  std::vector<std::string> extraction_warnings{};
  std::uint64_t extracted_count = 0;
};

struct AccumulatedChange {
  std::string field{};
  double old_value = 0.0;
  double new_value = 0.0;
};

struct AccumulateResult {
  core::Hash old_hash;
  core::Hash new_hash;
  std::vector<AccumulatedChange> deltas{};
};

// ACCUMULATE's target: a grain address as written, or a (subject, relation)
// head with an optional namespace.
struct AccumulateHead {
  std::string subject{};
  std::string relation{};
  std::optional<std::string> namespace_name{};
};
using AccumulateTarget = std::variant<std::string, AccumulateHead>;

struct ErasureProof {
  std::string receipt{};
  std::vector<std::uint8_t> digest{};
  std::uint64_t count = 0;
};

struct SubjectReportResult {
  std::vector<std::string> identity_names{};
  std::vector<core::Json> grains{};
};

struct GrantRow {
  std::string principal{};
  std::string object{};
  std::string hash{};
};

struct ForkGroupInfo {
  std::string namespace_name{};
  std::string subject{};
  std::string relation{};
  std::vector<std::string> heads{};
};

struct FieldInfo {
  std::string name{};
  std::string type{};
  bool filterable = false;
  bool sortable = false;
};

// The record of one completed ASSEMBLE: digests of what was asked and what
// was returned (never the texts themselves), the grains it included and the
// candidates it left out, and its budget and source summaries.
struct AssemblyManifest {
  std::string query_sha256{};
  std::vector<std::string> included_hashes{};
  std::string rendered_sha256{};
  std::vector<std::string> dropped_hashes{};
  core::Json budget{};
  core::Json sources{};
};

// The capability lists DESCRIBE shows, as a JSON object; the empty object
// stands for the built-in defaults.
// What the language offers, as DESCRIBE CAPABILITIES and SERVER report it.
struct CalCapabilities {
  std::vector<std::string> supported_statements{
      "RECALL", "EXISTS", "ASSEMBLE", "HISTORY", "EXPLAIN", "DESCRIBE", "BATCH", "COALESCE",
      "ADD", "SUPERSEDE", "ACCUMULATE", "REVERT", "FORGET", "PURGE", "REPORT", "DROP",
      "DEFINE", "RUN", "GRANT", "REVOKE", "SHOW", "REMEMBER", "MERGE", "ENTITY",
      "RUNS", "DERIVED", "RELATED", "NOVELTY", "APPROVE", "REJECT", "APPLY", "ROLLBACK"};
  // The ASSEMBLE budget ceiling the parser enforces.
  std::uint32_t max_budget_tokens = kMaxAssembleBudget;
  std::uint8_t cal_version = 1;
  std::uint8_t conformance_level = 2;
  std::uint8_t max_sources = 8;
  std::uint8_t max_let_bindings = 5;
};

struct SavedQueryInfo {
  std::string name{};
  std::string body{};
  std::optional<std::string> description{};
  std::vector<QueryParam> params{};
  bool builtin = false;
  std::optional<std::int64_t> updated_at{};
  std::optional<std::int64_t> last_run_at{};
};

struct TemplateInfo {
  std::string name{};
  std::string source{};
  std::optional<std::string> description{};
  std::optional<std::string> parent{};
  std::vector<std::string> grain_types{};
  bool builtin = false;
};

// RUN LOOP's options.
struct RunLoopOptions {
  bool full_sweep = false;
  std::optional<std::uint64_t> min_new{};
  std::optional<std::uint64_t> if_stale_ms{};
};

}  // namespace kelno::cal
