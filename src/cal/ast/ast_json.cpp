/*
 * Serializes CAL syntax trees to JSON in two forms, a core::Json value and text appended to a
 * string, through one set of writer templates. Each template takes a sink W, either ValueSink or
 * core::JsonTextWriter, and makes the same calls on it, so both forms carry the same members. The
 * to_json functions enter through value_form and most append_json functions through text_form;
 * nested nodes recurse through the write overloads. The ASSEMBLE text is also the input of a
 * SHA-256 digest, so its key names, their order and the choice between null and an omitted key
 * affect stored hashes.
 */
#include "cal/ast/ast_json.hpp"

#include <cmath>
#include <vector>

#include "cal/ast/json_sink.hpp"
#include "core/crypto/sha256.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal {
namespace {

// Builds the value form with the same calls the text writer takes.
class ValueSink {
 public:
  // The begin and end calls must balance, and inside an object each value needs a key call before
  // it. Every call returns the sink so that calls can be chained.
  ValueSink& begin_object() { return open(core::Json::object()); }
  ValueSink& begin_array() { return open(core::Json::array()); }
  ValueSink& end_object() { return close(); }
  ValueSink& end_array() { return close(); }
  // One slot is enough for all depths: a container's key is used up when the container is opened,
  // before any inner key overwrites it.
  ValueSink& key(std::string_view k) {
    key_ = std::string(k);
    return *this;
  }
  ValueSink& null() { return put(nullptr); }
  ValueSink& boolean(bool b) { return put(b); }
  ValueSink& string(std::string_view s) { return put(std::string(s)); }
  ValueSink& unsigned_integer(std::uint64_t u) { return put(u); }
  ValueSink& integer(std::int64_t i) { return put(i); }
  // JSON has no NaN or infinity, so such numbers become null.
  ValueSink& floating(double d) { return std::isfinite(d) ? put(d) : put(nullptr); }
  // Moves the finished tree out, so it is called once, after the outermost container has been
  // closed.
  core::Json take() { return std::move(root_); }

 private:
  // Places a finished value where the innermost open container expects it: as the root when
  // nothing is open, at the end of an array, or under the pending key of an object. Writing the
  // same key twice in one object keeps the later value.
  ValueSink& put(core::Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
    } else {
      (*stack_.back())[key_] = std::move(v);
    }
    return *this;
  }
  // Stores the empty container in its parent first and then pushes a pointer to the stored copy,
  // so later calls fill it in place. The pointer to the local argument would dangle, as it is
  // moved from and destroyed on return.
  ValueSink& open(core::Json container) {
    core::Json* slot;
    if (stack_.empty()) {
      root_ = std::move(container);
      slot = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(container));
      slot = &stack_.back()->back();
    } else {
      slot = &((*stack_.back())[key_] = std::move(container));
    }
    stack_.push_back(slot);
    return *this;
  }
  ValueSink& close() {
    stack_.pop_back();
    return *this;
  }

  core::Json root_;
  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container is modified: a parent array cannot grow, and so cannot move its elements, until the
  // child has been closed and its pointer popped.
  std::vector<core::Json*> stack_;
  std::string key_;
};

// The writers call each other in cycles, for example a statement holds batch entries that hold
// statements, so these overloads are declared ahead of the templates that use them.
template <class W> void write(W& w, const Value& v);
template <class W> void write(W& w, const Condition& c);
template <class W> void write(W& w, const CalStatement& s);
template <class W> void write_recall_fields(W& w, const RecallStmt& r);
template <class W> void write(W& w, const FormatClause& f);

