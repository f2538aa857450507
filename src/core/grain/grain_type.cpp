/*
 * Keeps one constant record per grain kind and answers lookups by kind, name and wire code from
 * that table. Lookups by kind or code index straight into it, so they depend on its order, which
 * is checked at build time; lookup by name scans it. The records hold views of the field lists and
 * string literals, not copies. All of that has static storage, so the views, references and
 * pointers handed out stay valid for the whole run, and nothing here changes after the build.
 */
#include "core/grain/grain_type.hpp"

namespace kelno::core {
namespace {

using Names = std::string_view;

// Each kind's lists feed the required, queryable and toon spans of its record. They are
// independent: the toon list for facts has content, which neither of the other two names.
constexpr Names kFactRequired[] = {"subject", "relation", "object"};
constexpr Names kFactQueryable[] = {"subject", "relation", "object", "confidence"};
constexpr Names kFactToon[] = {"subject", "content", "confidence"};

constexpr Names kEventRequired[] = {"content"};
constexpr Names kEventQueryable[] = {"role",    "session_id", "parent_message_id", "model_id",
                                     "content", "created_at", "stop_reason",       "run_id"};
constexpr Names kEventToon[] = {"role", "time", "content"};

constexpr Names kStateQueryable[] = {"context", "plan", "history"};
constexpr Names kStateToon[] = {"context", "content"};

// Matching singular and plural names are separate entries here, so node does not stand in for
// nodes, nor binding for bindings.
constexpr Names kWorkflowQueryable[] = {"node", "binding", "nodes", "edges",
                                        "bindings", "name", "retries"};
constexpr Names kWorkflowToon[] = {"name", "content"};

constexpr Names kToolRequired[] = {"tool_name"};
constexpr Names kToolQueryable[] = {"tool_name",    "kind", "status", "is_error",   "tool_call_id",
                                    "tool", "input", "duration_ms", "tool_content"};
constexpr Names kToolToon[] = {"tool", "phase", "content"};

// A required field need not be queryable: content is required here but missing from the list
// below.
constexpr Names kObservationRequired[] = {"content"};
constexpr Names kObservationQueryable[] = {"observer_id", "observer_type", "sensor", "value", "unit"};
constexpr Names kObservationToon[] = {"observer", "content"};

constexpr Names kGoalRequired[] = {"description"};
constexpr Names kGoalQueryable[] = {"goal_state", "assigned_agent", "deadline",   "depends_on",
                                    "title",      "description",    "parent_hash"};
constexpr Names kGoalToon[] = {"subject", "content", "state"};

constexpr Names kReasoningQueryable[] = {"reasoning_type", "premises", "conclusion"};
constexpr Names kReasoningToon[] = {"type", "content"};

constexpr Names kConsensusQueryable[] = {"threshold", "agreement_count", "participating_observers"};
constexpr Names kConsensusToon[] = {"threshold", "count", "content"};

// The two lists overlap only in part: subject_did is in both, while user_id is required but not
// queryable.
constexpr Names kConsentRequired[] = {"subject_did", "user_id"};
constexpr Names kConsentQueryable[] = {"consent_action", "purpose", "grantor_did", "grantee_did",
                                       "expires_at",     "granted", "subject_did"};
constexpr Names kConsentToon[] = {"grantor", "grantee", "action", "content"};

constexpr Names kSkillRequired[] = {"name", "description"};
constexpr Names kSkillQueryable[] = {"name",         "description",    "version",
                                     "domain",       "holder_did",     "proficiency",
                                     "transferable", "practice_count", "last_practiced_at",
                                     "instructions", "when_to_use"};
constexpr Names kSkillToon[] = {"name", "domain", "proficiency"};

// Three of these four are also queryable; summary is the one that is only required.
constexpr Names kRecommendationRequired[] = {"target_ref", "analyzer", "summary", "dedup_key"};
constexpr Names kRecommendationQueryable[] = {"target_ref", "analyzer", "severity", "dedup_key",
                                              "rec_status"};
constexpr Names kRecommendationToon[] = {"target_ref", "severity", "content"};

constexpr Names kTriggerRequired[] = {"kind", "workflow"};
constexpr Names kTriggerQueryable[] = {"kind", "workflow", "connector", "scope", "enabled", "cron"};
constexpr Names kTriggerToon[] = {"kind", "content"};

// Stands for "no required fields" in the records of state, workflow, reasoning and consensus.
constexpr std::span<const Names> kNone{};

// Values are matched to the members of GrainTypeMeta by position: three texts, three spans, the
// wire code, the kind, then addable and host_addable. The three spans share one type and the two
// flags another, so swapping neighbours still compiles and the order check below does not notice.
// Event, with false and true, can be created by a host but not by the ADD statement;
// recommendation, with false twice, by neither. A new kind goes at the end, together with its
// enumerator, a higher kGrainTypeCount and a debug name.
constexpr std::array<GrainTypeMeta, kGrainTypeCount> kRegistry{{
    {"fact", "facts",
     "Durable structured knowledge as subject-relation-object (a preference, an attribute, a "
     "setting): what the agent holds as true right now",
     kFactRequired, kFactQueryable, kFactToon, 1, GrainType::Fact, true, true},
    {"event", "events",
     "Something that happened at a moment (a message, a decision, an episode): the transcript "
     "unit, thread-indexed and never the current-state lookup",
     kEventRequired, kEventQueryable, kEventToon, 2, GrainType::Event, false, true},
    {"state", "states",
     "A checkpoint or counter that evolves by supersession with its history kept: the escape "
     "hatch when no other type fits, not the default",
     kNone, kStateQueryable, kStateToon, 3, GrainType::State, false, true},
    {"workflow", "workflows",
     "A plan: a directed graph of steps bound to tools, immutable and content-addressed, so every "
     "edit mints a new hash",
     kNone, kWorkflowQueryable, kWorkflowToon, 4, GrainType::Workflow, false, true},
    {"tool", "tools",
     "A tool definition (what can run: schema, executor, locked params) or one execution record "
     "(what did run), split by kind",
     kToolRequired, kToolQueryable, kToolToon, 5, GrainType::Tool, false, true},
    {"observation", "observations",
     "Telemetry, measurements and audit: what an observer noticed, unconfirmed, and what the "
     "loop's analyzers read",
     kObservationRequired, kObservationQueryable, kObservationToon, 6, GrainType::Observation,
     true, true},
    {"goal", "goals",
     "The intent of a task: a description, its criteria, and whether it is still open",
     kGoalRequired, kGoalQueryable, kGoalToon, 7, GrainType::Goal, true, true},
    {"reasoning", "reasonings",
     "A recorded chain of inference from premises to a conclusion, kept because it will be cited "
     "later",
     kNone, kReasoningQueryable, kReasoningToon, 8, GrainType::Reasoning, false, true},
    {"consensus", "consensuses",
     "An agreement reached across several observers or agents, with the threshold that made it "
     "one",
     kNone, kConsensusQueryable, kConsensusToon, 9, GrainType::Consensus, false, true},
    {"consent", "consents",
     "A subject's recorded permission: granted or withdrawn, scoped by purpose, the GDPR trail",
     kConsentRequired, kConsentQueryable, kConsentToon, 10, GrainType::Consent, false, true},
    {"skill", "skills", "A capability the agent has learned, with a proficiency that tracks practice",
     kSkillRequired, kSkillQueryable, kSkillToon, 11, GrainType::Skill, true, true},
    {"recommendation", "recommendations",
     "A governed proposal the loop made to change memory or configuration: engine-written, never "
     "authored by hand",
     kRecommendationRequired, kRecommendationQueryable, kRecommendationToon, 12,
     GrainType::Recommendation, false, false},
    {"trigger", "triggers",
     "A standing rule that starts a workflow (cron, a watched source, a composite gate): the "
     "cadence as data, not a daemon",
     kTriggerRequired, kTriggerQueryable, kTriggerToon, 13, GrainType::Trigger, false, true},
}};

// Record i must describe kind i with code i + 1; checked when the program is built.
constexpr bool registry_is_ordered() {
  // Index 0 must hold Fact with code 1, and index 12 Trigger with code 13. Both tests matter,
  // because meta() indexes by kind and by_type_code() by code. A record left off the end is
  // zero-filled, so its code 0 fails the second test.
  for (std::size_t i = 0; i < kRegistry.size(); ++i) {
    if (static_cast<std::size_t>(kRegistry[i].grain_type) != i) return false;
    if (kRegistry[i].type_code != i + 1) return false;
  }
  return true;
}
// Breaks the build when a record is out of place, which lets the lookups below index without
// comparing at run time.
static_assert(registry_is_ordered());

// Must follow the order of the GrainType enumerators, since debug_name indexes it by value. The
// check above covers the registry only, so keep this list in step by hand.
constexpr std::array<std::string_view, kGrainTypeCount> kDebugNames{
    "Fact",      "Event",     "State",   "Workflow", "Tool",           "Observation", "Goal",
    "Reasoning", "Consensus", "Consent", "Skill",    "Recommendation", "Trigger"};

}  // namespace

std::string_view as_str(GrainType kind) { return registry::meta(kind).name; }

// Expects one of the declared enumerators, as the value is used directly as an index.
std::string_view debug_name(GrainType kind) {
  return kDebugNames[static_cast<std::size_t>(kind)];
}

namespace registry {

// The span looks into the table itself and copies nothing. Its length is part of the return type,
// so a table of another size would not compile here.
std::span<const GrainTypeMeta, kGrainTypeCount> all() { return kRegistry; }

// The kind is the index, with no range test, so it must be a declared enumerator. For a byte read
// from a record, use by_type_code, which tests the range first.
const GrainTypeMeta& meta(GrainType kind) { return kRegistry[static_cast<std::size_t>(kind)]; }

// Only the singular name is compared, so "fact" gives Fact while "facts" and "Fact" give no value.
std::optional<GrainType> from_str(std::string_view name) {
  for (const GrainTypeMeta& m : kRegistry) {
    if (m.name == name) return m.grain_type;
  }
  return std::nullopt;
}

const GrainTypeMeta* by_type_code(std::uint8_t code) {
  // Zero has to be refused before the subtraction below, which would otherwise index before the
  // table. Code 13 gives index 12, the trigger record; code 14 gives null.
  if (code == 0 || code > kGrainTypeCount) return nullptr;
  return &kRegistry[code - 1];
}

// With the present flags this yields fact, observation, goal and skill. The vector is built anew
// on each call, but its views point at static text.
std::vector<std::string_view> addable_type_names() {
  std::vector<std::string_view> out;
  for (const GrainTypeMeta& m : kRegistry) {
    if (m.addable) out.push_back(m.name);
  }
  return out;
}

// With the present flags this yields twelve names, leaving out recommendation.
std::vector<std::string_view> host_addable_type_names() {
  std::vector<std::string_view> out;
  for (const GrainTypeMeta& m : kRegistry) {
    if (m.host_addable) out.push_back(m.name);
  }
  return out;
}

}  // namespace registry
}  // namespace kelno::core
