/*
 * Turns a CAL result payload into JSON, either as a tree or as compact text appended to a string.
 * One set of templated writers walks the members, and the writer type W decides the output:
 * ValueWriter builds the tree, core::JsonTextWriter emits the text. Control goes from
 * to_json_value or append_compact into write_payload, which writes "type" and lets write_members
 * pick the write_fields overload for the active alternative; a batch re-enters write_payload for
 * its entries. The call order inside a write_fields overload is therefore the key order of the
 * text form. The remaining functions count results, move grain lists out, add execution-level
 * members and define the payload's copies and moves.
 */
#include "cal/payload/result_payload.hpp"

#include <cassert>
#include <cmath>
#include <concepts>
#include <type_traits>

#include "cal/ast/ast_json.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal::shaping {
namespace {

// Builds a JSON tree through the same calls as core::JsonTextWriter, so one
// member walk serves the value form and the compact text form.
class ValueWriter {
 public:
  ValueWriter() = default;
  // stack_ holds pointers into this object's own root_, so a copied writer would go on writing
  // into the tree of its source.
  ValueWriter(const ValueWriter&) = delete;
  ValueWriter& operator=(const ValueWriter&) = delete;

  ValueWriter& begin_object() { return open(core::Json::object()); }
  ValueWriter& end_object() { return close(); }
  ValueWriter& begin_array() { return open(core::Json::array()); }
  ValueWriter& end_array() { return close(); }
  // Only remembers the name; the next put or open uses it when the innermost open container is an
  // object. Each key must be followed by exactly one value, since a second value without a new key
  // would replace the first.
  ValueWriter& key(std::string_view name) {
    pending_key_ = std::string(name);
    return *this;
  }
  ValueWriter& null() { return put(nullptr); }
  ValueWriter& boolean(bool v) { return put(v); }
  ValueWriter& string(std::string_view v) { return put(std::string(v)); }
  ValueWriter& integer(std::int64_t v) { return put(v); }
  ValueWriter& unsigned_integer(std::uint64_t v) { return put(v); }
  // A non-finite float has no JSON form; the tree holds null so that every
  // reader of the value sees what the text shows.
  ValueWriter& floating(double v) { return std::isfinite(v) ? put(v) : put(nullptr); }
  ValueWriter& sorted(const core::Json& v) { return put(v); }
  // The ordered tree passes through text to become a core::Json, which gives up declaration order
  // for sorted keys.
  ValueWriter& ordered(const core::OrderedJson& v) { return put(core::Json::parse(v.dump())); }

  core::Json take() {
    // Each begin call must have met its end call by now. The move empties the writer, so take() is
    // the last call made on it.
    assert(stack_.empty());
    return std::move(root_);
  }

 private:
  // Stores a finished value at the current position: as the root when nothing is open, at the end
  // of an open array, or under pending_key_ in an open object.
  ValueWriter& put(core::Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
    } else {
      (*stack_.back())[pending_key_] = std::move(v);
    }
    return *this;
  }
  // Places an empty container as put would, but also keeps its address so that later values land
  // inside it. The pending key is used up here, before keys of the nested object overwrite it.
  ValueWriter& open(core::Json empty) {
    core::Json* slot = nullptr;
    if (stack_.empty()) {
      root_ = std::move(empty);
      slot = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(empty));
      // The address is taken after the push, because the push may move the array's elements.
      slot = &stack_.back()->back();
    } else {
      slot = &((*stack_.back())[pending_key_] = std::move(empty));
    }
    // Only the innermost container grows while it is open, so the pointers to its parents stay
    // valid. A sibling can be appended to a parent array only after close() has dropped the
    // pointer to the previous element.
    stack_.push_back(slot);
    return *this;
  }
  ValueWriter& close() {
    // Needs an open container; popping an empty vector is undefined behaviour.
    stack_.pop_back();
    return *this;
  }

  core::Json root_;
  // Open containers from outermost to innermost, pointing into root_; empty before the first begin
  // and after the last end.
  std::vector<core::Json*> stack_;
  std::string pending_key_;
};

template <class W>
void write_strings(W& w, std::string_view key, const std::vector<std::string>& values) {
  // An empty list still yields the key with []. Where a member must vanish when empty, the caller
  // tests for that first.
  w.key(key).begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
}