// Lets the writers of other files (json_sink.hpp) feed either form.
template <class W>
class SinkAdapter final : public JsonSink {
 public:
  // Keeps a reference to the writer and no state of its own, so adapter calls and direct calls on
  // the writer can be mixed within one object. The adapter must not outlive the writer.
  explicit SinkAdapter(W& w) : w_(w) {}
  JsonSink& begin_object() override { w_.begin_object(); return *this; }
  JsonSink& end_object() override { w_.end_object(); return *this; }
  JsonSink& begin_array() override { w_.begin_array(); return *this; }
  JsonSink& end_array() override { w_.end_array(); return *this; }
  JsonSink& key(std::string_view k) override { w_.key(k); return *this; }
  JsonSink& null() override { w_.null(); return *this; }
  JsonSink& boolean(bool b) override { w_.boolean(b); return *this; }
  JsonSink& string(std::string_view s) override { w_.string(s); return *this; }
  JsonSink& unsigned_integer(std::uint64_t u) override { w_.unsigned_integer(u); return *this; }
  JsonSink& integer(std::int64_t i) override { w_.integer(i); return *this; }
  JsonSink& floating(double d) override { w_.floating(d); return *this; }
  // Leads from the virtual interface back into the templates, so a Value written from another file
  // gets the same form as one written here.
  JsonSink& value(const Value& v) override { write(w_, v); return *this; }

 private:
  W& w_;
};

// For keys that are present in every case: absence shows as null. Members that are left out when
// absent are tested by the caller before it writes the key. An empty but present string is written
// as "", not as null.
template <class W>
void write_opt_string(W& w, const std::optional<std::string>& s) {
  if (s) w.string(*s);
  else w.null();
}

// The kind comes first and tells apart forms that otherwise look alike, such as a string and a
// hash, which both hold text under "value". An array uses "values" and recurses for each element,
// so every element carries its own kind; a parameter has only its "name".
template <class W>
void write(W& w, const Value& v) {
  w.begin_object().key("kind").string(value_kind_name(v));
  std::visit(overloaded{
                 [&](const StringValue& x) { w.key("value").string(x.value); },
                 [&](const NumberValue& x) { w.key("value").floating(x.value); },
                 [&](const BooleanValue& x) { w.key("value").boolean(x.value); },
                 [&](const ArrayValue& x) {
                   w.key("values").begin_array();
                   for (const auto& e : x.values) write(w, e);
                   w.end_array();
                 },
                 [&](const HashValue& x) { w.key("value").string(x.value); },
                 [&](const ParameterValue& x) { w.key("name").string(x.name); },
             },
             v.node);
  w.end_object();
}

template <class W>
void write_values(W& w, const std::vector<Value>& values) {
  w.begin_array();
  for (const auto& v : values) write(w, v);
  w.end_array();
}

// Writes the condition tree depth first, each node as an object opened with its tag. AND and OR
// nest under "left" and "right" and NOT under "inner", so a AND b AND c stays a nested pair of
// pairs and is not flattened. Recursion goes as deep as the tree.
template <class W>
void write(W& w, const Condition& c) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        w.begin_object().key("kind").string(N::tag);
        if constexpr (std::is_same_v<N, ComparisonCond>) {
          w.key("field").string(n.field).key("comparator").string(comparator_tag(n.comparator)).key("value");
          write(w, n.value);
        } else if constexpr (std::is_same_v<N, InCond> || std::is_same_v<N, NotInCond>) {
          w.key("field").string(n.field).key("values");
          write_values(w, n.values);
        } else if constexpr (std::is_same_v<N, IsNullCond> || std::is_same_v<N, IsNotNullCond>) {
          w.key("field").string(n.field);
        } else if constexpr (std::is_same_v<N, ContainsCond> || std::is_same_v<N, StartsWithCond>) {
          w.key("field").string(n.field).key("value").string(n.value);
        } else if constexpr (std::is_same_v<N, AndCond> || std::is_same_v<N, OrCond>) {
          w.key("left");
          write(w, *n.left);
          w.key("right");
          write(w, *n.right);
        } else if constexpr (std::is_same_v<N, NotCond>) {
          w.key("inner");
          write(w, *n.inner);
        } else {
          // Takes every condition type not named above, so a new type must either have field and
          // category members or get its own branch; otherwise this does not compile.
          w.key("field").string(n.field).key("category").string(n.category);
        }
        w.end_object();
      },
      c.node);
}

template <class W>
void write(W& w, const WhereClause& wc) {
  w.begin_object().key("condition");
  write(w, wc.condition);
  w.end_object();
}

template <class W>
void write_opt_where(W& w, const std::optional<WhereClause>& wc) {
  if (wc) write(w, *wc);
  else w.null();
}

