/*
 * Splits a WHERE tree into constraints written to RecallParams and a leftover condition, by
 * walking the same tree in separate passes. apply_where_clause fills the parameters, while
 * plan_residual_where drops the leaves served_by_pushdown accepts and validates what remains. Both
 * descend through AND only, so everything beneath OR or NOT stays in the leftover.
 * unapplied_text_contains and unapplied_pushdown then read the filled parameters and rebuild
 * conditions for what the recall did not take over, so they need apply_where_clause to have run
 * first. Nothing is shared between the passes except the parameters, the warnings and the tree
 * itself.
 */
#include "cal/exec/residual.hpp"

#include <algorithm>
#include <array>

#include "cal/ast/box.hpp"
#include "cal/diagnostic_text.hpp"
#include "cal/exec/value_convert.hpp"
#include "cal/exec/where_eval.hpp"
#include "cal/present/relations.hpp"
#include "core/grain/grain_type.hpp"

namespace kelno::cal {
namespace {

constexpr std::size_t kMaxFieldSegments = 8;
constexpr std::string_view kUnderNotOr = "under NOT/OR";

// Names that validate_residual_leaf rejects. They work in a WHERE only through leaves that
// pushdown serves, such as `tags IN (...)` on the top-level AND chain; the same leaf under OR or
// NOT is an error.
constexpr std::array<std::string_view, 7> kEngineFields{"time", "tags", "query", "scope",
                                                         "entity", "scope_path", "contradicted"};
// Roots accepted for every grain type, before the type's own queryable fields are looked at.
constexpr std::array<std::string_view, 22> kAlwaysValid{
    "hash", "type", "score", "object", "subject", "user_id", "content", "summary",
    "relation", "valid_to", "namespace", "confidence", "importance", "created_at",
    "grain_type", "valid_from", "source_type", "recall_priority", "system_valid_to",
    "epistemic_status", "system_valid_from", "verification_status"};

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Without a span the error keeps whatever position it already had.
CalError located_at(CalError error, const std::optional<Span>& span) {
  if (span) error.set_span(span);
  return error;
}

template <class T>
CalResult<T> with_span(CalResult<T> r, const std::optional<Span>& span) {
  if (!r) return std::unexpected(located_at(std::move(r).error(), span));
  return r;
}

// Flattens the list to plain texts, in list order and with duplicates kept. A parameter
// contributes all its bound texts, so `IN ("a", $p)` with p bound to b and c gives a, b, c. An
// array contributes only its string elements.
CalResult<std::vector<std::string>> in_list_texts(const InCond& c, const BindingValues& bindings,
                                                  const std::optional<Span>& span) {
  std::vector<std::string> texts;
  for (const auto& v : c.values) {
    const auto r = std::visit(
        overloaded{
            [&](const StringValue& s) -> CalResult<void> { texts.push_back(s.value); return {}; },
            [&](const HashValue& h) -> CalResult<void> { texts.push_back(h.value); return {}; },
            [&](const NumberValue& n) -> CalResult<void> { texts.push_back(plain_number(n.value)); return {}; },
            [&](const BooleanValue& b) -> CalResult<void> { texts.emplace_back(b.value ? "true" : "false"); return {}; },
            [&](const ArrayValue& a) -> CalResult<void> {
              for (const auto& e : a.values)
                if (const auto* s = std::get_if<StringValue>(&e.node)) texts.push_back(s->value);
              return {};
            },
            [&](const ParameterValue& p) -> CalResult<void> {
              auto it = bindings.find(p.name);
              // An unbound name fails the whole clause, whereas a name bound to an empty list
              // simply adds nothing.
              if (it == bindings.end()) {
                return std::unexpected(CalError(CalErrorKind::UnboundParameter, {p.name}, span));
              }
              texts.insert(texts.end(), it->second.begin(), it->second.end());
              return {};
            },
        },
        v.node);
    if (!r) return std::unexpected(r.error());
  }
  return texts;
}

// Writes one comparison into the parameters and does nothing for a comparison it has no slot for;
// plan_residual_where keeps such a leaf, so it is not lost. The fields handled here and those in
// served_by_pushdown have to be changed together: a leaf listed there but not written here would
// be checked nowhere.
CalResult<void> push_comparison(const ComparisonCond& c, const std::optional<Span>& span, RecallParams& p,
                                const CalExecutorConfig& config) {
  const std::string_view f = c.field;
  // Deferred, so the value is converted only when a target was chosen and a conversion error
  // cannot arise for a field that is not pushed down.
  auto text = [&]() { return with_span(value_to_string(c.value), span); };
  if (c.comparator == Comparator::Eq) {
    std::optional<std::string>* target = nullptr;
    if (f == "time") target = &p.time_window;
    else if (f == "query") target = &p.query;
    else if (f == "scope" || f == "scope_path") target = &p.scope_path;
    else if (f == "subject") target = &p.subject;
    else if (f == "object") target = &p.object;
    else if (f == "relation") target = &p.relation;
    else if (f == "entity") target = &p.entity;
    else if (f == "session_id") target = &p.session_id;
    else if (f == "user_id") target = config.user_id ? nullptr : &p.user_id;
    else if (f == "namespace") target = config.namespace_name ? nullptr : &p.namespace_name;
    else if (f == "contradicted") {
      if (const auto* b = std::get_if<BooleanValue>(&c.value.node)) p.contradicted = b->value;
      return {};
    }
    // A user_id or namespace equality the configuration overrides has no
    // effect, its value included.
    if (target) {
      KELNO_TRY(*target, text());
    }
    return {};
  }
  if ((c.comparator == Comparator::Gte || c.comparator == Comparator::Gt) &&
      (f == "confidence" || f == "importance")) {
    KELNO_TRY(const double v, with_span(value_to_f64(c.value), span));
    (f == "confidence" ? p.min_confidence : p.min_importance) = v;
  }
  return {};
}

// The phrase an engine-field error uses to say how the field was used, for example "with IN". It
// serves leaves outside OR and NOT; inside them the caller supplies its own context instead.
std::string leaf_context(const Condition& leaf) {
  return std::visit(
      overloaded{
          [](const ComparisonCond& c) { return "with comparator " + std::string(comparator_symbol(c.comparator)); },
          [](const InCond&) { return std::string("with IN"); },
          [](const NotInCond&) { return std::string("with NOT IN"); },
          [](const IsNullCond&) { return std::string("with IS [NOT] NULL"); },
          [](const IsNotNullCond&) { return std::string("with IS [NOT] NULL"); },
          [](const ContainsCond&) { return std::string("with CONTAINS"); },
          [](const StartsWithCond&) { return std::string("with STARTS WITH"); },
          [](const IsCategoryCond&) { return std::string("with IS"); },
          [](const auto&) { return std::string(); },
      },
      leaf.node);
}

// Returns a pointer into the condition, so it is valid only while that condition lives. The three
// combining nodes have no field and give null.
const std::string* leaf_field(const Condition& c) {
  return std::visit(
      overloaded{
          [](const AndCond&) -> const std::string* { return nullptr; },
          [](const OrCond&) -> const std::string* { return nullptr; },
          [](const NotCond&) -> const std::string* { return nullptr; },
          [](const auto& leaf) -> const std::string* { return &leaf.field; },
      },
      c.node);
}

// Leaves that pushdown serves entirely.
bool served_by_pushdown(const Condition& c) {
  return std::visit(
      overloaded{
          [](const ComparisonCond& l) {
            // session_id is absent although push_comparison writes it, so a session_id equality
            // both narrows the recall and stays in the residual to be checked per grain.
            static constexpr std::array<std::string_view, 11> eq_fields{
                "time", "query", "scope", "subject", "object", "relation", "entity", "user_id",
                "namespace", "scope_path", "contradicted"};
            if (l.comparator == Comparator::Eq && in_list(eq_fields, l.field)) return true;
            // Only lower bounds have a parameter: `confidence >= 0.5` leaves the residual, while
            // `confidence < 0.5` stays in it.
            return (l.comparator == Comparator::Gte || l.comparator == Comparator::Gt) &&
                   (l.field == "confidence" || l.field == "importance");
          },
          [](const InCond& l) {
            return l.field == "tags" || l.field == "subject" || l.field == "object" || l.field == "relation" ||
                   l.field == "namespace";
          },
          [](const NotInCond& l) { return l.field == "tags"; },
          [](const ContainsCond& l) {
            // A content or summary leaf counts as served even when another text already holds the
            // query slot; unapplied_text_contains brings such a leaf back.
            return l.field == "object" || l.field == "subject" || l.field == "content" || l.field == "summary";
          },
          [](const IsCategoryCond&) { return true; },
          [](const auto&) { return false; },
      },
      c.node);
}

Condition leaf_condition(Condition::Node node) { return Condition{std::move(node), std::nullopt}; }

}  // namespace

// Only AND is descended, because each side of an AND must hold and may narrow the recall on its
// own. A leaf under OR or NOT need not hold for a matching grain, so pushing it would lose
// results; those nodes reach the final catch-all and write nothing. The left side is applied
// first, and on failure the parameters may already be partly filled.
CalResult<void> apply_where_clause(const Condition& condition, RecallParams& params,
                                   std::vector<std::string>& warnings, const BindingValues& bindings,
                                   const CalExecutorConfig& config) {
  const auto& span = condition.span;
  return std::visit(
      overloaded{
          [&](const AndCond& c) -> CalResult<void> {
            KELNO_TRY_VOID(apply_where_clause(*c.left, params, warnings, bindings, config));
            return apply_where_clause(*c.right, params, warnings, bindings, config);
          },
          [&](const ComparisonCond& c) -> CalResult<void> { return push_comparison(c, span, params, config); },
          [&](const InCond& c) -> CalResult<void> {
            // The texts are resolved before the field is looked at, so an unbound parameter is an
            // error even for a field that has no list slot and stays residual.
            KELNO_TRY(auto texts, in_list_texts(c, bindings, span));
            if (c.field == "tags") params.tags = std::move(texts);
            else if (c.field == "subject") params.subjects = std::move(texts);
            else if (c.field == "object") params.objects = std::move(texts);
            else if (c.field == "relation") params.relations = std::move(texts);
            else if (c.field == "namespace") params.namespaces = std::move(texts);
            return {};
          },
          [&](const NotInCond& c) -> CalResult<void> {
            if (c.field != "tags") return {};
            std::vector<std::string> texts;
            for (const auto& v : c.values)
              if (const auto* s = std::get_if<StringValue>(&v.node)) texts.push_back(s->value);
            params.exclude_tags = std::move(texts);
            return {};
          },
          [&](const ContainsCond& c) -> CalResult<void> {
            // The first text to claim the query slot keeps it against later CONTAINS leaves, but a
            // `query = ...` comparison further right still overwrites it.
            if (c.field == "object") params.object_contains = c.value;
            else if (c.field == "subject") params.subject_contains = c.value;
            else if ((c.field == "content" || c.field == "summary") && !params.query) params.query = c.value;
            return {};
          },
          [&](const IsCategoryCond& c) -> CalResult<void> {
            if (c.field != "relation") {
              warnings.push_back(CalWarning(CalWarningKind::IsCategoryIgnored, {c.category, c.field}).to_string() + ".");
              return {};
            }
            const auto category = parse_relation_category(c.category);
            std::vector<std::string> expansion;
            // An unparsable category and one that expands to nothing end the same way: a warning,
            // with params.relations left as it was rather than set to an empty list.
            if (category) expansion = expand_category_enum(*category);
            if (expansion.empty()) {
              warnings.push_back("Unknown relation category '" + c.category + "'; no relations expanded.");
            } else {
              params.relations = std::move(expansion);
            }
            return {};
          },
          [](const auto&) -> CalResult<void> { return {}; },
      },
      condition.node);
}

// Returns the tree with its served leaves cut out. For `subject = "a" AND session_id IS NULL` the
// left side yields none and the right side itself, so only the IS NULL leaf remains. The first
// validation error, left before right, ends the planning.
CalResult<std::optional<Condition>> plan_residual_where(const Condition& condition, GrainTypePlural grain_type,
                                                        std::vector<std::string>& warnings) {
  using Out = CalResult<std::optional<Condition>>;
  const std::optional<std::string> under(std::in_place, kUnderNotOr);
  return std::visit(
      overloaded{
          [&](const AndCond& c) -> Out {
            KELNO_TRY(auto left, plan_residual_where(*c.left, grain_type, warnings));
            KELNO_TRY(auto right, plan_residual_where(*c.right, grain_type, warnings));
            // An AND is rebuilt only when both sides survive, and it keeps the span of the
            // original; otherwise the surviving side, or none, takes its place.
            if (left && right) {
              return Condition{AndCond{std::move(*left), std::move(*right)}, condition.span};
            }
            if (left) return left;
            return right;
          },
          [&](const OrCond& c) -> Out {
            // The whole OR is kept, even leaves that pushdown could serve elsewhere, since
            // apply_where_clause wrote nothing for them. Hence every leaf below is validated,
            // without asking served_by_pushdown.
            KELNO_TRY_VOID(validate_residual_subtree(*c.left, grain_type, under, warnings));
            KELNO_TRY_VOID(validate_residual_subtree(*c.right, grain_type, under, warnings));
            return condition;
          },
          [&](const NotCond& c) -> Out {
            KELNO_TRY_VOID(validate_residual_subtree(*c.inner, grain_type, under, warnings));
            return condition;
          },
          [&](const auto&) -> Out {
            // This test must come before validation: `tags IN (...)` is served here, but
            // validate_residual_leaf would reject it as an engine field.
            if (served_by_pushdown(condition)) return std::optional<Condition>{};
            KELNO_TRY_VOID(validate_residual_leaf(condition, grain_type, std::nullopt, warnings));
            return condition;
          },
      },
      condition.node);
}

// Decides whether a leaf's field can be checked per grain. The order matters: path depth, then
// engine fields, then the always valid names, then the grain type's own fields. A passed context
// replaces the leaf's own wording in the engine-field error.
CalResult<void> validate_residual_leaf(const Condition& leaf, GrainTypePlural grain_type,
                                       const std::optional<std::string>& context,
                                       std::vector<std::string>& warnings) {
  const std::string* field = leaf_field(leaf);
  if (!field) return {};
  const std::string context_text = context ? *context : leaf_context(leaf);
  const std::string_view name = *field;
  // A name containing a colon is accepted as it stands, skipping even the depth check.
  if (name.find(':') != std::string_view::npos) return {};
  const std::string_view plural = as_str(grain_type);
  // Only the part before the first dot is judged, so `subject.x.y` is treated as `subject`. A name
  // without a dot is its own root.
  const std::string_view root = name.substr(0, name.find('.'));
  if (name.find('.') != std::string_view::npos) {
    const auto segments = static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1;
    // Segments are dots plus one: seven dots make 8 segments and pass, eight dots make 9 and fail.
    if (segments > kMaxFieldSegments) {
      return std::unexpected(CalError(CalErrorKind::FieldNotAvailable, {std::string(root), std::string(plural)},
                                      leaf.span,
                                      "a field path may be at most " + std::to_string(kMaxFieldSegments) +
                                          " segments deep"));
    }
  }
  if (in_list(kEngineFields, root)) {
    return std::unexpected(
        CalError(CalErrorKind::EngineFieldNotFilterable, {std::string(root), context_text}, leaf.span));
  }
  if (in_list(kAlwaysValid, root)) return {};
  if (grain_type != GrainTypePlural::All) {
    // The cast relies on each GrainTypePlural value other than All having the same number as its
    // core::GrainType. Reordering one enum alone would check fields against the wrong type.
    const auto kind = static_cast<core::GrainType>(static_cast<std::uint8_t>(grain_type));
    const auto& fields = core::registry::meta(kind).queryable_fields;
    if (std::find(fields.begin(), fields.end(), root) != fields.end()) return {};
    return std::unexpected(CalError(CalErrorKind::FieldNotAvailable, {std::string(root), std::string(plural)},
                                    leaf.span, suggest_field(root, grain_type)));
  }
  // With all grain types there is no single field list to hold the name against, so an unknown
  // root only warns and the leaf stays in the residual.
  if (!is_known_type_specific_field(root)) {
    warnings.push_back(CalWarning(CalWarningKind::UnrecognizedWhereField, {std::string(root)}).to_string());
  }
  return {};
}

// Validates every leaf below the node and passes the context down unchanged, so an AND nested
// inside an OR still reports "under NOT/OR".
CalResult<void> validate_residual_subtree(const Condition& condition, GrainTypePlural grain_type,
                                          const std::optional<std::string>& context,
                                          std::vector<std::string>& warnings) {
  return std::visit(
      overloaded{
          [&](const AndCond& c) -> CalResult<void> {
            KELNO_TRY_VOID(validate_residual_subtree(*c.left, grain_type, context, warnings));
            return validate_residual_subtree(*c.right, grain_type, context, warnings);
          },
          [&](const OrCond& c) -> CalResult<void> {
            KELNO_TRY_VOID(validate_residual_subtree(*c.left, grain_type, context, warnings));
            return validate_residual_subtree(*c.right, grain_type, context, warnings);
          },
          [&](const NotCond& c) -> CalResult<void> {
            return validate_residual_subtree(*c.inner, grain_type, context, warnings);
          },
          [&](const auto&) -> CalResult<void> {
            return validate_residual_leaf(condition, grain_type, context, warnings);
          },
      },
      condition.node);
}

void collect_filter_names(const Condition& condition, std::vector<std::string>& names) {
  std::visit(overloaded{
                 [&](const AndCond& c) { collect_filter_names(*c.left, names); collect_filter_names(*c.right, names); },
                 [&](const OrCond& c) { collect_filter_names(*c.left, names); collect_filter_names(*c.right, names); },
                 [&](const NotCond& c) { collect_filter_names(*c.inner, names); },
                 [&](const auto& l) {
                   if (std::find(names.begin(), names.end(), l.field) == names.end()) names.push_back(l.field);
                 },
             },
             condition.node);
}

// Compares against the final query text, so the order of the leaves does not matter. With `query =
// "x" AND content CONTAINS "y"`, in either order, the query ends as x and the y leaf is returned;
// a leaf whose text equals the query is left out.
std::optional<Condition> unapplied_text_contains(const Condition& where, const RecallParams& params) {
  std::optional<Condition> out;
  auto walk = [&](auto&& self, const Condition& c) -> void {
    if (const auto* a = std::get_if<AndCond>(&c.node)) {
      self(self, *a->left);
      self(self, *a->right);
      return;
    }
    // OR and NOT nodes fail this test and are skipped with everything in them, as
    // plan_residual_where already keeps them whole.
    const auto* leaf = std::get_if<ContainsCond>(&c.node);
    if (!leaf || (leaf->field != "content" && leaf->field != "summary")) return;
    if (params.query && *params.query == leaf->value) return;
    out = and_conditions(std::move(out), c);
  };
  walk(walk, where);
  return out;
}

// None acts as the neutral element, which lets callers build a conjunction from an empty start. A
// joined node has no span because it matches no single stretch of source text.
std::optional<Condition> and_conditions(std::optional<Condition> a, std::optional<Condition> b) {
  if (!a) return b;
  if (!b) return a;
  return Condition{AndCond{std::move(*a), std::move(*b)}, std::nullopt};
}

// Turns each parameter that is set but not marked as applied back into an equivalent leaf. The
// result must not be sent through validate_residual_leaf, which rejects the scope_path, entity and
// contradicted leaves built here as engine fields.
std::optional<Condition> unapplied_pushdown(const RecallParams& p, const RecallPushdown& applied) {
  std::optional<Condition> out;
  auto add = [&](Condition::Node node) { out = and_conditions(std::move(out), leaf_condition(std::move(node))); };
  auto eq_text = [&](std::string field, const std::string& v) {
    add(ComparisonCond{std::move(field), Comparator::Eq, Value::string(v)});
  };
  if (p.user_id && !applied.user_id) eq_text("user_id", *p.user_id);
  // One flag covers both bounds, and either may be set alone. Both are inclusive: since_ms 1000
  // and until_ms 2000 give `created_at >= 1000 AND created_at <= 2000`.
  if (!applied.time_window) {
    if (p.since_ms) {
      add(ComparisonCond{"created_at", Comparator::Gte, Value::number(static_cast<double>(*p.since_ms))});
    }
    if (p.until_ms) {
      add(ComparisonCond{"created_at", Comparator::Lte, Value::number(static_cast<double>(*p.until_ms))});
    }
  }
  if (p.scope_path && !applied.scope_path) eq_text("scope_path", *p.scope_path);
  if (p.entity && !applied.entity) eq_text("entity", *p.entity);
  if (p.contradicted && !applied.contradicted) {
    add(ComparisonCond{"contradicted", Comparator::Eq, Value::boolean(*p.contradicted)});
  }
  if (p.min_importance && !applied.min_importance) {
    add(ComparisonCond{"importance", Comparator::Gte, Value::number(*p.min_importance)});
  }
  if (p.subject_contains && !applied.subject_contains) add(ContainsCond{"subject", *p.subject_contains});
  if (p.object_contains && !applied.object_contains) add(ContainsCond{"object", *p.object_contains});
  return out;
}

}  // namespace kelno::cal