template <class W>
void write_values(W& w, std::string_view key, const std::vector<core::Json>& values) {
  w.key(key).begin_array();
  for (const auto& v : values) w.sorted(v);
  w.end_array();
}

// Keeps "unknown" apart from zero: an absent value gives null, while a present 0 gives 0. The key
// appears in both cases.
template <class W>
void write_opt_uint(W& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) w.unsigned_integer(*v); else w.null();
}

// Writes a bare object with no key of its own, so it serves as an array element in write_grains
// and as the whole document in append_grain_result and grain_result_value.
template <class W>
void write_grain(W& w, const CalGrainResult& g) {
  w.begin_object();
  w.key("hash").string(g.hash);
  w.key("grain_type").string(g.grain_type);
  w.key("score").floating(g.score);
  w.key("fields").sorted(g.fields);
  // From here on members are left out when absent instead of being written as null, so readers
  // must test for the key.
  if (g.score_breakdown) w.key("score_breakdown").sorted(*g.score_breakdown);
  if (g.explanation) w.key("explanation").string(*g.explanation);
  if (g.relative_time) w.key("relative_time").string(*g.relative_time);
  // The key appears only with the value true; a reader takes its absence as "not marked
  // deterministic".
  if (g.is_deterministic) w.key("is_deterministic").boolean(true);
  // A list that is present but empty still comes out as [], which differs from the key being left
  // out.
  if (g.contested_by) write_strings(w, "contested_by", *g.contested_by);
  w.end_object();
}

template <class W>
void write_grains(W& w, std::string_view key, const std::vector<CalGrainResult>& grains) {
  w.key(key).begin_array();
  for (const auto& g : grains) write_grain(w, g);
  w.end_array();
}

template <class W>
void write_sources(W& w, const std::vector<SourceMeta>& sources) {
  // No key is written here: write_fields for Assembled supplies "sources" first, while
  // source_meta_json uses the array as the root.
  w.begin_array();
  for (const auto& s : sources) {
    w.begin_object();
    w.key("label").string(s.label);
    w.key("tokens_allocated").unsigned_integer(s.tokens_allocated);
    w.key("tokens_used").unsigned_integer(s.tokens_used);
    w.key("grain_count").unsigned_integer(s.grain_count);
    w.end_object();
  }
  w.end_array();
}

template <class W>
void write_diff(W& w, const FieldDiff& d) {
  w.begin_object();
  // There is no catch-all handler, so a new FieldDiff alternative fails to compile until it gets a
  // branch here. A change of field "x" from 1 to 2 gives
  // {"kind":"changed","field":"x","old":1,"new":2}.
  std::visit(overloaded{
                 [&](const diff::Added& v) {
                   w.key("kind").string(diff::Added::tag).key("field").string(v.field).key("value").sorted(v.value);
                 },
                 [&](const diff::Removed& v) {
                   w.key("kind").string(diff::Removed::tag).key("field").string(v.field).key("value").sorted(v.value);
                 },
                 [&](const diff::Changed& v) {
                   w.key("kind").string(diff::Changed::tag).key("field").string(v.field);
                   w.key("old").sorted(v.old_value).key("new").sorted(v.new_value);
                 },
             },
             d);
  w.end_object();
}

// The syntax tree writes itself; its compact text keeps declaration order,
// which the text form must reproduce, so it is carried as an ordered tree.
template <class W>
void write_assemble(W& w, const AssembleStmt& a) {
  std::string text;
  append_assemble_json(text, a);
  // The branch is settled at compile time for each writer. The tree sorts its keys anyway, so it
  // parses straight into core::Json and skips the ordered detour.
  if constexpr (std::is_same_v<W, ValueWriter>) {
    w.sorted(core::Json::parse(text));
  } else {
    w.ordered(core::OrderedJson::parse(text));
  }
}

template <class W>
void write_with_options(W& w, const std::vector<WithOption>& options) {
  w.key("with_options").begin_array();
  for (const auto& o : options) {
    // Same split as in write_assemble: the tree takes the option's JSON value directly, while the
    // text form goes through an ordered parse to keep the option's own key order.
    if constexpr (std::is_same_v<W, ValueWriter>) {
      w.sorted(to_json(o));
    } else {
      w.ordered(core::OrderedJson::parse(to_json_text(o)));
    }
  }
  w.end_array();
}