// A parameter without a default has no "default" key, which keeps it distinct from one whose
// default is a written value.
template <class W>
void write(W& w, const QueryParam& p) {
  w.begin_object().key("name").string(p.name);
  if (p.default_value) {
    w.key("default");
    write(w, *p.default_value);
  }
  w.end_object();
}

// One object per option, with its name under "option" and its settings beside it. Optional
// settings are written as null when not given, so a reader can tell an option used with its
// defaults from one with an explicit value.
template <class W>
void write(W& w, const WithOption& o) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        w.begin_object().key("option").string(N::tag);
        if constexpr (std::is_same_v<N, with::Diversity>) {
          w.key("lambda");
          if (n.lambda) w.floating(*n.lambda); else w.null();
        } else if constexpr (std::is_same_v<N, with::Dedup>) {
          w.key("field");
          write_opt_string(w, n.field);
        } else if constexpr (std::is_same_v<N, with::ProgressiveDisclosure> || std::is_same_v<N, with::Consistency>) {
          w.key("level");
          write_opt_string(w, n.level);
        } else if constexpr (std::is_same_v<N, with::Locale>) {
          // The text comes from tag_value because tag is already the static option name used
          // above.
          w.key("tag").string(n.tag_value);
        } else if constexpr (std::is_same_v<N, with::Cache>) {
          w.key("ttl_seconds").unsigned_integer(n.ttl_seconds);
        } else if constexpr (std::is_same_v<N, with::Rerank> || std::is_same_v<N, with::LlmRerank>) {
          w.key("model");
          write_opt_string(w, n.model);
        } else if constexpr (std::is_same_v<N, with::RecencyWeight>) {
          w.key("weight").floating(n.weight);
        } else if constexpr (std::is_same_v<N, with::MinScore>) {
          w.key("score").floating(n.score);
        } else if constexpr (std::is_same_v<N, with::MultiHop>) {
          w.key("hops").unsigned_integer(n.hops);
        } else if constexpr (std::is_same_v<N, with::SessionAffinity> || std::is_same_v<N, with::SubjectAffinity>) {
          w.key("boost").floating(n.boost);
        } else if constexpr (std::is_same_v<N, with::SessionCoverage>) {
          w.key("min_per_ns").unsigned_integer(n.min_per_ns);
        } else if constexpr (std::is_same_v<N, with::MaxNamespaces>) {
          w.key("max").unsigned_integer(n.max);
        } else if constexpr (std::is_same_v<N, with::Exhaustive>) {
          w.key("max_rounds");
          if (n.max_rounds) w.unsigned_integer(*n.max_rounds); else w.null();
        } else if constexpr (std::is_same_v<N, with::SessionCensus>) {
          w.key("min_per_session");
          if (n.min_per_session) w.unsigned_integer(*n.min_per_session); else w.null();
          w.key("min_score");
          if (n.min_score) w.floating(*n.min_score); else w.null();
        }
        // There is no final else: an option type without a branch writes just its name. A new
        // option that has settings needs a branch here, and the compiler will not point out that
        // it is missing.
        w.end_object();
      },
      o);
}

template <class W>
void write_options(W& w, const std::vector<WithOption>& options) {
  w.begin_array();
  for (const auto& o : options) write(w, o);
  w.end_array();
}

template <class W>
void write_strings(W& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Same scheme as the options, with the name under "stage". Array order is execution-relevant
// input, so write_pipeline keeps the stages in the order given. A stage type without a branch
// writes only its name.
template <class W>
void write(W& w, const PipelineStage& s) {
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        w.begin_object().key("stage").string(N::tag);
        if constexpr (std::is_same_v<N, stage::Select> || std::is_same_v<N, stage::GroupBy>) {
          w.key("fields");
          write_strings(w, n.fields);
        } else if constexpr (std::is_same_v<N, stage::OrderBy>) {
          w.key("field").string(n.field).key("descending").boolean(n.descending);
        } else if constexpr (std::is_same_v<N, stage::Limit> || std::is_same_v<N, stage::Offset>) {
          w.key("value").unsigned_integer(n.value);
        } else if constexpr (std::is_same_v<N, stage::Aggregate>) {
          w.key("function").string(aggregate_name(n.function)).key("field").string(n.field);
        } else if constexpr (std::is_same_v<N, stage::Project>) {
          // "alias" is written for every projected field, null when there is none.
          w.key("fields").begin_array();
          for (const auto& f : n.fields) {
            w.begin_object().key("field").string(f.field).key("alias");
            write_opt_string(w, f.alias);
            w.end_object();
          }
          w.end_array();
        } else if constexpr (std::is_same_v<N, stage::Filter>) {
          // Reuses the condition writer, so a filter stage and a WHERE clause share one condition
          // format.
          w.key("condition");
          write(w, n.condition);
        }
        w.end_object();
      },
      s.node);
}

