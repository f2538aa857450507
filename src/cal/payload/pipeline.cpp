/*
 * Runs query stages one after another over a result, each taking the payload the one before it
 * left. While that payload is a grain list, stages rewrite, trim, sort or filter it; counting and
 * aggregating replace it with another kind, whose group rows can still be trimmed. A stage that
 * cannot act becomes a warning. GROUP BY fields travel beside the payload, so a later count or
 * aggregate and the caller can read them. Field names are checked by a separate pass that the
 * stage loop does not call, and the sort and the group keys read values through one shared lookup.
 */
#include "cal/payload/pipeline.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "cal/cal_warning.hpp"
#include "cal/exec/where_eval.hpp"
#include "cal/payload/aggregate.hpp"
#include "core/grain/grain_type.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal::shaping {
namespace {

// Names a pipeline accepts on every grain kind.
constexpr std::array<std::string_view, 30> kCommonFieldNames{
    "subject",     "relation",        "object",           "namespace",      "user_id",
    "confidence",  "importance",      "score",            "tags",           "type",
    "time",        "hash",            "contradicted",     "verification_status", "source_type",
    "recall_priority", "epistemic_status", "query",       "created_at",     "content",
    "summary",     "grain_type",      "scope",            "scope_path",     "priority",
    "status",      "valid_from",      "valid_to",         "system_valid_from", "system_valid_to"};

// Both views borrow, so they must point at text with static storage, as the string literals below
// do.
struct Refusal {
  std::string_view label;
  std::string_view reason;
};

constexpr std::string_view kNoGrainList = "this statement does not return a grain list";

// The lambda taking const auto& loses overload resolution to a lambda naming the exact type, so it
// catches just the kinds not listed. A payload kind added later compiles without an entry here and
// is reported as "non-grain".
Refusal refusal_for(const CalResultPayload& p) {
  return std::visit(
      overloaded{
          [](const payload::Exists&) { return Refusal{"exists", kNoGrainList}; },
          [](const payload::Count&) {
            return Refusal{"count", "a count is a scalar; stage it before | COUNT"};
          },
          [](const payload::GroupCounts&) {
            // The escaped bytes are a UTF-8 ellipsis. A hex escape swallows every hex digit that
            // follows it, so the space after the last byte also ends the escape.
            return Refusal{"group counts",
                           "a grouped count is already one row per group, ordered most frequent first; "
                           "stage it before GROUP BY \xE2\x80\xA6 COUNT"};
          },
          [](const payload::Aggregate&) {
            return Refusal{"aggregate", "an aggregate is a scalar; stage it before | SUM/MIN/MAX/AVG"};
          },
          [](const payload::GroupAggregates&) {
            return Refusal{"group aggregates",
                           "a grouped aggregate is already one row per group, ordered by its value; "
                           "stage it before GROUP BY \xE2\x80\xA6 SUM/MIN/MAX/AVG"};
          },
          [](const payload::History&) { return Refusal{"history", kNoGrainList}; },
          [](const payload::Explain&) { return Refusal{"explain", kNoGrainList}; },
          [](const payload::Batch&) { return Refusal{"batch", kNoGrainList}; },
          [](const payload::Assembled&) {
            return Refusal{"assembled",
                           "an assembly is a list of named sections, not a flat grain list \xE2\x80\x94 "
                           "section order is FROM-clause order (PRIORITY weights the budget, it does not "
                           "reorder); to order WITHIN a section, put the stage on that source's sub-query"};
          },
          [](const payload::Formatted&) {
            return Refusal{"formatted",
                           "FORMAT has already rendered the grains to text; stage it before FORMAT"};
          },
          [](const auto&) { return Refusal{"non-grain", kNoGrainList}; },
      },
      p);
}

// Reads the payload without changing it. The stage name carries its arguments, so two skipped
// stages such as LIMIT 5 and LIMIT 10 give distinguishable warnings.
void warn_skipped(const PipelineStage& stage, const CalResultPayload& p, std::vector<std::string>& warnings) {
  const Refusal r = refusal_for(p);
  warnings.push_back(CalWarning(CalWarningKind::StageWithoutEffect,
                                {pipeline_stage_name(stage), std::string(r.label), std::string(r.reason)})
                         .to_string());
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Wraps a bare value as a grain so that later stages can treat it like any other row. Its one
// field is "value": after SUBJECTS, ORDER BY value sorts the rows, while a second SUBJECTS finds
// no "subject" member and returns an empty list.
CalGrainResult extracted_row(core::Json value) {
  CalGrainResult row;
  row.hash = "";
  row.grain_type = "extracted";
  row.score = 0.0;
  row.fields = core::Json::object();
  row.fields["value"] = std::move(value);
  row.is_deterministic = true;
  return row;
}

// Copies the named members into a new fields object (the later of two
// items landing on one name wins).
void project_fields(std::vector<CalGrainResult>& grains,
                    const std::vector<std::pair<std::string, std::string>>& picks) {
  // The row count, hash, type and score stay as they were; just the fields object is replaced. A
  // name the grain lacks is left out rather than set to null, and fields that are not an object
  // become an empty one. Names are matched as literal member keys, so a dotted name is not
  // resolved as a path here.
  for (auto& g : grains) {
    core::Json next = core::Json::object();
    if (g.fields.is_object()) {
      for (const auto& [from, to] : picks) {
        auto it = g.fields.find(from);
        // Copied, not moved, because one source may be picked twice: PROJECT with a AS x and a AS
        // y must find a intact the second time.
        if (it != g.fields.end()) next[to] = *it;
      }
    }
    g.fields = std::move(next);
  }
}

// A list already short enough is untouched, and n = 0 empties it. The comparison comes first, so
// the narrowing cast sees a value below the list size.
void keep_first(std::vector<CalGrainResult>& list, std::uint64_t n) {
  if (list.size() > n) list.resize(static_cast<std::size_t>(n));
}

void drop_first(std::vector<CalGrainResult>& list, std::uint64_t n) {
  // Handles an offset at or past the end before any iterator arithmetic: with 3 rows, n = 3 or n =
  // 10 clears the list, while n = 2 leaves the last row.
  if (n >= list.size()) {
    list.clear();
  } else {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

CalResultPayload grains_payload(std::vector<CalGrainResult> grains) {
  // The size is read before the move; initialisers in braces run left to right, so reading it
  // after the move could see an emptied vector.
  const auto n = static_cast<std::uint64_t>(grains.size());
  return payload::Grains{std::move(grains), n};
}

// Grains without the member give no row, a null member gives a row holding null, and duplicates
// stay. Subjects "a", absent, "a" therefore produce two rows.
std::vector<CalGrainResult> extract_member(const std::vector<CalGrainResult>& grains, std::string_view member) {
  std::vector<CalGrainResult> rows;
  for (const auto& g : grains) {
    if (!g.fields.is_object()) continue;
    auto it = g.fields.find(member);
    if (it != g.fields.end()) rows.push_back(extracted_row(*it));
  }
  return rows;
}

// One stage on a grain list. Returns the next payload.
CalResultPayload run_on_grains(payload::Grains current, const PipelineStage& stage,
                               std::optional<std::vector<std::string>>& group_fields,
                               std::vector<std::string>& warnings, std::uint64_t max_limit) {
  // Refers into the by-value parameter, so the stages below may move from it or edit it in place
  // without touching the caller's payload.
  auto& grains = current.grains;
  return std::visit(
      overloaded{
          [&](const stage::Select& s) -> CalResultPayload {
            std::vector<std::pair<std::string, std::string>> picks;
            for (const auto& f : s.fields) picks.emplace_back(f, f);
            project_fields(grains, picks);
            return grains_payload(std::move(grains));
          },
          [&](const stage::Project& s) -> CalResultPayload {
            std::vector<std::pair<std::string, std::string>> picks;
            // A field without an alias keeps its own name. With an alias, later stages see the
            // value under the alias alone.
            for (const auto& f : s.fields) picks.emplace_back(f.field, f.alias.value_or(f.field));
            project_fields(grains, picks);
            return grains_payload(std::move(grains));
          },
          [&](const stage::OrderBy& s) -> CalResultPayload {
            return grains_payload(sort_grains_by(std::move(grains), s.field, s.descending));
          },
          [&](const stage::Limit& s) -> CalResultPayload {
            // The cap applies even when the query asks for more: LIMIT 5000 with a max_limit of
            // 1000 keeps 1000 rows, and no warning is added here.
            keep_first(grains, std::min(s.value, max_limit));
            return grains_payload(std::move(grains));
          },
          [&](const stage::Offset& s) -> CalResultPayload {
            drop_first(grains, s.value);
            return grains_payload(std::move(grains));
          },
          [&](const stage::First&) -> CalResultPayload {
            keep_first(grains, 1);
            return grains_payload(std::move(grains));
          },
          [&](const stage::Subjects&) -> CalResultPayload {
            return grains_payload(extract_member(grains, "subject"));
          },
          [&](const stage::Objects&) -> CalResultPayload {
            return grains_payload(extract_member(grains, "object"));
          },
          [&](const stage::Hashes&) -> CalResultPayload {
            std::vector<CalGrainResult> rows;
            rows.reserve(grains.size());
            for (const auto& g : grains) rows.push_back(extracted_row(g.hash));
            return grains_payload(std::move(rows));
          },
          [&](const stage::Filter& s) -> CalResultPayload {
            // The condition has three outcomes: true, false and no answer. Comparing with an
            // engaged true drops both of the others, so a grain whose condition cannot be decided
            // is removed.
            std::erase_if(grains, [&](const CalGrainResult& g) {
              return grain_condition_truth(g, s.condition) != std::optional<bool>(true);
            });
            return grains_payload(std::move(grains));
          },
          [&](const stage::GroupBy& s) -> CalResultPayload {
            current.grains = group_grains_by_field(std::move(grains), s.fields, warnings);
            // This is how COUNT and the aggregates learn the grouping. The value outlives this
            // stage: a later GROUP BY replaces it, and no other stage clears it.
            group_fields = s.fields;
            // Returns the same payload object instead of building a new one, so its members other
            // than the list carry over.
            return std::move(current);
          },
          [&](const stage::Count&) -> CalResultPayload { return count_by_fields(grains, group_fields); },
          [&](const stage::Aggregate& s) -> CalResultPayload {
            return aggregate_by_fields(grains, s.function, s.field, group_fields, warnings);
          },
      },
      stage.node);
}

// LIMIT, OFFSET and FIRST on one row per group; false for any other stage.
bool run_on_groups(std::vector<CalGrainResult>& groups, const PipelineStage& stage, std::uint64_t max_limit) {
  if (const auto* s = std::get_if<stage::Limit>(&stage.node)) {
    // Each row stands for a whole group, so LIMIT 2 after a grouped count keeps two groups, not
    // two grains.
    keep_first(groups, std::min(s->value, max_limit));
    return true;
  }
  if (const auto* s = std::get_if<stage::Offset>(&stage.node)) {
    drop_first(groups, s->value);
    return true;
  }
  if (std::holds_alternative<stage::First>(stage.node)) {
    keep_first(groups, 1);
    return true;
  }
  // Tells the caller that nothing was changed and the stage has to be reported as skipped.
  return false;
}

// Fallback for values of different kinds, and for arrays, objects and nulls. The first character
// of the JSON text keeps kinds together: strings start with a quote, which sorts before digits and
// the minus sign, and these sort before brackets, letters and braces. So "b" comes before 7, and 7
// before [1]. That keeps mixed lists consistent with the same-kind comparisons, which a sort
// relies on.
int kind_rank_compare(const core::Json& a, const core::Json& b) {
  const std::string ta = core::write_sorted(a);
  const std::string tb = core::write_sorted(b);
  return ta < tb ? -1 : (tb < ta ? 1 : 0);
}

}  // namespace

// There is no catch-all lambda, so a new stage type does not compile until it is named here. The
// plain literals are wrapped in std::string because std::visit needs the same return type from
// every lambda.
std::string pipeline_stage_name(const PipelineStage& stage) {
  return std::visit(
      overloaded{
          [](const stage::Select&) { return std::string("SELECT"); },
          [](const stage::OrderBy& s) { return "ORDER BY " + s.field + (s.descending ? " DESC" : " ASC"); },
          [](const stage::Limit& s) { return "LIMIT " + std::to_string(s.value); },
          [](const stage::Offset& s) { return "OFFSET " + std::to_string(s.value); },
          [](const stage::Count&) { return std::string("COUNT"); },
          [](const stage::First&) { return std::string("FIRST"); },
          [](const stage::Subjects&) { return std::string("SUBJECTS"); },
          [](const stage::Objects&) { return std::string("OBJECTS"); },
          [](const stage::Hashes&) { return std::string("HASHES"); },
          [](const stage::GroupBy& s) { return "GROUP BY " + join(s.fields, ", "); },
          [](const stage::Aggregate& s) { return std::string(aggregate_upper_name(s.function)) + " " + s.field; },
          [](const stage::Project&) { return std::string("PROJECT"); },
          [](const stage::Filter&) { return std::string("WHERE (post-pipeline)"); },
      },
      stage.node);
}

PipelineOutcome apply_pipeline(CalResultPayload payload, const std::vector<PipelineStage>& stages,
                               std::vector<std::string>& warnings, std::uint64_t max_limit) {
  PipelineOutcome out{std::move(payload), std::nullopt};
  for (const auto& stage : stages) {
    if (auto* g = std::get_if<payload::Grains>(&out.payload)) {
      // The list is moved into the by-value parameter and the stage finishes before the assignment
      // replaces the payload, so g is not used after its target changes.
      out.payload = run_on_grains(std::move(*g), stage, out.group_fields, warnings, max_limit);
      continue;
    }
    // The variant holds one kind at a time, so at most one of the two lookups sets this pointer.
    // It points into the payload, and trimming through it edits the result in place.
    std::vector<CalGrainResult>* groups = nullptr;
    if (auto* c = std::get_if<payload::GroupCounts>(&out.payload)) groups = &c->groups;
    if (auto* a = std::get_if<payload::GroupAggregates>(&out.payload)) groups = &a->groups;
    // For GROUP BY subject, COUNT, LIMIT 3, ORDER BY subject: the first two run on grains, LIMIT
    // trims the group rows here, and ORDER BY falls through to the warning with the rows
    // unchanged.
    if (groups != nullptr && run_on_groups(*groups, stage, max_limit)) continue;
    warn_skipped(stage, out.payload, warnings);
  }
  return out;
}

std::expected<void, CalError> validate_pipeline_fields(const std::vector<PipelineStage>& stages,
                                                       GrainTypePlural grain_type) {
  auto check = [&](const std::string& name) -> std::expected<void, CalError> {
    // Just the part before the first dot is checked: "scope.team" is tested as "scope". Without a
    // dot, find returns npos and substr yields the whole name.
    const std::string root = name.substr(0, name.find('.'));
    if (std::find(kCommonFieldNames.begin(), kCommonFieldNames.end(), root) != kCommonFieldNames.end()) return {};
    if (root.find(':') != std::string::npos) return {};
    // All stands for no single kind, so there is no field list to consult and it must not reach
    // the cast below. Names then pass by the common list or the colon rule alone.
    if (grain_type != GrainTypePlural::All) {
      // Relies on both enums giving the same kind the same number. Changing the values in one of
      // them alone would check names against another kind's fields.
      const auto kind = static_cast<core::GrainType>(static_cast<std::uint8_t>(grain_type));
      const auto& fields = core::registry::meta(kind).queryable_fields;
      if (std::find(fields.begin(), fields.end(), root) != fields.end()) return {};
    }
    return std::unexpected(CalError(CalErrorKind::FieldNotAvailable,
                                    {root, std::string(as_str(grain_type))}, std::nullopt,
                                    suggest_field(root, grain_type)));
  };
  for (const auto& stage : stages) {
    // Holds pointers into the stages, which outlive the loop. Stages without a lambda of their
    // own, the WHERE filter among them, add no names and so pass this check.
    std::vector<const std::string*> names;
    std::visit(overloaded{
                   [&](const stage::Select& s) { for (const auto& f : s.fields) names.push_back(&f); },
                   [&](const stage::GroupBy& s) { for (const auto& f : s.fields) names.push_back(&f); },
                   [&](const stage::OrderBy& s) { names.push_back(&s.field); },
                   [&](const stage::Aggregate& s) { names.push_back(&s.field); },
                   [&](const stage::Project& s) { for (const auto& f : s.fields) names.push_back(&f.field); },
                   [](const auto&) {},
               },
               stage.node);
    for (const auto* name : names) {
      // Stops at the first refused name, so one error is reported even when several names are
      // unknown.
      if (auto r = check(*name); !r) return r;
    }
  }
  return {};
}

// An empty result means absent, which callers keep apart from a JSON null. A plain name is looked
// up in the fields object alone; the row's own hash, grain_type and score members are not
// consulted.
std::optional<core::Json> pipeline_value(const CalGrainResult& grain, std::string_view name) {
  if (name.find('.') != std::string_view::npos) return resolve_grain_field(grain, name);
  if (!grain.fields.is_object()) return std::nullopt;
  auto it = grain.fields.find(name);
  if (it == grain.fields.end()) return std::nullopt;
  return *it;
}

int compare_values(const std::optional<core::Json>& a, const std::optional<core::Json>& b) {
  // Settles each case with a missing side: both absent gives 0, a alone present gives 1, b alone
  // present gives -1. Past this line both can be dereferenced.
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  // Integers and floating-point numbers meet as doubles, so 1 and 1.0 are equal here although
  // their JSON texts may differ.
  if (a->is_number() && b->is_number()) {
    const double x = a->get<double>();
    const double y = b->get<double>();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  if (a->is_boolean() && b->is_boolean()) return static_cast<int>(a->get<bool>()) - static_cast<int>(b->get<bool>());
  if (a->is_string() && b->is_string()) {
    const auto& x = a->get_ref<const std::string&>();
    const auto& y = b->get_ref<const std::string&>();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  return kind_rank_compare(*a, *b);
}

std::vector<CalGrainResult> sort_grains_by(std::vector<CalGrainResult> grains, std::string_view field,
                                           bool descending) {
  // Each key is looked up once and paired with its row's index, so the comparator does no field
  // resolution and the sort moves small pairs instead of whole grains.
  std::vector<std::pair<std::optional<core::Json>, std::size_t>> keys;
  keys.reserve(grains.size());
  for (std::size_t i = 0; i < grains.size(); ++i) keys.emplace_back(pipeline_value(grains[i], field), i);
  // Descending flips the test rather than reversing the sorted list, which would also reverse
  // ties. Both tests are strict, as std::stable_sort requires. For confidences 0.9, absent, 0.5,
  // ascending gives absent, 0.5, 0.9 and descending gives 0.9, 0.5, absent.
  std::stable_sort(keys.begin(), keys.end(), [descending](const auto& x, const auto& y) {
    const int c = compare_values(x.first, y.first);
    return descending ? c > 0 : c < 0;
  });
  std::vector<CalGrainResult> out;
  out.reserve(grains.size());
  // Every index occurs once among the keys, so no grain is moved from twice.
  for (const auto& [key, index] : keys) out.push_back(std::move(grains[index]));
  return out;
}

std::vector<std::string> group_key_parts(const CalGrainResult& grain, const std::vector<std::string>& fields) {
  std::vector<std::string> parts;
  parts.reserve(fields.size());
  for (const auto& f : fields) {
    const auto v = pipeline_value(grain, f);
    // An absent field still adds an empty part, so part i belongs to field i. Different values can
    // share a text: absent and "" both give an empty part, and the number 3 and the string "3"
    // both give 3.
    if (!v) parts.emplace_back();
    else if (v->is_string()) parts.push_back(v->get<std::string>());
    else parts.push_back(core::write_sorted(*v));
  }
  return parts;
}

std::string group_key_of(const CalGrainResult& grain, const std::vector<std::string>& fields) {
  return join(group_key_parts(grain, fields), kGroupKeySeparator);
}

// The groups hold pointers into the argument, so the caller must keep that vector alive and must
// not resize or reorder it while using them.
std::vector<GrainGroup> collect_groups(const std::vector<CalGrainResult>& grains,
                                       const std::vector<std::string>& fields) {
  std::vector<GrainGroup> groups;
  for (const auto& g : grains) {
    std::string key = group_key_of(g, fields);
    // Only the latest group is compared, so keys a, a, b, a give three groups of 2, 1 and 1
    // grains. The emptiness test must come first because back() on an empty vector is undefined.
    if (groups.empty() || groups.back().key != key) groups.push_back(GrainGroup{std::move(key), {}});
    groups.back().grains.push_back(&g);
  }
  return groups;
}

// Strings lose their quotes, as in the group key parts, so the string "1" and the number 1 count
// as the same value.
std::string value_dedup_key(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return core::write_sorted(value);
}

}  // namespace kelno::cal::shaping