// Declared ahead because the Batch overload below calls it for nested payloads, while its
// definition needs write_members, which in turn needs all the overloads.
template <class W>
void write_payload(W& w, const CalResultPayload& p);

// The members each payload kind writes after its "type": one writer a kind
// (or a few kinds of the same shape), picked by overload.

// ---- grain lists and counts ----
template <class W>
void write_fields(W& w, const payload::Grains& v) {
  write_grains(w, "grains", v.grains);
  write_opt_uint(w, "total_available", v.total_available);
}
template <class W>
void write_fields(W& w, const payload::Exists& v) { w.key("exists").boolean(v.exists).key("hash").string(v.hash); }
template <class W>
void write_fields(W& w, const payload::Count& v) { w.key("count").unsigned_integer(v.count); }
template <class W>
void write_fields(W& w, const payload::GroupCounts& v) {
  w.key("field").string(v.field);
  write_grains(w, "groups", v.groups);
  write_opt_uint(w, "total_available", v.total_available);
}
template <class W>
void write_fields(W& w, const payload::Aggregate& v) {
  w.key("function").string(aggregate_name(v.function)).key("field").string(v.field);
  w.key("value").sorted(v.value);
  w.key("counted").unsigned_integer(v.counted).key("skipped").unsigned_integer(v.skipped);
  w.key("missing").unsigned_integer(v.missing);
}
template <class W>
void write_fields(W& w, const payload::GroupAggregates& v) {
  // "field" comes before "function" here, the reverse of Aggregate. Swapping the calls would
  // change the compact text but not the printed tree.
  w.key("field").string(v.field).key("function").string(aggregate_name(v.function));
  w.key("path").string(v.path);
  write_grains(w, "groups", v.groups);
  write_opt_uint(w, "total_available", v.total_available);
}

// ---- rights and the loop ----
template <class W>
void write_fields(W& w, const payload::Granted& v) {
  w.key("principal").string(v.principal).key("object").string(v.object).key("hash").string(v.hash);
}
template <class W>
void write_fields(W& w, const payload::Revoked& v) {
  w.key("principal").string(v.principal).key("grants_touched").unsigned_integer(v.grants_touched);
}
template <class W>
void write_fields(W& w, const payload::GrantList& v) { write_values(w, "grants", v.grants); }
template <class W>
void write_fields(W& w, const payload::LoopRan& v) { w.key("run").sorted(v.run); }
template <class W>
void write_fields(W& w, const payload::Reviewed& v) {
  w.key("hash").string(v.hash).key("decision").string(v.decision);
}
template <class W>
void write_fields(W& w, const payload::RecApplied& v) {
  w.key("hash").string(v.hash).key("rollbackable").boolean(v.rollbackable);
}

// Payloads that name one grain and nothing else.
template <class W, class P>
  requires std::same_as<P, payload::RecRolledBack> || std::same_as<P, payload::Remembered>
void write_fields(W& w, const P& v) {
  // Adding another hash-only kind means naming it in the constraint above; otherwise no overload
  // matches and write_members does not compile for it.
  w.key("hash").string(v.hash);
}

// ---- lineage, graph and history ----
template <class W>
void write_fields(W& w, const payload::EntityAt& v) {
  w.key("grain");
  // Exactly one value follows the key on either path, which keeps the output well formed.
  if (v.grain) w.sorted(*v.grain); else w.null();
  w.key("axis").string(v.axis).key("at_ms").integer(v.at_ms);
  // Unlike "grain", this list disappears when empty, so an ordinary single-grain answer carries no
  // "grains" key.
  if (!v.grains.empty()) write_values(w, "grains", v.grains);
}
template <class W>
void write_fields(W& w, const payload::RunTrace& v) { w.key("run_id").string(v.run_id).key("trace").sorted(v.trace); }
template <class W>
void write_fields(W& w, const payload::RunsTouching& v) {
  w.key("hash").string(v.hash);
  write_strings(w, "runs", v.runs);
}
template <class W>
void write_fields(W& w, const payload::DerivedFrom& v) {
  w.key("hash").string(v.hash);
  // These grains are already JSON values, not CalGrainResult records, so they go out through
  // write_values as they are and none of write_grain's omission rules apply.
  write_values(w, "grains", v.grains);
}
template <class W>
void write_fields(W& w, const payload::Forks& v) { write_values(w, "forks", v.forks); }
template <class W>
void write_fields(W& w, const payload::Merged& v) {
  w.key("hash").string(v.hash).key("subject").string(v.subject);
  w.key("relation").string(v.relation).key("object").string(v.object);
}
template <class W>
void write_fields(W& w, const payload::RelatedEntities& v) {
  w.key("start").string(v.start);
  write_strings(w, "entities", v.entities);
}
template <class W>
void write_fields(W& w, const payload::NoveltyMatches& v) { write_values(w, "matches", v.matches); }
template <class W>
void write_fields(W& w, const payload::History& v) {
  w.key("versions").begin_array();
  // Versions keep the order of the vector; nothing is sorted here.
  for (const auto& ver : v.versions) {
    w.begin_object();
    w.key("hash").string(ver.hash).key("object").string(ver.object);
    w.key("created_at").integer(ver.created_at).key("confidence").floating(ver.confidence);
    w.key("superseded_by");
    if (ver.superseded_by) w.string(*ver.superseded_by); else w.null();
    w.end_object();
  }
  w.end_array();
}