template <class W>
void write_pipeline(W& w, const std::vector<PipelineStage>& stages) {
  w.begin_array();
  for (const auto& s : stages) write(w, s);
  w.end_array();
}

// Writes only the sections that are set, in the fixed order of the calls below. A section set to
// an empty text is still written, so it remains distinct from one that was not given.
template <class W>
void write_sections(W& w, const TemplateSectionSources& t) {
  w.begin_object();
  auto add = [&](std::string_view k, const std::optional<std::string>& v) {
    if (v) w.key(k).string(*v);
  };
  add("header", t.header);
  add("element", t.element);
  add("element_summary", t.element_summary);
  add("element_omit", t.element_omit);
  add("source_break", t.source_break);
  add("footer", t.footer);
  w.end_object();
}

// The FormatSpec members after the tag key has been opened by the caller.
template <class W>
void write_spec_members(W& w, const FormatSpec& spec) {
  // Opens no object itself: a single format places these keys beside "kind", a multi entry beside
  // "alias". Format types without a branch write only "format".
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        w.key("format").string(N::tag);
        if constexpr (std::is_same_v<N, fmt::Preset> || std::is_same_v<N, fmt::TemplateRef>) {
          w.key("name").string(n.name);
        } else if constexpr (std::is_same_v<N, fmt::Template>) {
          w.key("template").string(n.source);
        } else if constexpr (std::is_same_v<N, fmt::TemplateInline>) {
          w.key("sections");
          write_sections(w, n.sections);
        }
      },
      spec);
}

// A multi clause holds its entries under "entries", each with "alias"
// (null when none) followed by the format's own keys.
template <class W>
void write(W& w, const FormatClause& f) {
  std::visit(overloaded{
                 [&](const SingleFormat& s) {
                   w.begin_object().key("kind").string(SingleFormat::tag);
                   write_spec_members(w, s.format);
                   w.end_object();
                 },
                 [&](const MultiFormat& m) {
                   w.begin_object().key("kind").string(MultiFormat::tag).key("entries").begin_array();
                   for (const auto& e : m.entries) {
                     w.begin_object().key("alias");
                     write_opt_string(w, e.alias);
                     write_spec_members(w, e.format);
                     w.end_object();
                   }
                   w.end_array().end_object();
                 },
             },
             f);
}

template <class W>
void write_user_vars(W& w, const UserVars& vars) {
  w.begin_object();
  for (const auto& [k, v] : vars) w.key(k).string(v);
  w.end_object();
}

// Only the statement is written in every case. Empty lists and an absent format are left out, so
// an entry with just a statement becomes {"statement": ...}.
template <class W>
void write(W& w, const BatchEntry& e) {
  w.begin_object().key("statement");
  write(w, *e.statement);
  if (!e.pipeline.empty()) { w.key("pipeline"); write_pipeline(w, e.pipeline); }
  if (!e.with_options.empty()) { w.key("with_options"); write_options(w, e.with_options); }
  if (e.format) { w.key("format"); write(w, *e.format); }
  if (!e.user_vars.empty()) { w.key("user_vars"); write_user_vars(w, e.user_vars); }
  w.end_object();
}

