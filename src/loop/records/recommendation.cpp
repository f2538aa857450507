/*
 * Converts recommendations and their nested origin, summary and near-duplicate records between
 * typed structs and JSON. Reading a whole record runs a field table over the object, hands the
 * keys the table does not know to the proposal reader, and reports the first failure as an error
 * value. The from_fields overloads add the grain address and check the code rules on top of that
 * plain decode. Writing goes the other way: nested records write themselves, empty optional parts
 * are left out, and the proposal's keys join the same flat object.
 */
#include "loop/records/recommendation.hpp"

#include <array>

#include "core/json/json_extract.hpp"
#include "loop/records/target_ref.hpp"

namespace kelno::loop {
namespace {

// The position of each name is the numeric value of its Origin::Kind, used by the reader and by
// to_json. Reordering one without the other would silently store the wrong kind.
constexpr std::array<std::string_view, 3> kOriginKinds = {"builtin", "command", "llm"};

JsonResult<Origin::Kind> read_origin_kind(const BufferedJson& value) {
  const auto* name = value.if_string();
  if (name == nullptr) return std::unexpected(core::invalid_type(core::describe_json(value), "variant identifier"));
  for (std::size_t i = 0; i < kOriginKinds.size(); ++i)
    if (kOriginKinds[i] == *name) return static_cast<Origin::Kind>(i);
  return std::unexpected(core::unknown_variant(*name, kOriginKinds));
}

// Anything but Command yields "model", Builtin included, so callers must rule Builtin out first;
// from_json and to_json both do.
std::string_view origin_key(Origin::Kind kind) { return kind == Origin::Kind::Command ? "id" : "model"; }
std::string_view origin_struct(Origin::Kind kind) {
  return kind == Origin::Kind::Command ? "struct variant Origin::Command" : "struct variant Origin::Llm";
}

}  // namespace

// --- Origin ------------------------------------------------------------------

JsonResult<Origin> Origin::from_json(const BufferedJson& value) {
  if (const auto* members = value.if_object()) {
    // The lookup has two separate outcomes: an error, passed on as it is, and a null pointer for
    // an absent key, which becomes a missing-field error here.
    auto tag = core::find_unique_member(*members, "kind");
    if (!tag) return std::unexpected(std::move(tag).error());
    if (*tag == nullptr) return std::unexpected(core::missing_field("kind"));
    auto kind = read_origin_kind(**tag);
    if (!kind) return std::unexpected(std::move(kind).error());
    // A builtin origin has no value, so the other keys are not looked at and the result's value
    // stays empty.
    if (*kind == Kind::Builtin) return Origin{};
    auto member = core::find_unique_member(*members, origin_key(*kind));
    if (!member) return std::unexpected(std::move(member).error());
    if (*member == nullptr) return std::unexpected(core::missing_field(origin_key(*kind)));
    auto text = rec::read_string(**member);
    if (!text) return std::unexpected(std::move(text).error());
    return Origin{*kind, std::move(*text)};
  }
  if (const auto* elements = value.if_array()) {
    if (elements->empty())
      return std::unexpected(core::invalid_length(0, "internally tagged enum Origin"));
    auto kind = read_origin_kind(elements->front());
    if (!kind) return std::unexpected(std::move(kind).error());
    // The length includes the kind itself: ["builtin"] has one element, ["llm", "m"] has two. An
    // empty array was refused above, so the too-short branch is reached just for command and llm.
    const std::size_t want = *kind == Kind::Builtin ? 1 : 2;
    // The count in this message leaves out the kind already consumed: ["llm"] has size 1 and is
    // reported as length 0 where 1 element was expected.
    if (elements->size() < want)
      return std::unexpected(
          core::invalid_length(elements->size() - 1, std::string(origin_struct(*kind)) + " with 1 element"));
    if (elements->size() > want)
      return std::unexpected(core::invalid_length(elements->size(), "fewer elements in array"));
    if (*kind == Kind::Builtin) return Origin{};
    auto text = rec::read_string((*elements)[1]);
    if (!text) return std::unexpected(std::move(text).error());
    return Origin{*kind, std::move(*text)};
  }
  return std::unexpected(core::invalid_type(core::describe_json(value), "internally tagged enum Origin"));
}

Json Origin::to_json() const {
  Json out = Json::object();
  out["kind"] = std::string(kOriginKinds[static_cast<std::size_t>(kind)]);
  // A value set on a builtin origin is dropped here, so it does not survive a round trip.
  if (kind != Kind::Builtin) out[std::string(origin_key(kind))] = value;
  return out;
}

// --- Summary, NearDuplicate ----------------------------------------------------

JsonResult<Summary> Summary::from_json(const BufferedJson& value) {
  // Without "args" the summary keeps the empty object from its member initialiser, while
  // "template_id" has to be present.
  static constexpr std::array fields = {
      rec::field<&Summary::template_id, rec::read_string>("template_id"),
      rec::field<&Summary::args, read_object>("args", rec::Missing::Default),
  };
  return rec::read_struct(value, "Summary", fields);
}

Json Summary::to_json() const { return Json{{"template_id", template_id}, {"args", args}}; }

JsonResult<NearDuplicate> NearDuplicate::from_json(const BufferedJson& value) {
  static constexpr std::array fields = {
      rec::field<&NearDuplicate::hash, rec::read_string>("hash"),
      rec::field<&NearDuplicate::score, read_f64>("score"),
      rec::field<&NearDuplicate::method, rec::read_string>("method"),
  };
  return rec::read_struct(value, "NearDuplicate", fields);
}

// A NaN or infinite score is stored as null, and read_f64 turns that null back into NaN, so an
// infinity returns as NaN.
Json NearDuplicate::to_json() const {
  return Json{{"hash", hash}, {"score", float_value(score)}, {"method", method}};
}

// --- Recommendation ------------------------------------------------------------

namespace {

JsonResult<std::vector<NearDuplicate>> read_near_duplicates(const BufferedJson& value) {
  return rec::read_list<NearDuplicate::from_json>(value);
}

}  // namespace

JsonResult<Recommendation> Recommendation::from_json(const BufferedJson& fields_json) {
  using R = Recommendation;
  using rec::Missing;
  static constexpr auto opt_text = rec::read_optional<rec::read_string>;
  // Each row ties a key to its member and reader. The rows marked Default or Optional are the ones
  // to_json may leave out, plus evidence, which it writes even when empty. A key listed here is
  // claimed by the record and does not reach the proposal, so a new field must not take a key that
  // a proposal variant uses.
  static constexpr std::array fields = {
      rec::field<&R::analyzer, rec::read_string>("analyzer"),
      rec::field<&R::params_snapshot, read_object>("params_snapshot"),
      rec::field<&R::origin, Origin::from_json>("origin"),
      rec::field<&R::target_ref, rec::read_string>("target_ref"),
      rec::field<&R::action_kind, read_action_kind>("action_kind"),
      rec::field<&R::dedup_key, rec::read_string>("dedup_key"),
      rec::field<&R::summary, Summary::from_json>("summary"),
      rec::field<&R::severity, read_severity>("severity"),
      rec::field<&R::destructive, rec::read_bool>("destructive"),
      rec::field<&R::rollbackable, rec::read_bool>("rollbackable"),
      rec::field<&R::evidence, read_strings>("evidence", Missing::Default),
      rec::field<&R::evidence_query, opt_text>("evidence_query", Missing::Optional),
      rec::field<&R::metric, read_opt_metric>("metric", Missing::Optional),
      rec::field<&R::confidence, read_f64>("confidence"),
      rec::field<&R::importance, read_f64>("importance"),
      rec::field<&R::created_at_ms, rec::read_i64>("created_at_ms"),
      rec::field<&R::guidance, opt_text>("guidance", Missing::Optional),
      rec::field<&R::evalset_hash, opt_text>("evalset_hash", Missing::Optional),
      rec::field<&R::near_duplicate_of, read_near_duplicates>("near_duplicate_of", Missing::Default),
      rec::field<&R::replay, read_opt_value>("replay", Missing::Optional),
      rec::field<&R::scope, read_strings>("scope", Missing::Default),
      rec::field<&R::judged_by, read_opt_judged_by>("judged_by", Missing::Optional),
      rec::field<&R::llm_confidence, read_opt_f64>("llm_confidence", Missing::Optional),
  };
  // The record is an object only: its proposal is spread over its own keys.
  if (!fields_json.is_object())
    return std::unexpected(core::invalid_type(core::describe_json(fields_json), "struct Recommendation"));
  // Collects the members that match no row. They may be proposal keys or plain unknown ones; the
  // proposal reader sorts that out, which is why an unknown key is not an error at this point.
  rec::SetAside aside;
  Recommendation initial;
  auto r = rec::read_struct(fields_json, "Recommendation", fields, std::move(initial), rec::Unknown::SetAside, &aside);
  if (!r) return r;
  auto proposal = proposal_from_entries(aside);
  if (!proposal) return std::unexpected(std::move(proposal).error());
  r->proposal = std::move(*proposal);
  return r;
}

// Decoding comes first because the rule needs the action kind, target and pin. For example, a
// code_revision on "tool:grep" without evalset_hash decodes well through from_json but is refused
// here, so a caller using from_json alone gets no such check.
LoopResult<Recommendation> Recommendation::from_fields(std::string_view hash, const BufferedJson& fields) {
  auto r = from_json(fields);
  if (!r)
    return std::unexpected(LoopError(LoopErrorKind::InvalidRecommendation,
                                     "decode " + std::string(hash) + ": " + r.error().to_string()));
  r->hash = std::string(hash);
  auto rule = validate_code_rules(r->action_kind, target_class_of(r->target_ref), r->evalset_hash);
  if (!rule) return std::unexpected(std::move(rule).error());
  return std::move(*r);
}

// The buffered copy is a temporary that lives until the inner call has returned, and the result
// owns its own strings.
LoopResult<Recommendation> Recommendation::from_fields(std::string_view hash, const Json& fields) {
  return from_fields(hash, BufferedJson::from_json(fields));
}

Json Recommendation::to_json() const {
  Json out = Json::object();
  out["analyzer"] = analyzer;
  out["params_snapshot"] = params_snapshot;
  out["origin"] = origin.to_json();
  out["target_ref"] = target_ref;
  out["action_kind"] = std::string(name(action_kind));
  out["dedup_key"] = dedup_key;
  out["summary"] = summary.to_json();
  out["severity"] = std::string(name(severity));
  out["destructive"] = destructive;
  out["rollbackable"] = rollbackable;
  out["evidence"] = evidence;
  if (evidence_query) out["evidence_query"] = *evidence_query;
  if (metric) out["metric"] = metric->to_json();
  out["confidence"] = float_value(confidence);
  out["importance"] = float_value(importance);
  out["created_at_ms"] = created_at_ms;
  if (guidance) out["guidance"] = *guidance;
  if (evalset_hash) out["evalset_hash"] = *evalset_hash;
  // Omitting the empty list loses nothing, since the reader's Default gives an empty vector for an
  // absent key. The same holds for scope below.
  if (!near_duplicate_of.empty()) {
    Json list = Json::array();
    for (const auto& d : near_duplicate_of) list.push_back(d.to_json());
    out["near_duplicate_of"] = std::move(list);
  }
  if (replay) out["replay"] = *replay;
  if (!scope.empty()) out["scope"] = scope;
  if (judged_by) out["judged_by"] = judged_by->to_json();
  // A present but non-finite value is written as null, which read_opt_f64 reads as absent, unlike
  // confidence and importance, which come back as NaN.
  if (llm_confidence) out["llm_confidence"] = float_value(*llm_confidence);
  // The proposal goes into the same object, not under a key of its own, matching how from_json
  // picks it out of the set-aside members.
  write_proposal(proposal, out);
  return out;
}

// The address and review status are not part of to_json(), so they do not enter the grain; the
// address is supplied again through from_fields on loading.
LoopResult<GrainSpec> Recommendation::to_grain_spec(std::string_view ns) const {
  GrainSpec spec("recommendation", ns);
  spec.fields = to_json();
  return spec;
}

}  // namespace kelno::loop