// ---- describing, explaining, batches and assemblies ----
template <class W>
void write_fields(W& w, const payload::Describe& v) { w.key("info").sorted(v.info); }
template <class W>
void write_fields(W& w, const payload::Explain& v) {
  const CalQueryPlan& plan = v.plan;
  w.key("plan").begin_object();
  w.key("statement_type").string(plan.statement_type);
  w.key("grain_type");
  if (plan.grain_type) w.string(*plan.grain_type); else w.null();
  w.key("query_routing").string(plan.query_routing);
  write_strings(w, "index_usage", plan.index_usage);
  w.key("estimated_cost").string(plan.estimated_cost);
  write_strings(w, "filters", plan.filters);
  write_strings(w, "pipeline", plan.pipeline);
  w.end_object();
}
template <class W>
void write_fields(W& w, const payload::Batch& v) {
  w.key("results").begin_object();
  // The map is unordered, so the text form lists entries in no order a caller may rely on, while
  // the tree form sorts them by name.
  for (const auto& [name, nested] : v.results) {
    w.key(name);
    // Recursion writes the entry as a complete object with its own "type", so batches may nest. An
    // entry "a" holding a count of 3 comes out as "a":{"type":"count","count":3}.
    write_payload(w, nested->value);
  }
  w.end_object();
}
template <class W>
void write_fields(W& w, const payload::Assembled& v) {
  write_grains(w, "grains", v.grains);
  w.key("sources");
  write_sources(w, v.sources);
  w.key("total_tokens").unsigned_integer(v.total_tokens);
  w.key("budget_limit");
  if (v.budget_limit) w.unsigned_integer(*v.budget_limit); else w.null();
  w.key("progressive").boolean(v.progressive);
  write_opt_uint(w, "total_available", v.total_available);
}
template <class W>
void write_fields(W& w, const payload::Diff& v) {
  w.key("source_hash").string(v.source_hash).key("target_hash").string(v.target_hash);
  w.key("changes").begin_array();
  for (const auto& d : v.changes) write_diff(w, d);
  w.end_array();
}
template <class W>
void write_fields(W& w, const payload::Formatted& v) {
  w.key("text").string(v.text).key("format").string(v.format);
  w.key("grain_count").unsigned_integer(v.grain_count);
}
template <class W>
void write_fields(W& w, const payload::MultiFormatted& v) {
  w.key("formats").begin_object();
  // Another unordered map: the order of formats in the text form is unspecified.
  for (const auto& [name, text] : v.formats) w.key(name).string(text);
  w.end_object();
  w.key("grain_count").unsigned_integer(v.grain_count);
}
template <class W>
void write_fields(W& w, const payload::StreamAssemble& v) {
  w.key("assemble");
  write_assemble(w, *v.assemble);
  // write_with_options writes its own key, unlike write_assemble, which needs "assemble" written
  // just before it.
  write_with_options(w, v.with_options);
}

