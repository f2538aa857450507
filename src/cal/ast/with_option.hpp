/*
 * Defines one small struct per option, holding the option's values beside a static tag, and joins
 * the structs in the WithOption variant. Options without values come from a macro; the others are
 * written out because they carry fields. A visitor can read the tag from whichever alternative is
 * held, without a separate name table. The nested namespace keeps short names such as Cache and
 * Locale out of kelno::cal itself.
 */
#pragma once
// WithOption: one option of a WITH clause (JSON tag key "option"), thirty
// kinds in a fixed order. Options carry their values as written; the
// executor clamps ranges when it applies them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelno::cal::with {

// For these options presence is the whole message, so the struct has no data members. The
// parameter is called tag_text because one called tag would also replace the member's name in the
// body.
#define KELNO_CAL_UNIT_OPTION(Name, tag_text) \
  struct Name {                               \
    static constexpr std::string_view tag = tag_text; \
  };
// The order of these lines does not number the kinds; the variant below does. QueryExpansion is
// sixth here but has index 13 there.
KELNO_CAL_UNIT_OPTION(Superseded, "superseded")
KELNO_CAL_UNIT_OPTION(ScoreBreakdown, "score_breakdown")
KELNO_CAL_UNIT_OPTION(Explanation, "explanation")
KELNO_CAL_UNIT_OPTION(Provenance, "provenance")
KELNO_CAL_UNIT_OPTION(ContradictionDetection, "contradiction_detection")
KELNO_CAL_UNIT_OPTION(QueryExpansion, "query_expansion")
KELNO_CAL_UNIT_OPTION(QueryDecompose, "query_decompose")
KELNO_CAL_UNIT_OPTION(Hyde, "hyde")
KELNO_CAL_UNIT_OPTION(ConflictResolution, "conflict_resolution")
KELNO_CAL_UNIT_OPTION(IncludeSources, "include_sources")
KELNO_CAL_UNIT_OPTION(AnnotateRelativeTime, "annotate_relative_time")
KELNO_CAL_UNIT_OPTION(AggregationIntent, "aggregation_intent")
KELNO_CAL_UNIT_OPTION(PreferenceEnrichment, "preference_enrichment")
#undef KELNO_CAL_UNIT_OPTION

struct Diversity { static constexpr std::string_view tag = "diversity"; std::optional<double> lambda; };
// An empty optional records that no field was given, which stays distinct from a field given as
// empty text.
struct Dedup { static constexpr std::string_view tag = "dedup"; std::optional<std::string> field; };
struct ProgressiveDisclosure {
  static constexpr std::string_view tag = "progressive_disclosure";
  std::optional<std::string> level;
};
struct Consistency { static constexpr std::string_view tag = "consistency"; std::optional<std::string> level; };
// The value is called tag_value because tag is already the static option name in this struct.
struct Locale { static constexpr std::string_view tag = "locale"; std::string tag_value; };
// A plain number cannot show whether it was written: a default-made Cache equals one written with
// 0 seconds.
struct Cache { static constexpr std::string_view tag = "cache"; std::uint64_t ttl_seconds = 0; };
struct Rerank { static constexpr std::string_view tag = "rerank"; std::optional<std::string> model; };
struct LlmRerank { static constexpr std::string_view tag = "llm_rerank"; std::optional<std::string> model; };
struct RecencyWeight { static constexpr std::string_view tag = "recency_weight"; double weight = 0.0; };
struct MinScore { static constexpr std::string_view tag = "min_score"; double score = 0.0; };
struct MultiHop { static constexpr std::string_view tag = "multi_hop"; std::uint64_t hops = 0; };
struct SessionAffinity { static constexpr std::string_view tag = "session_affinity"; double boost = 0.0; };
struct SubjectAffinity { static constexpr std::string_view tag = "subject_affinity"; double boost = 0.0; };
struct SessionCoverage { static constexpr std::string_view tag = "session_coverage"; std::uint64_t min_per_ns = 0; };
struct MaxNamespaces { static constexpr std::string_view tag = "max_namespaces"; std::uint64_t max = 0; };
// Unlike the plain counts above, an absent max_rounds can be told from a written 0.
struct Exhaustive { static constexpr std::string_view tag = "exhaustive"; std::optional<std::uint64_t> max_rounds; };
// The two limits are independent, so either may be present without the other, and min_score here
// is separate from the MinScore option.
struct SessionCensus {
  static constexpr std::string_view tag = "session_census";
  std::optional<std::uint64_t> min_per_session;
  std::optional<double> min_score;
};

}  // namespace kelno::cal::with

namespace kelno::cal {

// Declaration order is the order of the thirty kinds.
using WithOption = std::variant<
    with::Superseded, with::ScoreBreakdown, with::Explanation, with::Provenance,
    with::ContradictionDetection, with::Diversity, with::Dedup, with::ProgressiveDisclosure,
    with::Consistency, with::Locale, with::Cache, with::Rerank, with::LlmRerank, with::QueryExpansion,
    with::QueryDecompose, with::Hyde, with::ConflictResolution, with::IncludeSources,
    with::AnnotateRelativeTime, with::RecencyWeight, with::MinScore, with::MultiHop,
    with::SessionAffinity, with::SubjectAffinity, with::SessionCoverage, with::MaxNamespaces,
    with::Exhaustive, with::SessionCensus, with::AggregationIntent, with::PreferenceEnrichment>;

}  // namespace kelno::cal