// Writes members into an object the caller has already opened, because a RECALL appears both as a
// statement and as a query source, each with its own "kind". All keys up to "limit" are present in
// every case, null when the clause is absent; "as_format" alone is omitted.
template <class W>
void write_recall_fields(W& w, const RecallStmt& r) {
  w.key("grain_type").string(json_name(r.grain_type));
  w.key("about");
  if (r.about) w.begin_object().key("text").string(r.about->text).end_object(); else w.null();
  w.key("where_clause");
  write_opt_where(w, r.where_clause);
  w.key("recent");
  if (r.recent) w.begin_object().key("count").unsigned_integer(r.recent->count).end_object(); else w.null();
  w.key("since");
  if (r.since) w.begin_object().key("expression").string(r.since->expression).end_object(); else w.null();
  w.key("until");
  if (r.until) w.begin_object().key("expression").string(r.until->expression).end_object(); else w.null();
  w.key("like");
  if (r.like) w.begin_object().key("text").string(r.like->text).end_object(); else w.null();
  w.key("between");
  if (r.between) {
    w.begin_object().key("start").string(r.between->start).key("end").string(r.between->end).end_object();
  } else {
    w.null();
  }
  // Three states are kept apart: null when the clause is absent, {"inner": null} when it stands
  // alone, and {"inner": {...}} when it wraps something.
  w.key("contradictions");
  if (r.contradictions) {
    w.begin_object().key("inner");
    if (r.contradictions->inner) write(w, **r.contradictions->inner); else w.null();
    w.end_object();
  } else {
    w.null();
  }
  w.key("limit");
  // A limit of 0 is written as 0 and differs from null, which means no limit was given.
  if (r.limit) w.unsigned_integer(*r.limit); else w.null();
  if (r.as_format) { w.key("as_format"); write(w, *r.as_format); }
}

template <class W>
void write(W& w, const Source& s) {
  std::visit(overloaded{
                 [&](const QuerySource& q) {
                   w.begin_object().key("kind").string(QuerySource::tag);
                   write_recall_fields(w, *q.recall);
                   w.end_object();
                 },
                 [&](const ParameterSource& p) {
                   w.begin_object().key("kind").string(ParameterSource::tag).key("name").string(p.name).end_object();
                 },
                 // The hex texts stand under "hashes", in order.
                 [&](const HashesSource& h) {
                   w.begin_object().key("kind").string(HashesSource::tag).key("hashes");
                   write_strings(w, h.hashes);
                   w.end_object();
                 },
             },
             s);
}

// Shared by the statement form, where "kind" precedes these members, and by append_assemble_json,
// where it does not. Only topic, from and where_clause are written in every case; the rest appears
// when set. This matters for the digest: a new member that is omitted when unset leaves the hashes
// of existing statements alone, while one written as null changes them all.
template <class W>
void write_assemble_fields(W& w, const AssembleStmt& a) {
  w.key("topic").string(a.topic).key("from");
  write(w, a.from);
  w.key("where_clause");
  write_opt_where(w, a.where_clause);
  if (a.context_name) w.key("context_name").string(*a.context_name);
  // Sources that are present but empty give "sources": [], while absent ones give no key.
  if (a.sources) {
    w.key("sources").begin_array();
    for (const auto& s : *a.sources) {
      w.begin_object().key("label").string(s.label).key("query");
      write(w, *s.query);
      if (s.literal) w.key("literal").string(*s.literal);
      // Flags are written only when true, here and for "streaming", so a missing key means false.
      if (s.pinned) w.key("pinned").boolean(true);
      if (!s.with_options.empty()) { w.key("with_options"); write_options(w, s.with_options); }
      if (!s.pipeline.empty()) { w.key("pipeline"); write_pipeline(w, s.pipeline); }
      w.end_object();
    }
    w.end_array();
  }
  if (a.budget) {
    // The amount stands under "tokens" for both units, so a reader must check "unit": a budget of
    // 20 grains is {"tokens": 20, "unit": "grains"}.
    w.key("budget").begin_object().key("tokens").unsigned_integer(a.budget->tokens);
    w.key("unit").string(a.budget->unit == BudgetUnit::Grains ? "grains" : "tokens").end_object();
  }
  if (a.priority) {
    w.key("priority").begin_array();
    for (const auto& p : *a.priority) w.begin_object().key("label").string(p.label).key("weight").floating(p.weight).end_object();
    w.end_array();
  }
  if (a.format) { w.key("format"); write(w, *a.format); }
  if (a.for_whom) w.key("for_whom").string(*a.for_whom);
  if (!a.assemble_with.empty()) {
    w.key("assemble_with").begin_array();
    for (const auto& o : a.assemble_with) {
      // std::get throws if the variant holds another alternative, so a second kind of option needs
      // its own branch here before it can be written.
      const auto& d = std::get<AssembleDedup>(o);
      w.begin_object().key("kind").string("dedup").key("field");
      write_opt_string(w, d.field);
      w.end_object();
    }
    w.end_array();
  }
  if (!a.with_options.empty()) { w.key("with_options"); write_options(w, a.with_options); }
  if (a.streaming) w.key("streaming").boolean(true);
}