// ---- writes, definitions and erasure ----
template <class W>
void write_fields(W& w, const payload::Added& v) {
  w.key("hash").string(v.hash).key("grain_type").string(v.grain_type);
  // A present count of 0 is written as 0; only an absent one drops the key.
  if (v.extracted_count) w.key("extracted_count").unsigned_integer(*v.extracted_count);
  if (!v.extraction_warnings.empty()) write_strings(w, "extraction_warnings", v.extraction_warnings);
}
template <class W>
void write_fields(W& w, const payload::Superseded& v) {
  w.key("old_hash").string(v.old_hash).key("new_hash").string(v.new_hash);
}
template <class W>
void write_fields(W& w, const payload::Accumulated& v) {
  w.key("old_hash").string(v.old_hash).key("new_hash").string(v.new_hash);
  w.key("deltas").begin_array();
  for (const auto& d : v.deltas) {
    w.begin_object().key("field").string(d.field);
    // A delta whose old or new value is NaN or infinite shows null for that member, and the delta
    // itself stays in the list.
    w.key("old_value").floating(d.old_value).key("new_value").floating(d.new_value);
    w.end_object();
  }
  w.end_array();
}

// Payloads that name one saved template or query.
template <class W, class P>
  requires std::same_as<P, payload::TemplateDefined> || std::same_as<P, payload::TemplateDropped> ||
           std::same_as<P, payload::QueryDefined> || std::same_as<P, payload::QueryDropped>
void write_fields(W& w, const P& v) {
  w.key("name").string(v.name);
}

template <class W>
void write_fields(W& w, const payload::Forgotten& v) {
  w.key("target").string(v.target).key("count").unsigned_integer(v.count);
}
template <class W>
void write_fields(W& w, const payload::Purged& v) { w.key("count").unsigned_integer(v.count); }
template <class W>
void write_fields(W& w, const payload::SubjectReport& v) {
  w.key("subject").string(v.subject);
  write_strings(w, "identity_names", v.identity_names);
  write_values(w, "grains", v.grains);
}
template <class W>
void write_fields(W& w, const payload::Unsupported& v) {
  w.key("statement").string(v.statement).key("message").string(v.message);
}

// Must stay below every write_fields overload. With core::JsonTextWriter, argument-dependent
// lookup does not reach this unnamed namespace, so an overload declared later would not be found
// for the text form.
template <class W>
void write_members(W& w, const CalResultPayload& p) {
  std::visit([&](const auto& v) { write_fields(w, v); }, p);
}

template <class W>
void write_payload(W& w, const CalResultPayload& p) {
  // "type" goes first so that a reader of the compact text meets the kind before the members. No
  // write_fields overload writes a "type" key of its own at this level.
  w.begin_object().key("type").string(payload_tag(p));
  write_members(w, p);
  w.end_object();
}

}  // namespace

CalGrainResult clone(const CalGrainResult& grain) { return grain; }

// Each tag is a static constant of its alternative, so the returned view stays valid after the
// payload is gone.
std::string_view payload_tag(const CalResultPayload& payload) {
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::tag; }, payload);
}

core::Json to_json_value(const CalResultPayload& payload) {
  ValueWriter w;
  write_payload(w, payload);
  return w.take();
}

// Text already in `out` is kept and the object is added after it, which lets callers build a
// larger document in one buffer.
void append_compact(std::string& out, const CalResultPayload& payload) {
  core::JsonTextWriter w(out);
  write_payload(w, payload);
}

std::string to_compact_text(const CalResultPayload& payload) {
  std::string out;
  append_compact(out, payload);
  return out;
}

void append_grain_result(std::string& out, const CalGrainResult& grain) {
  core::JsonTextWriter w(out);
  write_grain(w, grain);
}

core::Json grain_result_value(const CalGrainResult& grain) {
  ValueWriter w;
  write_grain(w, grain);
  return w.take();
}

core::Json source_meta_json(const std::vector<SourceMeta>& sources) {
  ValueWriter w;
  write_sources(w, sources);
  return w.take();
}

