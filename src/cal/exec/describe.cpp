// DESCRIBE: the engine's answers about itself. Every object built here is a
// key-sorted JSON map (core::Json keeps keys in byte order); arrays keep the
// order of the tables below.
#include <array>

#include "cal/exec/executor.hpp"
#include "cal/exec/read_statements.hpp"
#include "core/authz/grant.hpp"
#include "core/json/float_format.hpp"
#include "store/kelno.hpp"

namespace kelno::cal {
namespace {

using core::Json;

// One constant for the schema, capabilities and server answers, so that the three agree.
constexpr std::string_view kQxvVersion = "1.2";
// Set by the build (KELNO_HOME_PAGE).
constexpr std::string_view kHomePage = KELNO_HOME_PAGE;

// Turns any of the fixed tables into a JSON array. The length is a template parameter, so a table
// can grow without a change here.
template <std::size_t N>
Json list(const std::array<std::string_view, N>& items) {
  Json out = Json::array();
  for (auto s : items) out.push_back(std::string(s));
  return out;
}

// The declared size has to match the entries, here and in the tables below. One entry too many
// does not compile, but one too few leaves an empty string_view at the end, which DESCRIBE would
// show as a blank name.
constexpr std::array<std::string_view, 12> kSchemaKinds{
    "fact", "event", "state", "workflow", "tool", "recommendation", "observation", "goal", "reasoning",
    "consensus", "consent", "skill"};
constexpr std::array<std::string_view, 12> kSchemaCommonFields{
    "subject", "relation", "object", "namespace", "user_id", "created_at", "confidence", "importance", "tags",
    "session_id", "content", "summary"};
constexpr std::array<std::string_view, 15> kPipelineStages{
    "SELECT", "ORDER BY", "LIMIT", "OFFSET", "COUNT", "FIRST", "SUBJECTS", "OBJECTS", "HASHES", "GROUP BY",
    "PROJECT", "SUM", "MIN", "MAX", "AVG"};
constexpr std::array<std::string_view, 11> kWithOptions{
    "superseded", "explanation", "annotate_relative_time", "conflict_resolution", "dedup",
    "contradiction_detection", "diversity", "multi_hop", "provenance", "query_expansion", "rerank"};
constexpr std::array<std::string_view, 17> kTemplateFilters{
    "truncate", "date", "relative", "humanize", "percent", "uppercase", "lowercase", "json", "default",
    "join", "first_line", "split", "strip_prefix", "strip_suffix", "between", "match", "get"};
constexpr std::array<std::string_view, 5> kTemplateNamespaces{"grain", "assembly", "budget", "source", "group"};
// Shown under the key "common_fields" by the grain-type answer, while the schema answer puts the
// longer kSchemaCommonFields under that same key. A change to one table does not reach the other.
constexpr std::array<std::string_view, 5> kKindCommonFields{"namespace", "user_id", "created_at", "tags",
                                                            "importance"};
// Text for a reader rather than bare names. The pipeline entry is written as two adjacent literals
// that the language joins into one string, so the table has 17 entries although it holds 18
// literals.
constexpr std::array<std::string_view, 17> kGrammarFeatures{
    "RECALL", "EXISTS", "ASSEMBLE", "HISTORY", "HISTORY DIFF", "EXPLAIN", "DESCRIBE", "BATCH", "COALESCE",
    "SET operations (UNION, INTERSECT, EXCEPT)",
    "Pipeline stages (SELECT, ORDER BY, LIMIT, OFFSET, COUNT, FIRST, SUBJECTS, OBJECTS, HASHES, GROUP BY, "
    "PROJECT)",
    "WITH options (superseded, score_breakdown, explanation, contradiction_detection, diversity)",
    "LET bindings", "WHERE clause", "ABOUT semantic search", "SINCE / BETWEEN temporal filters",
    "RECENT shorthand"};

// Indexed by GrainTypePlural; All has none.
const std::vector<std::string_view>& specific_fields(GrainTypePlural kind) {
  // Built once, on the first call, and then shared, so the returned reference stays valid for the
  // rest of the program. The last, empty row belongs to All.
  static const std::array<std::vector<std::string_view>, 14> table{{
      {"subject", "relation", "object", "confidence", "session_id"},
      {"session_id", "run_id", "content", "created_at", "role", "parent_message_id", "model_id", "stop_reason"},
      {"context", "plan", "history"},
      {"name", "nodes", "edges", "bindings", "retries", "trigger", "status", "session_id"},
      {"tool", "input", "content", "is_error", "duration_ms", "session_id"},
      {"sensor", "value", "unit", "session_id"},
      {"title", "description", "priority", "status", "parent_hash", "session_id"},
      {"premises", "conclusion", "confidence", "session_id"},
      {"participants", "agreement", "confidence", "session_id"},
      {"user_id", "scope", "granted", "expires_at", "subject_did", "grantee_did", "session_id"},
      {"name", "description", "version", "domain", "holder_did", "proficiency", "transferable", "practice_count",
       "last_practiced_at", "session_id"},
      {"target_ref", "analyzer", "severity", "dedup_key", "rec_status"},
      {"kind", "workflow", "connector", "scope", "enabled", "cron"},
      {},
  }};
  // The enumerator's value is the index and is not checked. A new kind needs its row at the
  // matching position, or the kinds after it would show each other's fields.
  return table[static_cast<std::size_t>(kind)];
}

// Gives fields the same four keys whether they come from the facade, the fallback rows or the
// registry, so a client can read them all alike.
Json field_object(std::string_view name, std::string_view type, bool filterable, bool sortable) {
  return Json{{"filterable", filterable}, {"name", std::string(name)}, {"sortable", sortable},
              {"type", std::string(type)}};
}

// The field list used when the facade describes none. It does not depend on the kind; fields_info
// adds the kind's own names afterwards.
Json fallback_fields() {
  struct Row {
    std::string_view name, type;
    bool filterable, sortable;
  };
  // Each row is name, type, filterable, sortable. All thirteen can be filtered by; object and tags
  // are the two that cannot be sorted by.
  static constexpr std::array<Row, 13> kRows{{
      {"subject", "string", true, true},          {"relation", "string", true, true},
      {"object", "string", true, false},          {"namespace", "string", true, true},
      {"user_id", "string", true, true},          {"created_at", "timestamp", true, true},
      {"confidence", "number", true, true},       {"importance", "number", true, true},
      {"tags", "array", true, false},             {"valid_from", "timestamp", true, true},
      {"valid_to", "timestamp", true, true},      {"system_valid_from", "timestamp", true, true},
      {"system_valid_to", "timestamp", true, true},
  }};
  Json out = Json::array();
  for (const auto& r : kRows) out.push_back(field_object(r.name, r.type, r.filterable, r.sortable));
  return out;
}

// Maps a plural kind to its registry kind, or to nothing for All, which stands for no single kind.
// Callers use the empty result to leave out whatever is specific to one kind.
std::optional<core::GrainType> registry_kind(GrainTypePlural kind) {
  if (kind == GrainTypePlural::All) return std::nullopt;
  // Relies on both enums giving a kind the same number. All has to be ruled out first, as it has
  // no counterpart to cast to.
  return static_cast<core::GrainType>(static_cast<std::uint8_t>(kind));
}

// Mixes the fixed tables with this executor's settings, so two surfaces can give different limits
// and a different tier flag. The max_limit shown is the scan window computed for this facade, not
// the raw max_limit of the config.
Json schema_info(const CalExecutor& executor, const CalStoreFacade& facade) {
  return Json{{"cal_version", 1},
              {"common_fields", list(kSchemaCommonFields)},
              {"default_limit", executor.config().default_limit},
              {"grain_types", list(kSchemaKinds)},
              {"max_limit", executor.scan_window(facade)},
              {"pipeline_stages", list(kPipelineStages)},
              {"qxv_version", std::string(kQxvVersion)},
              {"tier1_enabled", executor.config().tier1_enabled},
              {"with_options", list(kWithOptions)}};
}

// Describes one kind with the same set of keys each time. For All, the purpose stays null and the
// required and specific lists stay empty, so a reader need not test for missing keys.
Json grain_type_info(GrainTypePlural kind) {
  Json info{{"common_fields", list(kKindCommonFields)}, {"grain_type", std::string(as_str(kind))}};
  Json required = Json::array();
  Json purpose = nullptr;
  if (auto k = registry_kind(kind)) {
    const auto& meta = core::registry::meta(*k);
    purpose = std::string(meta.description);
    // A kind callers may not author has nothing they are required to give.
    if (meta.host_addable) {
      for (auto f : meta.required_fields) required.push_back(std::string(f));
    }
  }
  Json specific = Json::array();
  for (auto f : specific_fields(kind)) specific.push_back(std::string(f));
  info["purpose"] = std::move(purpose);
  info["required_fields"] = std::move(required);
  info["specific_fields"] = std::move(specific);
  return info;
}

// Uses one of two sources. If the facade describes any field, its list is taken as it is, with
// nothing added; only an empty list brings in the fallback rows plus the names the registry holds
// for the kind.
Json fields_info(const CalStoreFacade& facade, GrainTypePlural kind) {
  const std::optional<core::GrainType> registry = registry_kind(kind);
  Json fields = Json::array();
  const auto described = facade.describe_fields(registry);
  if (!described.empty()) {
    for (const auto& f : described) fields.push_back(field_object(f.name, f.type, f.filterable, f.sortable));
  } else {
    fields = fallback_fields();
    if (registry) {
      for (auto name : core::registry::meta(*registry).queryable_fields) {
        bool present = false;
        // Searches the growing list, so a name is dropped both when a fallback row already has it
        // and when this loop has added it before. A registry entry "subject", for instance, keeps
        // its fuller fallback row with type "string".
        for (const auto& f : fields) present = present || f["name"] == name;
        // The registry gives just a name here, so the entry gets the general type "field" and is
        // marked filterable but not sortable.
        if (!present) fields.push_back(field_object(name, "field", true, false));
      }
    }
  }
  Json info{{"fields", std::move(fields)}};
  // For All the key is left out altogether, not set to null.
  if (registry) info["grain_type"] = std::string(as_str(kind));
  return info;
}

// A parameter default as DESCRIBE shows it: a string's own text, a number
// in its shortest form ("3", "0.5"), a boolean as a word, else CAL text.
std::string default_text(const Value& v) {
  // The text comes without quotes, so a string default "3" and a number default 3 are shown alike.
  if (const auto* s = std::get_if<StringValue>(&v.node)) return s->value;
  if (const auto* n = std::get_if<NumberValue>(&v.node)) return core::format_float_plain(n->value);
  if (const auto* b = std::get_if<BooleanValue>(&v.node)) return b->value ? "true" : "false";
  return print_value(v);
}

// Keeps the key in the answer and shows an unset value as null, so that it cannot be mistaken for
// 0.
Json optional_int(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Answers for one saved query, body included. Unlike the list of all queries, it can fail: an
// unknown name gives SavedQueryNotFound with that name.
CalResult<Json> query_info(const CalStoreFacade& facade, const std::string& name) {
  auto entry = facade.get_query(name);
  if (!entry) return std::unexpected(CalError(CalErrorKind::SavedQueryNotFound, {name}));
  Json params = Json::array();
  for (const auto& p : entry->params) {
    // A parameter is required exactly when it has no default. One without a default shows null and
    // true; one whose default is an empty string shows "" and false.
    params.push_back(Json{{"default", p.default_value ? Json(default_text(*p.default_value)) : Json(nullptr)},
                          {"name", p.name},
                          {"required", !p.default_value.has_value()}});
  }
  return Json{{"body", entry->body},
              {"body_size", entry->body.size()},
              {"builtin", entry->builtin},
              {"description", entry->description.value_or("")},
              {"name", name},
              {"params", std::move(params)}};
}

// Lists queries without their bodies, giving the body's size and the number of parameters instead;
// the text itself comes from query_info. With no saved queries the array is empty, which is not an
// error.
Json queries_info(const CalStoreFacade& facade) {
  Json out = Json::array();
  for (const auto& q : facade.list_queries()) {
    out.push_back(Json{{"body_size", q.body.size()},
                       {"builtin", q.builtin},
                       {"description", q.description.value_or("")},
                       {"last_run_at", optional_int(q.last_run_at)},
                       {"name", q.name},
                       {"param_count", q.params.size()},
                       {"updated_at", optional_int(q.updated_at)}});
  }
  return Json{{"queries", std::move(out)}};
}

// A template without a parent shows null, while a missing description becomes an empty text.
Json templates_info(const CalStoreFacade& facade) {
  Json out = Json::array();
  for (const auto& t : facade.list_templates()) {
    out.push_back(Json{{"builtin", t.builtin},
                       {"description", t.description.value_or("")},
                       {"name", t.name},
                       {"parent", t.parent ? Json(*t.parent) : Json(nullptr)}});
  }
  return Json{{"templates", std::move(out)}};
}

// A facade or host failure: E121 when it is an authorization refusal, else
// E092 carrying the error's own code.
CalError describe_failure(const core::KelnoError& error) {
  const std::string text = error.to_string();
  // Searches the whole text and not just the code, because a refusal can be carried inside an
  // error with a code of its own. authz_store_code then picks out the AUT code to attach.
  if (text.find("AUT-E") != std::string::npos) {
    CalError e(CalErrorKind::NotAuthorized, {text});
    e.set_store_code(authz_store_code(error));
    return e;
  }
  CalError e(CalErrorKind::InvalidQuery, {text});
  e.set_store_code(std::string(error.code()));
  return e;
}

// Lists a principal's grants. A failed lookup is an error, but a principal with no grants gets a
// normal answer with an empty list and a note that says so.
CalResult<Json> principal_info(const CalStoreFacade& facade, const std::string& principal) {
  auto rows = facade.cal_show_grants(principal);
  if (!rows) return std::unexpected(describe_failure(rows.error()));
  Json grants = Json::array();
  for (const auto& row : *rows) {
    auto grant = core::Grant::from_object_string(row.object);
    // A row whose object does not parse as a grant is left out, and the remaining rows are still
    // shown.
    if (!grant) continue;
    Json verbs = Json::array();
    for (auto v : grant->verbs) verbs.push_back(std::string(core::verb_name(v)));
    grants.push_back(Json{{"hash", row.hash}, {"namespaces", grant->namespaces}, {"verbs", std::move(verbs)}});
  }
  // Has to be read before grants is moved into the answer below. It counts the rows that parsed,
  // so a principal whose rows were all skipped gets the "no live grants" note.
  const bool none = grants.empty();
  return Json{{"grants", std::move(grants)},
              {"note", none ? "no live grants \xE2\x80\x94 this principal can do nothing in a bound session"
                            : "rights shown are the live grant heads; owner sessions bypass grants"},
              {"principal", principal}};
}

// Turns a core result into a CAL result. The overload is picked by the error type: this one takes
// a KelnoError, the next one a governance host's error.
CalResult<Json> passed_through(core::Result<Json> value) {
  if (!value) return std::unexpected(describe_failure(value.error()));
  return std::move(*value);
}

// A host's own failure text is not a store error: it carries no store code.
CalResult<Json> passed_through(GovernanceResult<Json> value) {
  if (value) return std::move(*value);
  // When shared is set it points to a KelnoError, which takes the same path as a facade failure,
  // so an authorization refusal from the host still ends as NotAuthorized.
  if (value.error().shared) return std::unexpected(describe_failure(*value.error().shared));
  return std::unexpected(CalError(CalErrorKind::InvalidQuery, {value.error().text}));
}

}  // namespace

// Each topic fills info, and the single return at the end wraps it as the payload. Topics that can
// fail leave early through KELNO_TRY, so a payload is never built from a failed lookup.
CalResult<CalResultPayload> execute_describe(const CalExecutor& executor, const DescribeStmt& stmt,
                                             const CalStoreFacade& facade) {
  const DescribeTarget& t = stmt.target;
  Json info;
  switch (t.topic) {
    case DescribeTopic::Schema: info = schema_info(executor, facade); break;
    // Without a named kind the answer is the one for All: empty lists and a null purpose.
    case DescribeTopic::GrainType: info = grain_type_info(t.grain_type.value_or(GrainTypePlural::All)); break;
    case DescribeTopic::Capabilities: {
      // The limits and the statement list are the facade's; the template tables come from this
      // file and the tier flag from the executor's config.
      const CalCapabilities caps = facade.describe_capabilities();
      info = Json{{"cal_version", caps.cal_version},
                  {"conformance_level", caps.conformance_level},
                  {"max_budget_tokens", caps.max_budget_tokens},
                  {"max_let_bindings", caps.max_let_bindings},
                  {"max_sources", caps.max_sources},
                  {"qxv_version", std::string(kQxvVersion)},
                  {"supported_statements", caps.supported_statements},
                  {"template_filters", list(kTemplateFilters)},
                  {"template_variable_namespaces", list(kTemplateNamespaces)},
                  {"tier1_enabled", executor.config().tier1_enabled}};
      break;
    }
    case DescribeTopic::Server: {
      const CalCapabilities caps = facade.describe_capabilities();
      info = Json{{"build_features", Json::array({"cal"})},
                  {"cal_version", caps.cal_version},
                  {"conformance_level", caps.conformance_level},
                  {"name", "kelno"},
                  {"qxv_version", std::string(kQxvVersion)},
                  {"version", std::string(store::kModuleVersion)}};
      break;
    }
    case DescribeTopic::Fields: info = fields_info(facade, t.grain_type.value_or(GrainTypePlural::All)); break;
    case DescribeTopic::Templates: info = templates_info(facade); break;
    case DescribeTopic::Grammar:
      info = Json{{"conformance_level", 2},
                  {"features", list(kGrammarFeatures)},
                  {"grammar", "CAL/1 grammar (simplified BNF)"},
                  {"url", std::string(kHomePage)},
                  {"version", 1}};
      break;
    case DescribeTopic::Queries: info = queries_info(facade); break;
    case DescribeTopic::Query: {
      // Assigns to the info declared above the switch; an unknown name returns its error from
      // here.
      KELNO_TRY(info, query_info(facade, t.name));
      break;
    }
    case DescribeTopic::Principal: {
      KELNO_TRY(info, principal_info(facade, t.name));
      break;
    }
    case DescribeTopic::Loop:
    case DescribeTopic::Analyzers:
    case DescribeTopic::Outcomes:
    case DescribeTopic::LoopPolicy: {
      const auto& host = executor.governance();
      // A missing host is no failure of the statement: it succeeds with a payload whose only key
      // is "error", so a caller has to look inside the answer to notice.
      if (!host) {
        info = Json{{"error", "governance is not wired on this surface \xE2\x80\x94 no GovernanceHost attached"}};
        break;
      }
      // The host receives the topic's distance from Loop, so Loop itself is section 0. That makes
      // the order of the enumerators part of the agreement with the host: one of these topics
      // placed just before Loop would wrap round to 255.
      const auto section = static_cast<std::uint8_t>(static_cast<std::uint8_t>(t.topic) -
                                                     static_cast<std::uint8_t>(DescribeTopic::Loop));
      KELNO_TRY(info, passed_through(host->describe(facade, section)));
      break;
    }
    case DescribeTopic::Stats: {
      KELNO_TRY(info, passed_through(facade.cal_stats()));
      break;
    }
    case DescribeTopic::Integrity: {
      KELNO_TRY(info, passed_through(facade.cal_verify()));
      break;
    }
  }
  return payload::Describe{std::move(info)};
}

}  // namespace kelno::cal
