/*
 * Keeps named query texts in one map, entries_, which the constructor fills with the built-in
 * queries before any caller can add its own. Registration checks name, sizes and limits before it
 * touches the map, and both registration and removal refuse to alter a built-in. Lookups hand out
 * pointers into the map, while listing copies a summary of each entry. For storage, an entry is
 * turned into a PersistedQuery record, which write_persisted_query and read_persisted_query
 * convert to and from JSON text.
 */
#include "cal/present/query_registry.hpp"

#include <algorithm>
#include <chrono>

#include "cal/ast/ast_json.hpp"
#include "cal/ast/ast_read.hpp"
#include "core/crypto/sha256.hpp"
#include "core/hash.hpp"
#include "core/json/json_extract.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"
#include "core/result.hpp"

namespace kelno::cal {
namespace {

// The views must refer to text with static lifetime, as the string literals in the table do.
// insert_builtin copies them into owned strings before they reach the registry.
struct Builtin {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> params;
  std::string_view body;
};

// Every built-in is an ASSEMBLE over required parameters; the bodies are
// matched byte for byte by pinned run reads, so they never change.
const std::vector<Builtin>& builtins() {
  // Built once, on the first call, and shared by reference afterwards. `name` is the registry key
  // and may differ from the title inside the body: "User Profile Briefing" assembles "User
  // Profile". Line breaks and indentation inside the raw literals are part of the body, so
  // reformatting them alters the text and its query_body_hash. Where a literal ends in two closing
  // parentheses, the first still belongs to the body.
  static const std::vector<Builtin> kBuiltins{
    {"Customer Support Context",
     "Customer support agent context: topic-scoped user preferences, interaction history, knowledge, and recent actions",
     {"user_id", "topic"},
     R"q(ASSEMBLE "Customer Support Context" FROM
  preferences: (RECALL facts ABOUT $topic
                 WHERE subject = $user_id
                 AND relation IS PREFERENCE RECENT 10),
  history:     (RECALL events ABOUT $topic
                 WHERE subject = $user_id RECENT 20),
  knowledge:   (RECALL facts ABOUT $topic
                 WHERE subject = $user_id RECENT 15),
  tools:     (RECALL tools ABOUT $topic
                 WHERE user_id = $user_id RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, preference_enrichment, recency_weight(0.7))q"},
    {"Conversation Resume",
     "Resume a conversation: user preferences, session history, topic facts, and recent tools",
     {"user_id", "session_id"},
     R"q(ASSEMBLE "Conversation Resume" FROM
  preferences: (RECALL facts WHERE subject = $user_id
                 AND session_id = $session_id
                 AND relation IS PREFERENCE RECENT 10),
  conversation:(RECALL events WHERE subject = $user_id
                 AND session_id = $session_id RECENT 30),
  knowledge:   (RECALL facts WHERE subject = $user_id
                 AND session_id = $session_id RECENT 15),
  tools:     (RECALL tools WHERE user_id = $user_id
                 AND session_id = $session_id RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.8), annotate_relative_time)q"},
    {"User Profile Briefing",
     "User profile briefing: preferences, knowledge, active goals, and behavioral observations",
     {"user_id"},
     R"q(ASSEMBLE "User Profile" FROM
  preferences:  (RECALL facts WHERE subject = $user_id
                  AND relation IS PREFERENCE RECENT 20),
  consents:     (RECALL consents WHERE subject = $user_id RECENT 10),
  goals:        (RECALL goals WHERE subject = $user_id
                  AND goal_state = "active" RECENT 10),
  observations: (RECALL observations WHERE subject = $user_id
                  RECENT 15)
BUDGET 3000 tokens
FORMAT markdown
WITH dedup, preference_enrichment, subject_affinity(0.8))q"},
    {"Knowledge Researcher",
     "Deep research context: facts, reasoning chains, observations, and events with contradiction analysis",
     {"topic"},
     R"q(ASSEMBLE "Knowledge Research" FROM
  evidence:   (RECALL facts ABOUT $topic
                WHERE confidence >= 0.6 RECENT 25),
  analysis:   (RECALL reasonings ABOUT $topic RECENT 10),
  field_notes:(RECALL observations ABOUT $topic RECENT 10),
  timeline:   (RECALL events ABOUT $topic RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH contradiction_detection, dedup, score_breakdown)q"},
    {"Task Executor",
     "Task execution context: goals, workflows, tools, errors, state, and constraints for agentic task runners",
     {"user_id"},
     R"q(ASSEMBLE "Task Execution Context" FROM
  goals:     (RECALL goals WHERE subject = $user_id
               AND goal_state = "active" RECENT 10),
  workflows: (RECALL workflows WHERE subject = $user_id RECENT 5),
  tools:   (RECALL tools WHERE user_id = $user_id RECENT 20),
  errors:    (RECALL tools WHERE user_id = $user_id
               AND is_error = true RECENT 10),
  state:     (RECALL states WHERE subject = $user_id RECENT 5),
  constraints:(RECALL facts WHERE subject = $user_id
               AND confidence >= 0.5 RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH conflict_resolution, dedup, recency_weight(0.8))q"},
    {"Meeting Debrief",
     "Meeting debrief: conversation events, decisions, action items, and goals from a session",
     {"user_id", "session_id"},
     R"q(ASSEMBLE "Meeting Debrief" FROM
  conversation:(RECALL events WHERE subject = $user_id
                 AND session_id = $session_id RECENT 50),
  decisions:   (RECALL consensuses WHERE subject = $user_id
                 AND session_id = $session_id RECENT 10),
  action_items:(RECALL tools WHERE user_id = $user_id
                 AND session_id = $session_id RECENT 15),
  goals:       (RECALL goals WHERE subject = $user_id
                 AND session_id = $session_id RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, annotate_relative_time, session_affinity(0.9))q"},
    {"Recommendation Context",
     "Recommendation agent context: topic-scoped user preferences, interactions, observations, and knowledge",
     {"user_id", "topic"},
     R"q(ASSEMBLE "Recommendation Context" FROM
  preferences: (RECALL facts ABOUT $topic
                 WHERE subject = $user_id
                 AND relation IS PREFERENCE RECENT 20),
  interactions:(RECALL events ABOUT $topic
                 WHERE subject = $user_id RECENT 20),
  observations:(RECALL observations ABOUT $topic
                 WHERE subject = $user_id RECENT 15),
  knowledge:   (RECALL facts ABOUT $topic
                 WHERE subject = $user_id AND confidence >= 0.6 RECENT 15)
BUDGET 4000 tokens
FORMAT markdown
WITH preference_enrichment, diversity(0.5), subject_affinity(0.8), dedup, recency_weight(0.6))q"},
    {"Compliance Audit",
     "Compliance audit context: consents, data events, observations, and permissions for a user",
     {"user_id"},
     R"q(ASSEMBLE "Compliance Audit" FROM
  consents:      (RECALL consents WHERE subject = $user_id RECENT 20),
  data_activity: (RECALL events WHERE subject = $user_id RECENT 20),
  audit_notes:   (RECALL observations WHERE subject = $user_id
                   RECENT 15),
  permissions:   (RECALL facts WHERE subject = $user_id
                   AND relation IS PERMISSION RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH provenance, include_sources, annotate_relative_time, dedup)q"},
    {"Creative Collaborator",
     "Creative collaborator context: world facts, plot events, story state, narrative goals, and reasoning",
     {"topic"},
     R"q(ASSEMBLE "Creative Context" FROM
  world:     (RECALL facts ABOUT $topic RECENT 25),
  plot:      (RECALL events ABOUT $topic RECENT 20),
  state:     (RECALL states ABOUT $topic RECENT 5),
  goals:     (RECALL goals ABOUT $topic
               WHERE goal_state = "active" RECENT 10),
  reasoning: (RECALL reasonings ABOUT $topic RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH conflict_resolution, contradiction_detection, dedup)q"},
    {"Scoped Namespace Context",
     "Scoped namespace context: facts, events, tools, and state filtered by namespace for multi-tenant agents",
     {"namespace"},
     R"q(ASSEMBLE "Namespace Context" FROM
  knowledge:  (RECALL facts WHERE namespace = $namespace RECENT 20),
  activity:   (RECALL events WHERE namespace = $namespace RECENT 15),
  operations: (RECALL tools WHERE namespace = $namespace RECENT 10),
  snapshots:  (RECALL states WHERE namespace = $namespace RECENT 5)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, conflict_resolution, recency_weight(0.7))q"},
    {"agent_context",
     "Default harness runtime context: harness definition (goal/workflow/tools), recent conversation Events, and rerank-filtered user facts scoped to the active query.",
     {"user", "def_ns", "query", "session_id"},
     R"q(ASSEMBLE "Agent Context" FROM
  goal:       (RECALL goals     WHERE namespace = $def_ns RECENT 1),
  workflow:   (RECALL workflows WHERE namespace = $def_ns RECENT 1),
  tools:      (RECALL tools   WHERE namespace = $def_ns LIMIT 20),
  history:    (RECALL events    WHERE session_id = $session_id RECENT 12),
  user_facts: (RECALL facts   ABOUT $query RECENT 8)
BUDGET 4000 tokens
FORMAT sml
WITH dedup, conflict_resolution, rerank, provenance, session_affinity(0.9), recency_weight(0.7))q"},
    {"Account 360 Context",
     "Account 360 context: latest account state, contacts, interactions, and open threads for a named account",
     {"account_id", "query"},
     R"q(ASSEMBLE "Account 360" FROM
  account:      (RECALL states WHERE subject = $account_id RECENT 1),
  contacts:     (RECALL states ABOUT $query
                 WHERE tags CONTAINS "account" AND subject = $account_id RECENT 10),
  interactions: (RECALL events WHERE subject = $account_id RECENT 20),
  threads:      (RECALL states ABOUT $query
                 WHERE tags CONTAINS "thread" AND subject = $account_id RECENT 10)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.8), provenance, rerank)q"},
    {"Meeting Context",
     "Meeting context: meeting event, decisions, active action items, and discussion topics",
     {"meeting_id", "query"},
     R"q(ASSEMBLE "Meeting Context" FROM
  meeting:    (RECALL events WHERE subject = $meeting_id RECENT 1),
  decisions:  (RECALL states WHERE subject = $meeting_id RECENT 20),
  actions:    (RECALL goals WHERE subject = $meeting_id
               AND goal_state = "active" RECENT 20),
  topics:     (RECALL observations ABOUT $query
               WHERE subject = $meeting_id RECENT 15)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.7), provenance, rerank)q"},
    {"Meeting Cross Query",
     "Cross-meeting search: decisions, active goals, and meeting events matching a query",
     {"user", "query"},
     R"q(ASSEMBLE "Meeting Search" FROM
  decisions:    (RECALL states ABOUT $query RECENT 25),
  actions:      (RECALL goals ABOUT $query
                 WHERE goal_state = "active" RECENT 15),
  meetings:     (RECALL events ABOUT $query RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, contradiction_detection, provenance, rerank)q"},
    {"Support CoPilot Context",
     "Support co-pilot context: KB articles, resolved tickets, and runbooks for a support query",
     {"query"},
     R"q(ASSEMBLE "Support Context" FROM
  kb_articles:    (RECALL facts ABOUT $query
                   WHERE relation = "documents" RECENT 15),
  resolved:       (RECALL events ABOUT $query
                   WHERE tags CONTAINS "resolved" RECENT 10),
  runbooks:       (RECALL workflows ABOUT $query RECENT 5)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, recency_weight(0.6), provenance, rerank, score_breakdown)q"},
    {"Sales Playbook Context",
     "Sales playbook context: competitor profiles, objection counters, case studies, and pricing for battlecard generation",
     {"competitor", "industry", "query"},
     R"q(ASSEMBLE "Sales Playbook" FROM
  competitor:   (RECALL states ABOUT $competitor RECENT 3),
  objections:   (RECALL facts ABOUT $query
                 WHERE relation = "countered-by" RECENT 15),
  cases:        (RECALL facts ABOUT $industry
                 WHERE relation = "demonstrated" RECENT 10),
  pricing:      (RECALL states ABOUT $query
                 WHERE tags CONTAINS "pricing" RECENT 5)
BUDGET 5000 tokens
FORMAT markdown
WITH dedup, provenance, rerank, diversity(0.5))q"},
    {"Policy Library Context",
     "Policy library context: active policies and user-scoped exceptions for policy questions",
     {"user", "query"},
     R"q(ASSEMBLE "Policy Context" FROM
  policies:    (RECALL states ABOUT $query
                WHERE tags CONTAINS "active" RECENT 10),
  exceptions:  (RECALL consents WHERE subject = $user RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, provenance, rerank, include_sources)q"},
    {"RFP Questionnaire Context",
     "RFP questionnaire context: existing QA pairs and compliance controls for questionnaire answering",
     {"query"},
     R"q(ASSEMBLE "RFP Context" FROM
  qa_pairs:   (RECALL facts ABOUT $query
               WHERE relation = "answered-by" RECENT 15),
  controls:   (RECALL states ABOUT $query
               WHERE tags CONTAINS "control" RECENT 10)
BUDGET 4000 tokens
FORMAT markdown
WITH dedup, provenance, rerank, score_breakdown, recency_weight(0.6))q"},
  };
  return kBuiltins;
}

// Plain range tests keep the result independent of the locale; bytes of non-ASCII letters match
// neither this nor ascii_digit.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The length is counted in bytes, and 64 is still allowed. A space at the end or two in a row
// would pass here, which is why is_valid_name tests for them before calling this. A slash is never
// accepted, so a name cannot fit both this form and the agent pack form.
bool plain_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !ascii_letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return ascii_letter(c) || ascii_digit(c) || c == ' ' || c == '_' || c == '-';
  });
}

// "agent/<pack>/<name>": the pack 2..64 of [a-z0-9-], starting with a
// letter or digit and not ending with "-"; the name 1..16 of [a-z_].
bool agent_pack_name(std::string_view name) {
  constexpr std::string_view kPrefix = "agent/";
  if (!name.starts_with(kPrefix)) return false;
  const std::string_view rest = name.substr(kPrefix.size());
  // Splits at the first slash after the prefix: "agent/my-pack/plan" gives the pack "my-pack" and
  // the query "plan". A further slash stays in the query part and fails its character test, so
  // "agent/my-pack/a/b" is refused.
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view pack = rest.substr(0, slash);
  const std::string_view query = rest.substr(slash + 1);
  // Only the hyphen needs a test of its own at the ends, since the other characters allowed in a
  // pack may stand anywhere. The size test comes first, so front() and back() are never called on
  // an empty view.
  if (pack.size() < 2 || pack.size() > 64 || pack.front() == '-' || pack.back() == '-') return false;
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!std::all_of(pack.begin(), pack.end(), [&](char c) { return lower(c) || ascii_digit(c) || c == '-'; }))
    return false;
  if (query.empty() || query.size() > 16) return false;
  return std::all_of(query.begin(), query.end(), [&](char c) { return lower(c) || c == '_'; });
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Wall-clock seconds since the epoch, used as the default update time. A clock set before the
// epoch gives 0, as the cast would otherwise turn the negative count into a huge unsigned number.
std::uint64_t clock_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A timestamp at the cursor; null reads as absent.
core::JsonResult<std::optional<std::uint64_t>> optional_u64_at(core::JsonCursor& cursor) {
  // Null has to be tried before the value is read as a number, because expect_u64 is meant for
  // numbers only. Absent and null thus both end as an empty optional, and 0 stays a real
  // timestamp.
  KELNO_TRY(bool null, cursor.read_null_if_present());
  if (null) return std::optional<std::uint64_t>{};
  KELNO_TRY(core::BufferedJson value, cursor.read_buffered());
  auto number = core::expect_u64(value);
  // The number is checked after it has been taken from the text, so its error goes through
  // cursor.locate to gain a position before it is returned.
  if (!number) return std::unexpected(cursor.locate(std::move(number).error()));
  return std::optional<std::uint64_t>{*number};
}

// The counterpart of optional_u64_at: an empty optional is written as null, which that function
// reads back as empty.
void write_optional(core::JsonTextWriter& w, const std::optional<std::uint64_t>& v) {
  if (v) w.unsigned_integer(*v);
  else w.null();
}

}  // namespace

// The built-ins go into the same map as user queries, so they take part in lookup and listing and
// count towards the size that register_full compares with kMaxSavedQueries.
QueryRegistry::QueryRegistry() {
  for (const Builtin& b : builtins()) insert_builtin(b.name, b.body, b.description, b.params);
}

// Goes straight to the map, without the name, size and count checks of register_full. It sets no
// timestamp, and the builtin flag set here is what later makes register_full and remove refuse the
// name. A repeated name in the table would replace the earlier entry without an error.
void QueryRegistry::insert_builtin(std::string_view name, std::string_view body, std::string_view description,
                                   const std::vector<std::string_view>& params) {
  QueryEntry entry;
  entry.body = std::string(body);
  entry.description = std::string(description);
  for (std::string_view p : params) entry.params.push_back(QueryParam{std::string(p), std::nullopt});
  entry.builtin = true;
  entries_.insert_or_assign(std::string(name), std::move(entry));
}

// Spacing is checked before either name form. "Meeting Context" passes, while "Meeting Context "
// and a name with two spaces between its words fail, so names that look alike when printed cannot
// become separate keys. A tab or line break inside a name is caught later, because neither form
// allows it.
bool QueryRegistry::is_valid_name(std::string_view name) {
  if (name.empty() || is_blank(name.front()) || is_blank(name.back())) return false;
  if (name.find("  ") != std::string_view::npos) return false;
  return plain_name(name) || agent_pack_name(name);
}

// Adds a user query or replaces one of the same name. The checks all run before entries_ is
// written, so a refused call leaves the registry as it was and returns the reason as text. The
// body is measured but not parsed here, so success says nothing about whether the query can run.
std::expected<void, std::string> QueryRegistry::register_full(std::string_view name, std::string_view body,
                                                              std::string_view description,
                                                              std::vector<QueryParam> params,
                                                              std::optional<std::uint64_t> last_run_at,
                                                              std::optional<std::uint64_t> updated_at) {
  if (!is_valid_name(name)) {
    return std::unexpected("invalid query name " + quoted(name) +
                           ": must start with a letter, max 64 chars, only letters/digits/spaces/hyphens/underscores");
  }
  // Sizes are in bytes and the limits are inclusive: a body of exactly kMaxQueryBodyBytes and a
  // list of exactly kMaxQueryParams entries are accepted.
  if (body.size() > kMaxQueryBodyBytes) {
    return std::unexpected("query body too large (" + std::to_string(body.size()) + " bytes, max " +
                           std::to_string(kMaxQueryBodyBytes) + ")");
  }
  if (params.size() > kMaxQueryParams) {
    return std::unexpected("too many parameters (" + std::to_string(params.size()) + ", max " +
                           std::to_string(kMaxQueryParams) + ")");
  }
  // The lookup result serves two tests: a built-in under this name ends the call, and a missing
  // entry marks the name as new for the limit below. A user query under the same name passes both
  // and is replaced.
  const auto existing = entries_.find(std::string(name));
  if (existing != entries_.end() && existing->second.builtin) {
    return std::unexpected("saved query " + quoted(name) + " already exists");
  }
  // Only a new name can push the registry over its limit: a full registry
  // still lets its user queries be redefined and their runs be recorded.
  if (existing == entries_.end() && entries_.size() >= kMaxSavedQueries) {
    return std::unexpected("too many saved queries (" + std::to_string(entries_.size()) + ", max " +
                           std::to_string(kMaxSavedQueries) + ")");
  }
  // A fresh entry is built, so nothing is carried over from one it replaces. A caller that
  // redefines a query without passing last_run_at clears the recorded run.
  QueryEntry entry;
  entry.last_run_at = last_run_at;
  // A given time is kept, which lets a stored query come back with its old timestamp; only a
  // missing one is filled with the current second. Zero counts as given. last_run_at has no such
  // default and stays empty until a caller supplies it.
  entry.updated_at = updated_at ? updated_at : std::optional<std::uint64_t>(clock_secs());
  entry.body = std::string(body);
  entry.description = std::string(description);
  entry.params = std::move(params);
  entries_.insert_or_assign(std::string(name), std::move(entry));
  return {};
}

// An unknown name and a built-in give different messages, so the caller can tell a typing error
// from a protected query. In both cases the map is left unchanged.
std::expected<void, std::string> QueryRegistry::remove(std::string_view name) {
  const auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return std::unexpected("saved query " + quoted(name) + " not found");
  if (it->second.builtin) return std::unexpected("cannot delete built-in query " + quoted(name));
  entries_.erase(it);
  return {};
}

// The registry keeps ownership of the entry. The pointer must not be used after the query is
// removed, and a later register_full for the same name can change what it shows. Null means that
// no query has this exact name.
const QueryEntry* QueryRegistry::get(std::string_view name) const {
  const auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

// Each item carries the body size and the parameter count instead of the texts themselves; the
// full entry is available through get().
std::vector<QueryListEntry> QueryRegistry::list() const {
  std::vector<QueryListEntry> out;
  out.reserve(entries_.size());
  for (const auto& [name, e] : entries_) {
    out.push_back(QueryListEntry{e.last_run_at, e.updated_at, name, e.description, e.params.size(), e.body.size(),
                                 e.builtin});
  }
  // Newest update first. An entry without updated_at counts as 0 and sinks to the end: times 100,
  // none and 200 come out as 200, 100, none. The stable sort leaves entries with equal times, such
  // as the built-ins, in the order in which the map yields them.
  std::stable_sort(out.begin(), out.end(), [](const QueryListEntry& a, const QueryListEntry& b) {
    return a.updated_at.value_or(0) > b.updated_at.value_or(0);
  });
  return out;
}

// Hashes the exact bytes of the body, so even a change in spacing gives another value. Name,
// description and parameters do not enter into it.
std::string query_body_hash(std::string_view body) { return core::Hash(core::sha256(body)).to_hex(); }

// Neither the name nor the builtin flag is part of the record, so whoever stores it has to keep
// the name separately. The members are filled by position: the two timestamps have the same type,
// and swapping them would still compile.
PersistedQuery PersistedQuery::from_entry(const QueryEntry& entry) {
  return PersistedQuery{entry.body, entry.description, entry.params, entry.last_run_at, entry.updated_at};
}

// Read in place from the stored text, so that a failure anywhere, inside the
// parameter list too, says where in the row it stands.
std::expected<PersistedQuery, core::JsonError> read_persisted_query(std::string_view text) {
  core::JsonCursor cursor(text);
  KELNO_TRY_VOID(cursor.begin_object("struct PersistedQuery"));
  PersistedQuery out;
  // The flags record which keys have been seen, which the values cannot tell: an empty body is
  // legal, a missing one is not, and a null timestamp still counts as seen.
  bool body = false;
  bool description = false;
  bool params = false;
  bool last_run_at = false;
  bool updated_at = false;
  // Called before the value is read, so a repeated key is reported at once and the first value is
  // never overwritten. A timestamp given first as null and then as a number is therefore an error
  // too.
  const auto first_time = [&cursor](bool& seen, std::string_view key) -> core::JsonResult<void> {
    if (seen) return std::unexpected(cursor.locate(core::duplicate_field(key)));
    seen = true;
    return {};
  };
  while (true) {
    KELNO_TRY(std::optional<std::string> key, cursor.next_key());
    // No key means that the object has ended.
    if (!key) break;
    if (*key == "body") {
      KELNO_TRY_VOID(first_time(body, *key));
      KELNO_TRY(out.body, cursor.read_string());
    } else if (*key == "description") {
      KELNO_TRY_VOID(first_time(description, *key));
      KELNO_TRY(out.description, cursor.read_string());
    } else if (*key == "params") {
      KELNO_TRY_VOID(first_time(params, *key));
      // The list is parsed from the same cursor, which must then stand behind it for the next key
      // to be found.
      KELNO_TRY(out.params, query_params_from_text(cursor));
    } else if (*key == "last_run_at") {
      KELNO_TRY_VOID(first_time(last_run_at, *key));
      KELNO_TRY(out.last_run_at, optional_u64_at(cursor));
    } else if (*key == "updated_at") {
      KELNO_TRY_VOID(first_time(updated_at, *key));
      KELNO_TRY(out.updated_at, optional_u64_at(cursor));
    } else {
      // Unknown keys are passed over together with their values, so a row with extra fields can
      // still be read. They are not tracked, and repeating one is no error.
      KELNO_TRY_VOID(cursor.skip_value());
    }
  }
  // Only the body is required. The other fields keep their initial values when their keys are
  // absent, so {"body":"x"} is a complete record. This test precedes finish(), so a missing body
  // is reported ahead of anything found after the object.
  if (!body) return std::unexpected(cursor.locate(core::missing_field("body")));
  KELNO_TRY_VOID(cursor.finish());
  return out;
}

// Writes the keys in a fixed order: body, description, params, last_run_at, updated_at. The two
// outer parts are first written as complete objects and then joined around the parameter list.
// Both timestamps are always present, as a number or as null.
std::string write_persisted_query(const PersistedQuery& record) {
  std::string body_and_description;
  {
    // The inner block ends the writer's life before the string it fills is cut and joined.
    core::JsonTextWriter w(body_and_description);
    w.begin_object().key("body").string(record.body).key("description").string(record.description).end_object();
  }
  std::string timestamps;
  {
    core::JsonTextWriter w(timestamps);
    w.begin_object().key("last_run_at");
    write_optional(w, record.last_run_at);
    w.key("updated_at");
    write_optional(w, record.updated_at);
    w.end_object();
  }
  // Spliced so that the parameter list is written by the tree's own writer.
  std::string out = body_and_description.substr(0, body_and_description.size() - 1);
  // At this point `out` has lost its closing brace, for example {"body":"b","description":"d" and
  // the list continues the same object. Cutting one character works only while the writer ends its
  // text with the brace and adds no space or line break after it.
  out += ",\"params\":";
  append_json(out, record.params);
  out += ',';
  // Drops the opening brace of the second object and keeps its closing one, which now closes the
  // whole record: {"last_run_at":null,"updated_at":5} contributes
  // "last_run_at":null,"updated_at":5} after the comma.
  out += timestamps.substr(1);
  return out;
}

}  // namespace kelno::cal