std::uint64_t result_count(const CalResultPayload& payload) {
  using U = std::uint64_t;
  // The exact-type handlers win over the generic last one, which gives 1 for kinds that report a
  // single outcome. Three history versions give 3 and an empty grain list gives 0, but a Count
  // payload holding 7 gives 1, as it is one answer. A batch counts its entries without looking
  // inside them. A new kind falls silently into the generic handler, so decide here whether 1
  // suits it.
  return std::visit(
      overloaded{
          [](const payload::Grains& v) -> U { return v.grains.size(); },
          [](const payload::Assembled& v) -> U { return v.grains.size(); },
          [](const payload::GroupCounts& v) -> U { return v.groups.size(); },
          [](const payload::GroupAggregates& v) -> U { return v.groups.size(); },
          [](const payload::GrantList& v) -> U { return v.grants.size(); },
          [](const payload::Forks& v) -> U { return v.forks.size(); },
          [](const payload::NoveltyMatches& v) -> U { return v.matches.size(); },
          [](const payload::History& v) -> U { return v.versions.size(); },
          [](const payload::RunsTouching& v) -> U { return v.runs.size(); },
          [](const payload::DerivedFrom& v) -> U { return v.grains.size(); },
          [](const payload::RelatedEntities& v) -> U { return v.entities.size(); },
          [](const payload::Diff& v) -> U { return v.changes.size(); },
          [](const payload::SubjectReport& v) -> U { return v.grains.size(); },
          [](const payload::Batch& v) -> U { return v.results.size(); },
          [](const payload::EntityAt& v) -> U { return v.grain ? 1 : 0; },
          [](const payload::Formatted& v) -> U { return v.grain_count; },
          [](const payload::MultiFormatted& v) -> U { return v.grain_count; },
          [](const payload::Purged& v) -> U { return v.count; },
          [](const payload::StreamAssemble&) -> U { return 0; },
          [](const payload::Unsupported&) -> U { return 0; },
          [](const auto&) -> U { return 1; },
      },
      payload);
}

// Takes the payload by value so that the lists can be moved out of the local copy. A caller
// passing an lvalue keeps its payload intact at the price of a copy; passing an rvalue avoids that
// copy.
std::vector<CalGrainResult> extract_grains(CalResultPayload payload) {
  // All handlers must return the same type for std::visit. Kinds whose grains are plain JSON, such
  // as SubjectReport and DerivedFrom, end in the last handler and give an empty list.
  return std::visit(overloaded{
                        [](payload::Grains& v) { return std::move(v.grains); },
                        [](payload::GroupCounts& v) { return std::move(v.groups); },
                        [](payload::GroupAggregates& v) { return std::move(v.groups); },
                        [](payload::Assembled& v) { return std::move(v.grains); },
                        [](auto&) { return std::vector<CalGrainResult>{}; },
                    },
                    payload);
}

core::Json CalExecResult::payload_json() const {
  core::Json value = to_json_value(payload);
  // Members can be added by key only to an object, so any other value is returned untouched.
  if (!value.is_object()) return value;
  // Both additions sit beside "type" at the top level. No payload kind writes a member called
  // "anonymized" or "warnings", so neither assignment replaces payload data; a new kind should
  // avoid these two names.
  if (anonymized) value["anonymized"] = *anonymized;
  if (!warnings.empty()) value["warnings"] = warnings;
  return value;
}

// Every alternative moves without throwing, so the payload's moves are
// noexcept as the variant's would be.
static_assert(std::is_nothrow_move_constructible_v<CalResultPayload::variant>);
// The move operations below are declared noexcept, so an alternative that threw while moving would
// end the program through std::terminate. These checks turn that into a compile error.
static_assert(std::is_nothrow_move_assignable_v<CalResultPayload::variant>);

// Builds the first alternative, so a default payload is an empty grain list and prints as
// {"type":"grains","grains":[],"total_available":null}. Reordering the alternatives in the header
// would change this default.
CalResultPayload::CalResultPayload() = default;
CalResultPayload::CalResultPayload(const CalResultPayload& other) = default;
CalResultPayload::CalResultPayload(CalResultPayload&& other) noexcept = default;
// A copy and then a move, as for statements: the variant's own copy assignment
// would add every alternative's copy assignment to this unit.
CalResultPayload& CalResultPayload::operator=(const CalResultPayload& other) {
  // The copy is complete before *this is touched, and the move that follows cannot throw, so a
  // failed copy leaves the old payload in place. The address test spares self-assignment a
  // needless copy.
  if (this != &other) *this = CalResultPayload(other);
  return *this;
}
CalResultPayload& CalResultPayload::operator=(CalResultPayload&& other) noexcept = default;
CalResultPayload::~CalResultPayload() = default;

}  // namespace kelno::cal::shaping