// A topic without payload is its bare name; one with a payload is
// {name: payload}, FIELDS without a kind holding null.
template <class W>
void write_describe_target(W& w, const DescribeTarget& t) {
  // The topic decides the JSON type: a string for a bare topic, an object with a single key for a
  // topic with a payload. Readers therefore have to accept both.
  const std::string_view name = describe_topic_name(t.topic);
  switch (t.topic) {
    case DescribeTopic::GrainType:
    case DescribeTopic::Fields:
      w.begin_object().key(name);
      if (t.grain_type) w.string(json_name(*t.grain_type));
      else w.null();
      w.end_object();
      return;
    case DescribeTopic::Query:
    case DescribeTopic::Principal:
      w.begin_object().key(name).string(t.name).end_object();
      return;
    // A new topic lands here and is written as its bare name; one that carries a payload needs a
    // case above, or the payload is not written.
    default:
      w.string(name);
      return;
  }
}

// Opens the statement object, writes "kind" first and lets the matching handler add its members to
// the same object. Handlers must leave every container they open closed again, since the final
// end_object closes the statement itself.
template <class W>
void write(W& w, const CalStatement& s) {
  w.begin_object().key("kind").string(statement_tag(s.kind()));
  std::visit(overloaded{
                 [&](const RecallStmt& r) { write_recall_fields(w, r); },
                 [&](const SetOpStmt& x) {
                   // Operands stay in source order, which matters for operators that are not
                   // symmetric.
                   w.key("op").string(set_operator_name(x.op)).key("operands").begin_array();
                   for (const auto& o : x.operands) write(w, o);
                   w.end_array();
                 },
                 [&](const ExistsStmt& x) {
                   w.key("grain_type").string(json_name(x.grain_type)).key("where_clause");
                   write_opt_where(w, x.where_clause);
                   w.key("about");
                   if (x.about) w.begin_object().key("text").string(x.about->text).end_object(); else w.null();
                 },
                 [&](const AssembleStmt& x) { write_assemble_fields(w, x); },
                 [&](const ExplainStmt& x) { w.key("inner"); write(w, *x.inner); },
                 [&](const BatchStmt& x) {
                   w.key("statements").begin_array();
                   for (const auto& e : x.statements) write(w, e);
                   w.end_array();
                   // Written in addition to "statements". Each labeled entry is a two-element
                   // array [label, entry], so labels do not become object keys and the entries
                   // keep their iteration order.
                   if (x.labeled) {
                     w.key("labeled").begin_array();
                     for (const auto& [label, e] : *x.labeled) {
                       w.begin_array().string(label);
                       write(w, e);
                       w.end_array();
                     }
                     w.end_array();
                   }
                 },
                 [&](const CoalesceStmt& x) {
                   w.key("grain_type").string(json_name(x.grain_type)).key("where_clause");
                   write_opt_where(w, x.where_clause);
                   if (!x.branches.empty()) {
                     w.key("branches").begin_array();
                     for (const auto& b : x.branches) { w.begin_object().key("query"); write(w, *b.query); w.end_object(); }
                     w.end_array();
                   }
                   // The first dereference opens the optional, the second follows the pointer it
                   // holds.
                   if (x.else_branch) { w.key("else_branch"); write(w, **x.else_branch); }
                 },
                 [&](const HistoryStmt& x) {
                   w.key("hash").string(x.hash);
                   // Left out when absent, unlike the WHERE clause of RECALL, EXISTS, COALESCE and
                   // ASSEMBLE, which is written as null.
                   if (x.where_clause) { w.key("where_clause"); write(w, *x.where_clause); }
                   if (x.diff_target) w.key("diff_target").string(*x.diff_target);
                 },
                 [&](const DescribeStmt& x) { w.key("target"); write_describe_target(w, x.target); },
                 [&](const DefineTemplateStmt& x) {
                   w.key("name").string(x.name);
                   if (x.description) w.key("description").string(*x.description);
                   if (x.parent) w.key("parent").string(*x.parent);
                   if (!x.grain_types.empty()) {
                     w.key("grain_types").begin_array();
                     for (const auto& g : x.grain_types) w.string(g);
                     w.end_array();
                   }
                   w.key("source").string(x.source);
                   if (x.sections) { w.key("sections"); write_sections(w, *x.sections); }
                 },
                 [&](const DropTemplateStmt& x) { w.key("name").string(x.name); },
                 // The write statements keep their members in ast_json_write.cpp.
                 [&](const auto& x) {
                   // An exact handler above wins over this generic one, so only the remaining
                   // statement types arrive here. The adapter writes into the object already
                   // opened, and write_statement_members adds members without opening or closing
                   // that object. A new statement type needs a handler above or an overload of
                   // that function.
                   SinkAdapter<W> sink(w);
                   write_statement_members(sink, x);
                 },
             },
             s.node);
  w.end_object();
}

