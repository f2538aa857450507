// Reading drafts and their proposals. A proposal reads from an object whose
// member "kind" (anywhere among the members) names one of the eight kinds,
// or from an array whose first element is the kind and whose further
// elements fill the kind's fields in order. Nested plan pieces read the
// same two ways. A present field of the wrong type spoils the whole
// proposal; only `cond` and `max_cycles` take null, `from` and `to` any
// value.
#include "llm/protocol/draft.hpp"

#include "core/text/trim.hpp"
#include "run_core/record/record_reader.hpp"

namespace kelno::llm::protocol {
namespace {

using core::BufferedJson;
using core::JsonResult;
using run_core::record::field;
using run_core::record::Field;
using run_core::record::Missing;
using run_core::record::read_json;
using run_core::record::read_list;
using run_core::record::read_optional;
using run_core::record::read_string;
using run_core::record::read_struct;
using run_core::record::read_u32;

// Each field table below passes this, so an absent member is no error: the struct keeps its own
// initial value, such as an empty string or a confidence of 0.0.
constexpr Missing kOrDefault = Missing::Default;

JsonResult<double> read_double(const BufferedJson& v) { return core::expect_f64(v); }

// --- plan pieces ---------------------------------------------------------------

const std::array<Field<PlanEdit>, 3> kPlanEditFields{
    field<&PlanEdit::path, read_string>("path", kOrDefault),
    field<&PlanEdit::from, read_json>("from", kOrDefault),
    field<&PlanEdit::to, read_json>("to", kOrDefault),
};
JsonResult<PlanEdit> read_plan_edit(const BufferedJson& v) { return read_struct(v, "PlanEdit", kPlanEditFields); }

// The order of the rows is part of the format, because a positional array is matched to the fields
// by it: ["n1","search","look it up"] gives id "n1", tool "search" and step "look it up". Moving a
// row changes what such an array means, while objects go by name. The same holds for every table
// in this file.
const std::array<Field<PlanNodeDraft>, 3> kPlanNodeFields{
    field<&PlanNodeDraft::id, read_string>("id", kOrDefault),
    field<&PlanNodeDraft::tool, read_string>("tool", kOrDefault),
    field<&PlanNodeDraft::step, read_string>("step", kOrDefault),
};
JsonResult<PlanNodeDraft> read_plan_node(const BufferedJson& v) {
  return read_struct(v, "PlanNodeDraft", kPlanNodeFields);
}

// `read_optional` wraps the reader of the value itself: null becomes none, and anything else must
// still satisfy the inner reader. A `max_cycles` of -1 or "3" therefore fails the edge, and with
// it the proposal that holds it.
const std::array<Field<PlanEdgeDraft>, 4> kPlanEdgeFields{
    field<&PlanEdgeDraft::src, read_string>("src", kOrDefault),
    field<&PlanEdgeDraft::dst, read_string>("dst", kOrDefault),
    field<&PlanEdgeDraft::cond, read_optional<read_string>>("cond", kOrDefault),
    field<&PlanEdgeDraft::max_cycles, read_optional<read_u32>>("max_cycles", kOrDefault),
};
JsonResult<PlanEdgeDraft> read_plan_edge(const BufferedJson& v) {
  return read_struct(v, "PlanEdgeDraft", kPlanEdgeFields);
}

// --- proposal kinds --------------------------------------------------------------

using P = DraftProposal;

const std::array<Field<P::Lesson>, 1> kLessonFields{field<&P::Lesson::lesson, read_string>("lesson", kOrDefault)};
const std::array<Field<P::Fact>, 2> kFactFields{
    field<&P::Fact::relation, read_string>("relation", kOrDefault),
    field<&P::Fact::object, read_string>("object", kOrDefault),
};
const std::array<Field<P::QueryRevision>, 1> kQueryRevisionFields{
    field<&P::QueryRevision::body, read_string>("body", kOrDefault)};
// The list reader runs `read_plan_edit` on each element, so one edit that does not read fails the
// list, and the whole revision is lost rather than shortened.
const std::array<Field<P::PlanRevision>, 1> kPlanRevisionFields{
    field<&P::PlanRevision::edits, read_list<read_plan_edit>>("edits", kOrDefault)};
const std::array<Field<P::CodeRevision>, 1> kCodeRevisionFields{
    field<&P::CodeRevision::source, read_string>("source", kOrDefault)};
const std::array<Field<P::Skill>, 3> kSkillFields{
    field<&P::Skill::description, read_string>("description", kOrDefault),
    field<&P::Skill::when_to_use, read_string>("when_to_use", kOrDefault),
    field<&P::Skill::steps, read_list<read_string>>("steps", kOrDefault),
};
const std::array<Field<P::Consolidation>, 2> kConsolidationFields{
    field<&P::Consolidation::lesson, read_string>("lesson", kOrDefault),
    field<&P::Consolidation::supersedes, read_list<read_string>>("supersedes", kOrDefault),
};
const std::array<Field<P::Plan>, 4> kPlanFields{
    field<&P::Plan::description, read_string>("description", kOrDefault),
    field<&P::Plan::when_to_use, read_string>("when_to_use", kOrDefault),
    field<&P::Plan::nodes, read_list<read_plan_node>>("nodes", kOrDefault),
    field<&P::Plan::edges, read_list<read_plan_edge>>("edges", kOrDefault),
};

// T is deduced from the table, so the choice of table alone decides which alternative of `Body` is
// filled. This needs the alternatives to stay distinct types, or the conversion into the variant
// would be ambiguous.
template <class T, std::size_t N>
std::optional<DraftProposal> read_kind(const BufferedJson& fields, const std::array<Field<T>, N>& table) {
  auto body = read_struct(fields, "DraftProposal", table);
  // The error text ends here: callers learn that the proposal did not read, not which field was at
  // fault.
  if (!body) return std::nullopt;
  return DraftProposal{std::move(*body)};
}

// The numbers are positions in `P::kKinds`, which must also match the alternatives of `Body`.
// Index 3 is "plan_revision", so case 3 has to use kPlanRevisionFields. The compiler does not
// check this pairing, so a new kind needs its name, its alternative and its case added together;
// with the case left out it would read as no proposal.
std::optional<DraftProposal> read_body(std::size_t kind, const BufferedJson& fields) {
  switch (kind) {
    case 0: return read_kind(fields, kLessonFields);
    case 1: return read_kind(fields, kFactFields);
    case 2: return read_kind(fields, kQueryRevisionFields);
    case 3: return read_kind(fields, kPlanRevisionFields);
    case 4: return read_kind(fields, kCodeRevisionFields);
    case 5: return read_kind(fields, kSkillFields);
    case 6: return read_kind(fields, kConsolidationFields);
    case 7: return read_kind(fields, kPlanFields);
    default: return std::nullopt;
  }
}

// The comparison is exact: "Plan" or "plan " is not a kind. A tag that is not a string gives none
// in the same way as an unknown name.
std::optional<std::size_t> kind_index(const BufferedJson& tag) {
  const auto* name = tag.if_string();
  if (name == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < P::kKinds.size(); ++i)
    if (P::kKinds[i] == *name) return i;
  return std::nullopt;
}

// Finds the kind first, since the meaning of the other members depends on it, then hands the
// fields to `read_body`. A value that is neither an object nor an array gives none.
std::optional<DraftProposal> read_proposal(const BufferedJson& value) {
  if (const auto* members = value.if_object()) {
    // The value comes from a tree, so each member name occurs once.
    for (const auto& [key, member] : *members) {
      if (key != "kind") continue;
      auto kind = kind_index(member);
      if (!kind) return std::nullopt;
      // The object is passed on whole, with "kind" still in it. No table has a row of that name,
      // so it counts as an unknown member and is ignored.
      return read_body(*kind, value);
    }
    return std::nullopt;
  }
  if (const auto* elements = value.if_array()) {
    // Taking the front of an empty array would be undefined behaviour, so `[]` has to leave before
    // the tag is read.
    if (elements->empty()) return std::nullopt;
    auto kind = kind_index(elements->front());
    if (!kind) return std::nullopt;
    // The tag is dropped so that the remaining elements line up with the rows of the table:
    // ["fact","likes","tea"] is read as ["likes","tea"], giving relation "likes" and object "tea".
    return read_body(*kind, BufferedJson::array(BufferedJson::Array(elements->begin() + 1, elements->end())));
  }
  return std::nullopt;
}

// --- drafts ------------------------------------------------------------------------

JsonResult<std::optional<core::Json>> read_raw_proposal(const BufferedJson& v) {
  // Null has to become an empty optional here. Kept as a raw JSON null it would count as a present
  // proposal, and `parsed_proposal` would return none without looking at `lesson`.
  if (v.is_null()) return std::optional<core::Json>{};
  // The tree keeps the last of a repeated member.
  return std::optional<core::Json>(v.to_json());
}

// The row for `proposal` takes JSON of any shape, so a malformed proposal does not cost the draft
// its other members. A wrong type in one of the other rows fails the draft as a whole.
const std::array<Field<LlmDraft>, 7> kDraftFields{
    field<&LlmDraft::summary, read_string>("summary", kOrDefault),
    field<&LlmDraft::target, read_string>("target", kOrDefault),
    field<&LlmDraft::guidance, read_string>("guidance", kOrDefault),
    field<&LlmDraft::evidence, read_list<read_string>>("evidence", kOrDefault),
    field<&LlmDraft::confidence, read_double>("confidence", kOrDefault),
    field<&LlmDraft::lesson, read_string>("lesson", kOrDefault),
    field<&LlmDraft::proposal, read_raw_proposal>("proposal", kOrDefault),
};

}  // namespace

// The raw proposal is read anew on each call and the result is not stored, so a caller that needs
// it several times should keep it.
std::optional<DraftProposal> LlmDraft::parsed_proposal() const {
  if (!proposal) {
    // The fallback applies to an absent proposal, not to one that fails to read: a draft with
    // lesson "x" and a proposal of kind "other" gives none, not the lesson.
    if (core::is_blank(lesson)) return std::nullopt;
    return DraftProposal{DraftProposal::Lesson{lesson}};
  }
  return read_proposal(BufferedJson::from_json(*proposal));
}

// Also serves as the element reader of `parse_discover`, where an error from a single draft
// empties the whole list.
core::JsonResult<LlmDraft> read_draft(const core::BufferedJson& value) {
  return read_struct(value, "LlmDraft", kDraftFields);
}

}  // namespace kelno::llm::protocol
