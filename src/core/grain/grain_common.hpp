#pragma once
// The fields every grain kind shares. All times are milliseconds since the
// Unix epoch (signed 64-bit). A field is absent unless the comment gives
// another default; "absent" and "present but empty" stay distinct, because
// the record writer writes a present empty text and omits an absent one.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kelno::core {

enum class TemporalType : std::uint8_t { State, Event, Interval };

// "state", "event", "interval".
std::string_view as_str(TemporalType type);

// Members default to empty, so designated initializers may name only some.
struct ContentRef {
  std::string uri{};
  std::optional<std::string> modality{};
  std::optional<std::string> mime_type{};
  std::optional<std::string> checksum{};
  std::optional<std::uint64_t> size_bytes{};
  std::optional<nlohmann::json> metadata{};

  friend bool operator==(const ContentRef&, const ContentRef&) = default;
};

struct EmbeddingRef {
  std::string vector_id{};
  std::optional<std::string> model{};
  std::optional<std::string> modality_source{};
  std::optional<std::string> distance_metric{};
  std::optional<std::uint32_t> dimensions{};

  friend bool operator==(const EmbeddingRef&, const EmbeddingRef&) = default;
};

// One provenance step: any JSON value, kept and written unchanged.
using ProvenanceEntry = nlohmann::json;

struct RelatedTo {
  std::string hash{};  // the related grain's address in hex
  std::string relation_type{};
  std::optional<double> weight{};

  friend bool operator==(const RelatedTo&, const RelatedTo&) = default;
};

struct InvalidationPolicy {
  std::string mode{};
  std::optional<std::vector<std::string>> authorized{};
  std::optional<std::uint32_t> threshold{};
  std::optional<std::string> scope{};
  std::optional<std::int64_t> locked_until{};
  std::optional<std::string> protection_reason{};
  std::optional<std::string> fallback_mode{};

  friend bool operator==(const InvalidationPolicy&, const InvalidationPolicy&) = default;
};

// Owned by value by every typed grain; copying a grain copies it deeply.
// Only the defaults construct it: each kind's constructor starts from here.
// Its special members are compiled once, in grain_common.cpp: they touch
// every member below, and every unit that builds, copies or drops a grain
// would otherwise instantiate them all.
struct GrainCommon {
  GrainCommon();
  GrainCommon(const GrainCommon& other);
  GrainCommon(GrainCommon&& other) noexcept;
  GrainCommon& operator=(const GrainCommon& other);
  GrainCommon& operator=(GrainCommon&& other) noexcept;
  ~GrainCommon();

  std::optional<std::string> namespace_;
  std::optional<std::string> user_id;
  double confidence = 1.0;
  std::optional<std::string> source_type;
  // Absent: the writer stamps the clock at serialization (the grain keeps none).
  std::optional<std::int64_t> created_at;
  std::optional<double> importance;
  std::optional<std::string> embedding_text;
  std::vector<std::string> structural_tags;  // record key "tags"; prefixes set sensitivity
  std::optional<TemporalType> temporal_type;
  std::optional<std::int64_t> valid_from;
  std::optional<std::int64_t> valid_to;
  std::optional<std::int64_t> system_valid_from;
  std::optional<std::int64_t> system_valid_to;
  std::optional<std::string> author_did;
  std::optional<std::string> origin_did;
  std::optional<std::string> origin_namespace;
  std::optional<std::string> derived_from;
  std::optional<std::uint32_t> consolidation_level;
  // Carried in memory only: the writer never stores these four, so they do
  // not reach a record nor its address. Their names stay reserved.
  std::optional<std::uint32_t> success_count;
  std::optional<std::uint32_t> failure_count;
  std::optional<std::string> superseded_by;
  std::optional<std::string> verification_status;
  // Written under "context", or "common_context" when the kind's own body
  // already uses "context" (the state kind).
  std::optional<nlohmann::json> context;
  std::optional<InvalidationPolicy> invalidation_policy;
  std::vector<ContentRef> content_refs;
  std::vector<EmbeddingRef> embedding_refs;
  std::vector<ProvenanceEntry> provenance_chain;
  std::vector<RelatedTo> related_to;
  std::optional<std::string> supersession_justification;  // in memory only
  std::optional<std::vector<nlohmann::json>> supersession_auth;  // in memory only
  // Written last; never replaces a key the kind or the common fields wrote.
  std::map<std::string, nlohmann::json> extra_fields;

  friend bool operator==(const GrainCommon&, const GrainCommon&) = default;
};

// Checks a run identifier before use. Accepted ids are kept unchanged (not
// trimmed, not normalised).
Result<void> validate_run_id(std::string_view run_id);

}  // namespace kelno::core