// Builds the whole tree in a local sink and moves it out, so the result shares nothing with the
// node.
template <class T>
core::Json value_form(const T& node) {
  ValueSink sink;
  write(sink, node);
  return sink.take();
}

// Appends to out and leaves its existing content in place, so callers can build a larger text
// piece by piece.
template <class T>
void text_form(std::string& out, const T& node) {
  core::JsonTextWriter w(out);
  write(w, node);
}

}  // namespace

core::Json to_json(const Value& v) { return value_form(v); }
core::Json to_json(const Condition& c) { return value_form(c); }
core::Json to_json(const WhereClause& w) { return value_form(w); }
core::Json to_json(const QueryParam& p) { return value_form(p); }
core::Json to_json(const WithOption& o) { return value_form(o); }
core::Json to_json(const PipelineStage& s) { return value_form(s); }
core::Json to_json(const FormatClause& f) { return value_form(f); }
core::Json to_json(const BatchEntry& e) { return value_form(e); }
core::Json to_json(const CalStatement& s) { return value_form(s); }

void append_json(std::string& out, const Value& v) { text_form(out, v); }
void append_json(std::string& out, const Condition& c) { text_form(out, c); }
void append_json(std::string& out, const WhereClause& w) { text_form(out, w); }
void append_json(std::string& out, const QueryParam& p) { text_form(out, p); }
void append_json(std::string& out, const std::vector<QueryParam>& params) {
  // A single writer covers the whole array, because it has to place the commas between elements; a
  // separate text_form call for each parameter would start a fresh writer every time.
  core::JsonTextWriter w(out);
  w.begin_array();
  for (const auto& p : params) write(w, p);
  w.end_array();
}
void append_json(std::string& out, const WithOption& o) { text_form(out, o); }
void append_json(std::string& out, const PipelineStage& s) { text_form(out, s); }
void append_json(std::string& out, const FormatClause& f) { text_form(out, f); }
void append_json(std::string& out, const BatchEntry& e) { text_form(out, e); }
void append_json(std::string& out, const CalStatement& s) { text_form(out, s); }

// The object has no "kind", so this text differs from what append_json gives for the same ASSEMBLE
// as a statement. The two are not interchangeable as digest input.
void append_assemble_json(std::string& out, const AssembleStmt& a) {
  core::JsonTextWriter w(out);
  w.begin_object();
  write_assemble_fields(w, a);
  w.end_object();
}

// Hashes the members as written and without normalizing them: statements that differ only in the
// order of their sources get different hashes.
std::string assemble_query_hash(const AssembleStmt& a) {
  std::string text;
  append_assemble_json(text, a);
  auto digest = core::sha256(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // A SHA-256 digest has 32 bytes and each gives two digits.
  hex.reserve(64);
  for (std::uint8_t b : digest) {
    // High half first: byte 0xA7 gives "a" from index 10, then "7" from index 7.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace kelno::cal
