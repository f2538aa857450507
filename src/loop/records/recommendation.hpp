#pragma once
// A recommendation: one improvement the loop proposes for review. It is
// stored as the fields object of a recommendation grain; the review status
// and the grain's address are kept beside it, not in it.
//
// Fields object (keys in byte order when stored):
//   required   analyzer, params_snapshot, origin, target_ref, action_kind,
//              dedup_key, summary, severity, destructive, rollbackable,
//              confidence, importance, created_at_ms, and the proposal's
//              tag "proposal" with its variant's keys
//   always     evidence (also when empty)
//   optional   evidence_query, metric, guidance, evalset_hash, replay,
//              judged_by, llm_confidence (written only when present),
//              near_duplicate_of, scope (written only when not empty)
// Unknown keys are ignored on reading.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loop/records/enums.hpp"
#include "loop/records/grain_spec.hpp"
#include "loop/records/judged_by.hpp"
#include "loop/records/loop_result.hpp"
#include "loop/records/metric_snapshot.hpp"
#include "loop/records/proposal.hpp"

namespace kelno::loop {

// Who authored the proposal: a built-in analyzer, an external command
// analyzer (`value` its id) or a language model (`value` its name).
struct Origin {
  enum class Kind : std::uint8_t { Builtin, Command, Llm };
  Kind kind = Kind::Builtin;
  std::string value;

  static Origin builtin() { return {}; }
  static Origin command(std::string id) { return {Kind::Command, std::move(id)}; }
  static Origin llm(std::string model) { return {Kind::Llm, std::move(model)}; }

  // An object tagged by "kind" (other keys ignored), or an array with the
  // kind first.
  static JsonResult<Origin> from_json(const BufferedJson& value);
  Json to_json() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// The one-line description as a message template id and its arguments.
struct Summary {
  std::string template_id;
  Json args = Json::object();

  static JsonResult<Summary> from_json(const BufferedJson& value);
  Json to_json() const;
  // The reviewer's line: the template of `template_id` (or the fallback
  // "{template_id}: {summary}") with each {name} replaced by the argument of
  // that name (a string without quotes, anything else as compact JSON); a
  // missing argument stays as its placeholder. Never fails.
  std::string render() const;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct NearDuplicate {
  std::string hash;
  double score = 0.0;
  std::string method;

  static JsonResult<NearDuplicate> from_json(const BufferedJson& value);
  Json to_json() const;
  friend bool operator==(const NearDuplicate&, const NearDuplicate&) = default;
};

struct Recommendation {
  std::string analyzer;
  Json params_snapshot = Json::object();
  Origin origin;
  std::string target_ref;
  ActionKind action_kind = ActionKind::Flag;
  std::string dedup_key;
  Summary summary;
  Severity severity = Severity::Info;
  bool destructive = false;
  bool rollbackable = false;
  std::vector<std::string> evidence;
  std::optional<std::string> evidence_query;
  std::optional<MetricSnapshot> metric;
  double confidence = 0.0;
  double importance = 0.0;
  std::int64_t created_at_ms = 0;
  std::optional<std::string> guidance;
  std::optional<std::string> evalset_hash;
  std::vector<NearDuplicate> near_duplicate_of;
  std::optional<Json> replay;
  std::vector<std::string> scope;
  std::optional<JudgedBy> judged_by;
  std::optional<double> llm_confidence;
  Proposal proposal;

  // Not in the fields object: the grain's address (set by from_fields) and
  // the review status (the loop state's index holds it).
  std::string hash;
  RecStatus status = RecStatus::Pending;

  // Reads a fields object; `hash` comes back empty and `status` pending.
  static JsonResult<Recommendation> from_json(const BufferedJson& fields);
  // Loads a stored grain: LOP-E012 "decode {hash}: {reading error}", then
  // the revision rule against the target's class (a target that does not
  // parse counts as host).
  static LoopResult<Recommendation> from_fields(std::string_view hash, const BufferedJson& fields);
  static LoopResult<Recommendation> from_fields(std::string_view hash, const Json& fields);

  // The fields object as stored.
  Json to_json() const;
  // A "recommendation" grain in `ns` holding to_json().
  LoopResult<GrainSpec> to_grain_spec(std::string_view ns) const;

  friend bool operator==(const Recommendation&, const Recommendation&) = default;
};

}  // namespace kelno::loop
