// Proposal resolution, one branch per drafted kind.
#include "loop/engine/discovery/resolve_proposal.hpp"

#include <algorithm>
#include <set>

#include "core/json/json_writer.hpp"
#include "core/text/fill.hpp"
#include "core/text/trim.hpp"
#include "core/text/unicode.hpp"
#include "loop/engine/discovery/derived_fields.hpp"
#include "loop/engine/discovery/evidence.hpp"
#include "loop/engine/discovery/plan_path.hpp"
#include "loop/records/loop_cal.hpp"

namespace kelno::loop {
namespace {

namespace proto = llm::protocol;
using core::Json;
using Resolution = std::optional<ResolvedProposal>;

// Turns a model's drafted change into a proposal that can be shown and applied, or into nothing
// when a check fails. The entry point at the end parses the draft, packs its inputs into one
// context and hands the body to the function for its kind. That function cleans the drafted text,
// checks it against the target, the policy and the stored grains, then fills in the proposal, its
// arguments and the one-line change text. Stored grains are only read here; changes leave as CAL
// text or data. A refusal is an empty result with no reason, except a plan revision refused by its
// rehearsal, which becomes a flag.
constexpr std::size_t kLessonChars = 240;
constexpr std::size_t kObjectChars = 480;
constexpr std::size_t kBodyChars = 2000;
constexpr std::size_t kSourceChars = 20000;
constexpr std::size_t kMaxEdits = 8;
constexpr std::size_t kMaxSteps = 20;
constexpr std::size_t kStepChars = 240;
// Counted in characters, while plan_value_ok limits an edited condition to 200 bytes. A condition
// of 150 two-byte letters fits here but would be refused there as an edit.
constexpr std::size_t kCondChars = 200;
constexpr std::size_t kToolChars = 64;
// Bounds the cycles of a newly drafted edge, from 1 up. An edit to an existing plan goes through
// plan_value_ok instead, which takes 0 to 1000.
constexpr std::uint32_t kMaxCycles = 100;

// Holds references only, so it must not outlive the resolve_proposal call that builds it.
struct Ctx {
  const Substrate& substrate;
  const TargetRef& target;
  const std::vector<std::string>& cited;
  const std::map<std::string, std::string>& evidence_namespaces;
  const Policy& policy;
};

std::string compact(const Json& v) { return core::write_sorted(v); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Lowers ASCII letters only, leaving other bytes as they are. Both sides of a comparison must go
// through it, as subjects and tool names do below.
std::string lower_trim(std::string_view text) {
  std::string out(core::trim_white_space(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = core::decode_utf8(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// A CAL string literal of already-cleaned text.
std::string cal_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Escapes the two characters that would end or alter the literal: a"b becomes "a\"b". Line
    // breaks are not escaped, hence the need for cleaned input.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The first grain of this type whose name matches, in the order read; a
// failed read counts as none.
std::optional<std::string> existing_named(const Ctx& ctx, std::string_view type, const std::string& name,
                                          const std::optional<std::string>& ns) {
  GrainQuery query;
  query.skip_derived_sources = true;
  auto grains = ctx.substrate.grains_of_type(
      type, ns ? std::optional<std::string_view>(*ns) : std::nullopt, query);
  // The caller then drafts an add instead of a supersede, so a read error does not stop the
  // proposal.
  if (!grains) return std::nullopt;
  for (const auto& g : *grains) {
    const auto found = type == "skill" ? g.skill_name() : g.str_field("name");
    if (found && *found == name) return g.hash;
  }
  return std::nullopt;
}

// Sets only what is fixed for a kind. The caller still has to fill in the arguments, the proposal
// and the change text.
ResolvedProposal base(std::string_view template_id, ActionKind kind, double importance, bool rollbackable) {
  ResolvedProposal r;
  r.template_id = template_id;
  r.action_kind = kind;
  r.importance = importance;
  r.rollbackable = rollbackable;
  return r;
}

Resolution lesson(const Ctx& ctx, const proto::DraftProposal::Lesson& d) {
  // The cleaned text, not the draft's, goes into the fields, the arguments and the change text, so
  // what is shown is what would be stored.
  const std::string text = sanitize_line(d.lesson, kLessonChars);
  if (text.empty()) return std::nullopt;
  auto fields = derived_fact_fields(ctx.target, "lesson", text, ctx.cited, ctx.evidence_namespaces);
  if (!fields) return std::nullopt;
  auto r = base("llm.lesson", ActionKind::ClusterFailure, 0.5, true);
  r.args["lesson"] = text;
  r.proposal = CalProposal{cal_add("fact", *fields)};
  r.change_text = core::fill("Proposed lesson to record: \"{}\"", {text});
  // Moved last because the CAL text above is built from the same fields.
  r.fields = std::move(fields);
  return r;
}

Resolution fact(const Ctx& ctx, const proto::DraftProposal::Fact& d) {
  const auto relation = sanitize_relation(d.relation);
  if (!relation) return std::nullopt;
  const std::string object = sanitize_line(d.object, kObjectChars);
  if (object.empty()) return std::nullopt;
  auto fields = derived_fact_fields(ctx.target, *relation, object, ctx.cited, ctx.evidence_namespaces);
  if (!fields) return std::nullopt;
  auto r = base("llm.fact", ActionKind::Record, 0.5, true);
  r.args["relation"] = *relation;
  r.args["object"] = object;
  r.proposal = CalProposal{cal_add("fact", *fields)};
  // The subject comes from the derived fields, not from the draft, and has to be read before the
  // fields are moved into the result.
  const std::string subject = (*fields)["subject"].get<std::string>();
  r.change_text = core::fill("Proposed fact to record: {} {} \"{}\"", {subject, *relation, object});
  r.fields = std::move(fields);
  return r;
}

Resolution query_revision(const Ctx& ctx, const proto::DraftProposal::QueryRevision& d) {
  const std::string& name = ctx.target.opaque;
  // The name is refused rather than cleaned, since a changed name would point at a different
  // definition.
  if (name.empty() || name.find_first_of("\"\\") != std::string::npos || has_control(name)) return std::nullopt;
  const std::string body = sanitize_line(d.body, kBodyChars);
  if (body.empty() || !safe_definition_body(body)) return std::nullopt;
  std::string text;
  if (ctx.target.scheme == "template") {
    // A template name goes inside quotes and only from a narrow alphabet, so
    // no model-written name can reshape the definition line around it.
    if (!sanitize_skill_name(name) || *sanitize_skill_name(name) != name) return std::nullopt;
    text = "DEFINE TEMPLATE " + cal_quoted(name) + " AS " + cal_quoted(body);
  } else if (ctx.target.scheme == "query") {
    // Unlike a template's, this body stands unquoted between the braces, so the statement depends
    // on the body check above and on validate_cal below.
    text = "DEFINE QUERY " + cal_quoted(name) + " AS { " + body + " }";
  } else {
    return std::nullopt;
  }
  if (!ctx.substrate.validate_cal(text)) return std::nullopt;
  // The inverse itself is not kept. What counts is that one exists, because the proposal is marked
  // as one that can be rolled back.
  if (!ctx.substrate.definition_inverse(text)) return std::nullopt;
  auto r = base("llm.query_revision", ActionKind::Revise, 0.6, true);
  r.args["name"] = name;
  r.args["body"] = body;
  r.change_text = core::fill("Proposed rewrite of saved {} \"{}\" to: {}", {ctx.target.scheme, name, body});
  r.proposal = CalProposal{std::move(text)};
  return r;
}

Resolution code_revision(const Ctx& ctx, const proto::DraftProposal::CodeRevision& d) {
  if (ctx.target.scheme != "tool") return std::nullopt;
  const std::string& tool = ctx.target.opaque;
  // Source is not passed through sanitize_line, which would turn its line breaks into blanks. The
  // limit counts characters, while the size reported below is in bytes.
  if (core::is_blank(d.source) || char_count(d.source) > kSourceChars) return std::nullopt;
  auto pin = ctx.substrate.tool_evalset(tool);
  // A failed lookup and a tool with no evalset both end here, because the revision is gated by
  // that evalset and carries its hash.
  if (!pin || !*pin) return std::nullopt;
  auto r = base("llm.code_revision", ActionKind::CodeRevision, 0.8, true);
  r.evalset_hash = **pin;
  r.args["tool"] = tool;
  r.args["bytes"] = d.source.size();
  // Source travels as data rather than as a CAL statement, so there is no validate_cal step in
  // this branch.
  r.proposal = DataProposal{Json{{"tool", tool}, {"source", d.source}}};
  r.change_text = core::fill("Proposed new source for tool {} ({} bytes), gated by evalset {}",
                             {tool, core::num_u(d.source.size()), **pin});
  return r;
}

Resolution plan_revision(const Ctx& ctx, const proto::DraftProposal::PlanRevision& d) {
  if (ctx.target.scheme != "grain" || d.edits.empty() || d.edits.size() > kMaxEdits) return std::nullopt;
  const std::string& address = ctx.target.opaque;
  auto found = ctx.substrate.grain(address);
  // Covers a failed read, an unknown address, a grain of another type and a workflow that has
  // already been replaced.
  if (!found || !*found || (*found)->grain_type != "workflow" || (*found)->superseded_by) return std::nullopt;
  // Edits are made on this copy; the stored grain stays as it is.
  Json body = (*found)->fields;
  if (!body.is_object()) return std::nullopt;
  std::set<std::string> node_ids;
  if (const auto it = body.find("nodes"); it != body.end() && it->is_array())
    for (const auto& n : *it)
      if (n.is_string()) node_ids.insert(n.get<std::string>());

  std::vector<std::string> descriptions;
  for (const auto& edit : d.edits) {
    if (!plan_edit_allowed(edit.path) || !plan_value_ok(edit.path, edit.to)) return std::nullopt;
    // Eight is the length of "retries.", so the rest is the node id. Without this test plan_set
    // would create a retry count for a node the plan does not have.
    if (edit.path.starts_with("retries.") && !node_ids.contains(edit.path.substr(8))) return std::nullopt;
    // The draft must state the current value, which catches edits written against another state of
    // the plan. Edits build on each other: after retries.a goes from 1 to 2, a second edit of it
    // must start from 2. For a member not yet there, the starting value is null.
    if (plan_get(body, edit.path) != edit.from || edit.from == edit.to) return std::nullopt;
    if (!plan_set(body, edit.path, edit.to)) return std::nullopt;
    descriptions.push_back(edit.path + ": " + compact(edit.from) + " -> " + compact(edit.to));
  }
  // Validation waits until all edits are in, so a state between two edits need not be valid.
  if (!ctx.substrate.validate_plan(body)) return std::nullopt;
  std::optional<Json> report;
  // A rehearsal that fails or gives no report leaves this empty. No refusal can follow then, and
  // the revision goes ahead without a replay attached.
  if (auto rehearsed = ctx.substrate.plan_replay(address, body); rehearsed && *rehearsed) report = **rehearsed;
  std::optional<std::string> refusal;
  if (report && ctx.policy.plan_replay) refusal = ctx.policy.plan_replay->refusal(*report);

  const std::string joined = join(descriptions, "; ");
  // The refused plan is still reported, but as a flag holding data only: no statement is built,
  // and there is nothing to roll back.
  if (refusal) {
    auto r = base("llm.plan_revision_refused", ActionKind::Flag, 0.4, false);
    r.args["plan"] = address;
    r.args["edits"] = joined;
    r.args["reason"] = *refusal;
    r.proposal = DataProposal{Json{{"plan", address}, {"edits", descriptions}, {"refused", *refusal}}};
    r.change_text = core::fill("Plan revision ({}) refused by the rehearsal: {}", {joined, *refusal});
    r.replay = std::move(report);
    return r;
  }
  std::string text = cal_supersede(address, "workflow", body);
  if (!ctx.substrate.validate_cal(text)) return std::nullopt;
  auto r = base("llm.plan_revision", ActionKind::Revise, 0.7, true);
  r.args["plan"] = address;
  r.args["edits"] = joined;
  r.proposal = CalProposal{std::move(text)};
  r.change_text = core::fill("Proposed plan revision ({})", {joined});
  r.replay = std::move(report);
  return r;
}

// The skill name from the target's last segment.
std::optional<std::string> skill_name_of(const TargetRef& target) {
  std::string_view rest = target.opaque;
  // Keeps what follows the last slash, so "team/ops/retry" gives "retry"; a target without a slash
  // is used whole.
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  return sanitize_skill_name(rest);
}

Json skill_fields(const std::string& name, const std::string& description, const std::string& when,
                  const std::string& instructions, const std::optional<std::string>& ns) {
  Json fields = {{"name", name}, {"description", description}, {"when_to_use", when}, {"instructions", instructions}};
  // With no majority namespace the field is left out, not written empty.
  if (ns) fields["namespace"] = *ns;
  return fields;
}

// What a skill and a plan both need: drafting enabled, an entity target
// whose last segment names the skill, a description and when to use it.
struct SkillHead {
  std::string name;
  std::string description;
  std::string when;
};

std::optional<SkillHead> skill_head(const Ctx& ctx, bool enabled, const std::string& description,
                                    const std::string& when_to_use) {
  // The switch is passed in because skills and plans are enabled separately in the policy.
  if (!enabled || ctx.target.scheme != "entity") return std::nullopt;
  auto name = skill_name_of(ctx.target);
  if (!name) return std::nullopt;
  SkillHead head{std::move(*name), sanitize_line(description, kObjectChars), sanitize_line(when_to_use, kObjectChars)};
  if (head.description.empty() || head.when.empty()) return std::nullopt;
  return head;
}

Resolution skill(const Ctx& ctx, const proto::DraftProposal::Skill& d) {
  const auto head = skill_head(ctx, ctx.policy.skills.enabled, d.description, d.when_to_use);
  if (!head) return std::nullopt;
  const std::string& name = head->name;
  const std::string& description = head->description;
  const std::string& when = head->when;
  std::vector<std::string> steps;
  for (const auto& s : d.steps) {
    std::string cleaned = sanitize_line(s, kStepChars);
    // Blank steps are passed over before the limit is tested, so they use up no place. The steps
    // "a", " ", "b" become "1. a" and "2. b". Steps past the twentieth kept one are dropped
    // without refusing the skill.
    if (cleaned.empty()) continue;
    if (steps.size() == kMaxSteps) break;
    steps.push_back(std::move(cleaned));
  }
  // A policy minimum of 0 still asks for one step.
  const std::size_t min_steps = std::max<std::uint32_t>(ctx.policy.skills.min_steps, 1);
  if (steps.size() < min_steps) return std::nullopt;
  std::vector<std::string> numbered;
  for (std::size_t i = 0; i < steps.size(); ++i) numbered.push_back(std::to_string(i + 1) + ". " + steps[i]);
  const auto ns = majority_namespace(ctx.cited, ctx.evidence_namespaces);
  const Json fields = skill_fields(name, description, when, join(numbered, "\n"), ns);
  // Looked up in the same namespace that goes into the new fields. A match turns the add into a
  // supersede of that grain.
  const auto existing = existing_named(ctx, "skill", name, ns);
  auto r = base("llm.skill", existing ? ActionKind::Revise : ActionKind::Record, 0.6, true);
  r.proposal = CalProposal{existing ? cal_supersede(*existing, "skill", fields) : cal_add("skill", fields)};
  r.args["name"] = name;
  r.args["steps"] = steps.size();
  r.change_text = core::fill("Proposed skill to {}: \"{}\" — {} steps; when: {}",
                             {existing ? "revise" : "record", name, core::num_u(steps.size()), when});
  return r;
}

Resolution resolve_consolidation(const Ctx& ctx, const proto::DraftProposal::Consolidation& d) {
  const std::string text = sanitize_line(d.lesson, kLessonChars);
  if (text.empty()) return std::nullopt;
  auto fields = derived_fact_fields(ctx.target, "lesson", text, ctx.cited, ctx.evidence_namespaces);
  if (!fields) return std::nullopt;
  const std::string subject = (*fields)["subject"].get<std::string>();
  // The set removes repeats, so one lesson listed twice does not pass as two and is not superseded
  // twice. It also makes the statement order independent of the draft's order.
  const std::set<std::string> addresses(d.supersedes.begin(), d.supersedes.end());
  std::vector<GrainRecord> records;
  // One unfit address refuses the whole consolidation; none is skipped.
  for (const auto& address : addresses) {
    auto found = ctx.substrate.grain(address);
    if (!found || !*found) return std::nullopt;
    const GrainRecord& g = **found;
    if (g.superseded_by || g.fields.empty() || g.str_field("relation") != std::optional<std::string_view>("lesson"))
      return std::nullopt;
    const auto s = g.str_field("subject");
    // Compared trimmed and in lower case, so "Deploy " and "deploy" count as the same subject.
    if (!s || lower_trim(*s) != lower_trim(subject)) return std::nullopt;
    records.push_back(g);
  }
  if (records.size() < 2) return std::nullopt;
  // Reading the first record relies on the size test just above. All the lessons must share its
  // namespace, which then replaces the derived one unless it is empty.
  const std::string& shared_ns = records.front().ns;
  for (const auto& g : records)
    if (g.ns != shared_ns) return std::nullopt;
  if (!shared_ns.empty()) (*fields)["namespace"] = shared_ns;
  (*fields)["consolidates"] = std::vector<std::string>(addresses.begin(), addresses.end());

  auto r = base("llm.consolidation", ActionKind::Consolidate, 0.6, true);
  for (const auto& g : records) {
    // Each old lesson is replaced by a fact under another relation. It therefore no longer counts
    // as a lesson and would fail the relation test above if it were named again.
    Json old = {{"subject", subject}, {"relation", "mg:lesson_consolidated"}, {"object", text}};
    if (!shared_ns.empty()) old["namespace"] = shared_ns;
    r.extra_cal.push_back(cal_supersede(g.hash, "fact", old));
  }
  // The statement text holds the supersedes alone; the merged lesson itself travels in the
  // result's fields.
  r.proposal = CalProposal{join(r.extra_cal, "\n")};
  r.args["lesson"] = text;
  r.args["count"] = records.size();
  r.change_text = core::fill("Proposed consolidation of {} lessons on \"{}\" into one: \"{}\"",
                             {core::num_u(records.size()), subject, text});
  r.fields = std::move(fields);
  return r;
}

// The tools the cited evidence called, lowered: a step naming one of them is
// bound to what was seen to work.
std::set<std::string> evidence_tool_names(const Ctx& ctx) {
  std::set<std::string> evidence_tools;
  for (const auto& address : ctx.cited) {
    auto found = ctx.substrate.grain(address);
    // An unreadable grain only costs its tool name here, where consolidation would refuse.
    if (!found || !*found) continue;
    if (const auto tool = (*found)->tool_name()) evidence_tools.insert(lower_trim(*tool));
  }
  return evidence_tools;
}

struct PlanSteps {
  std::vector<std::string> ids;
  std::vector<std::string> lines;  // numbered, for the skill's instructions
  std::size_t bound = 0;           // steps whose tool the evidence called
};

// The plan's nodes; none when an id is not a name or repeats, or a step is
// empty.
std::optional<PlanSteps> plan_steps(const std::vector<proto::PlanNodeDraft>& nodes,
                                    const std::set<std::string>& evidence_tools) {
  PlanSteps out;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& node = nodes[i];
    const auto id = sanitize_skill_name(node.id);
    // Repeats are looked for after cleaning, so two ids that clean to the same name are refused
    // too. Edges name nodes by id and need each to be unique.
    if (!id || std::ranges::find(out.ids, *id) != out.ids.end()) return std::nullopt;
    const std::string step = sanitize_line(node.step, kStepChars);
    // Refuses where a skill would skip the step, since edges may refer to this node.
    if (step.empty()) return std::nullopt;
    const std::string tool = sanitize_line(node.tool, kToolChars);
    const std::string n = std::to_string(i + 1);
    // A bound step reads "1. fetch [http]: load the page". A tool the evidence did not call is
    // left out of the line, but the step stays.
    if (!tool.empty() && evidence_tools.contains(lower_trim(tool))) {
      ++out.bound;
      out.lines.push_back(n + ". " + *id + " [" + tool + "]: " + step);
    } else {
      out.lines.push_back(n + ". " + *id + ": " + step);
    }
    out.ids.push_back(*id);
  }
  return out;
}

struct PlanFlow {
  Json edges = Json::array();     // those between known nodes, for the workflow
  std::vector<std::string> flow;  // every edge with names, for the skill's text
  bool all_kept = true;           // no edge was dropped or cut
};

PlanFlow plan_flow(const std::vector<proto::PlanEdgeDraft>& drafted, const std::vector<std::string>& ids) {
  PlanFlow out;
  for (const auto& edge : drafted) {
    const auto src = sanitize_skill_name(edge.src);
    const auto dst = sanitize_skill_name(edge.dst);
    if (!src || !dst) {
      // With an end that has no usable name the edge disappears from the text as well, and the
      // cleared flag keeps the plan from being stored as a workflow.
      out.all_kept = false;
      continue;
    }
    const bool known = std::ranges::find(ids, *src) != ids.end() && std::ranges::find(ids, *dst) != ids.end();
    std::string line = *src + " → " + *dst;
    Json object = {{"src", *src}, {"dst", *dst}};
    if (edge.cond) {
      const std::string cond = sanitize_line(*edge.cond, kCondChars);
      // A condition that is blank after cleaning counts as no condition and does not clear the
      // flag.
      if (!cond.empty()) {
        line += " if " + cond;
        object["cond"] = cond;
      }
    }
    if (edge.max_cycles) {
      // For 0 or 101 the edge stays but loses its bound. The flag is cleared so that no workflow
      // is stored with a loop less limited than the one drafted.
      if (*edge.max_cycles >= 1 && *edge.max_cycles <= kMaxCycles) {
        line += " (at most " + std::to_string(*edge.max_cycles) + " times)";
        object["max_cycles"] = *edge.max_cycles;
      } else {
        out.all_kept = false;
      }
    }
    out.flow.push_back(std::move(line));
    // An edge to an unknown node is still listed in the skill's text, but not in the workflow.
    if (known) {
      out.edges.push_back(std::move(object));
    } else {
      out.all_kept = false;
    }
  }
  return out;
}

std::string plan_instructions(const std::vector<std::string>& lines, const std::vector<std::string>& flow) {
  std::string instructions = join(lines, "\n");
  // Without edges the numbered steps stand alone; otherwise a "Flow:" list follows them, with
  // lines such as "- a → b if failed".
  if (flow.empty()) return instructions;
  instructions += "\n\nFlow:\n";
  std::vector<std::string> items;
  for (const auto& f : flow) items.push_back("- " + f);
  instructions += join(items, "\n");
  return instructions;
}

// A plan is kept as a workflow beside its skill only when every edge came
// through and the workflow validates; else it is a skill alone.
Resolution plan(const Ctx& ctx, const proto::DraftProposal::Plan& d) {
  const auto head = skill_head(ctx, ctx.policy.plans.enabled, d.description, d.when_to_use);
  if (!head) return std::nullopt;
  const std::string& name = head->name;
  const std::string& description = head->description;
  const std::string& when = head->when;
  const std::size_t min_nodes = std::max<std::uint32_t>(ctx.policy.plans.min_nodes, 1);
  // More than 20 nodes refuse the plan instead of being cut, as a skill's steps are. Testing the
  // drafted count first also spares the evidence reads below.
  if (d.nodes.size() > kMaxSteps || d.nodes.size() < min_nodes) return std::nullopt;

  const auto steps = plan_steps(d.nodes, evidence_tool_names(ctx));
  // At least one step must name a tool that the cited evidence called.
  if (!steps || steps->bound == 0) return std::nullopt;
  const std::vector<std::string>& ids = steps->ids;
  const PlanFlow flow = plan_flow(d.edges, ids);
  const Json& edges = flow.edges;

  const auto ns = majority_namespace(ctx.cited, ctx.evidence_namespaces);
  Json body = {{"name", name}, {"nodes", ids}, {"edges", edges}};
  if (ns) body["namespace"] = *ns;
  // Tested from cheap to costly, so validate_plan runs only when the edges came through and number
  // at most four per node, such as 12 for 3 nodes.
  const bool keep_workflow =
      flow.all_kept && edges.size() <= 4 * ids.size() && ctx.substrate.validate_plan(body).has_value();

  const Json fields = skill_fields(name, description, when, plan_instructions(steps->lines, flow.flow), ns);
  const auto existing_skill = existing_named(ctx, "skill", name, ns);
  // Looked up only when a workflow will be written, so an existing one neither gets replaced nor
  // affects the wording otherwise.
  const auto existing_flow = keep_workflow ? existing_named(ctx, "workflow", name, ns) : std::nullopt;

  std::vector<std::string> cal;
  cal.push_back(existing_skill ? cal_supersede(*existing_skill, "skill", fields) : cal_add("skill", fields));
  if (keep_workflow)
    cal.push_back(existing_flow ? cal_supersede(*existing_flow, "workflow", body) : cal_add("workflow", body));
  // One replaced grain makes the whole proposal a revision: a new skill beside an existing
  // workflow of that name is "revise".
  const bool record = !existing_skill && (!existing_flow || !keep_workflow);
  const std::string_view verb = record ? "record" : "revise";
  const std::string_view kind_word = keep_workflow ? "plan" : "skill";

  // When the workflow is not kept the result goes out under the skill's template, with its count
  // under "steps" as in skill().
  auto r = base(keep_workflow ? "llm.plan" : "llm.skill", record ? ActionKind::Record : ActionKind::Revise, 0.65, true);
  r.args["name"] = name;
  r.args["nodes"] = ids.size();
  if (keep_workflow) {
    r.args["edges"] = edges.size();
  } else {
    r.args["steps"] = ids.size();
  }
  r.proposal = CalProposal{join(cal, "\n")};
  r.change_text = core::fill("Proposed {} to {}: \"{}\" — {} steps; when: {}",
                             {kind_word, verb, name, core::num_u(ids.size()), when});
  return r;
}

}  // namespace

std::optional<ResolvedProposal> resolve_proposal(const Substrate& substrate, const llm::protocol::LlmDraft& draft,
                                                 const TargetRef& target, const std::vector<std::string>& cited,
                                                 const std::map<std::string, std::string>& evidence_namespaces,
                                                 const Policy& policy) {
  const auto proposal = draft.parsed_proposal();
  if (!proposal) return std::nullopt;
  const Ctx ctx{substrate, target, cited, evidence_namespaces, policy};
  // The branch is picked at compile time from the body's type. A kind added to the variant needs
  // its own line here, because the lambda has no return after the last one.
  return std::visit(
      [&](const auto& body) -> Resolution {
        using B = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<B, proto::DraftProposal::Lesson>) return lesson(ctx, body);
        if constexpr (std::is_same_v<B, proto::DraftProposal::Fact>) return fact(ctx, body);
        if constexpr (std::is_same_v<B, proto::DraftProposal::QueryRevision>) return query_revision(ctx, body);
        if constexpr (std::is_same_v<B, proto::DraftProposal::PlanRevision>) return plan_revision(ctx, body);
        if constexpr (std::is_same_v<B, proto::DraftProposal::CodeRevision>) return code_revision(ctx, body);
        if constexpr (std::is_same_v<B, proto::DraftProposal::Skill>) return skill(ctx, body);
        if constexpr (std::is_same_v<B, proto::DraftProposal::Consolidation>) return resolve_consolidation(ctx, body);
        if constexpr (std::is_same_v<B, proto::DraftProposal::Plan>) return plan(ctx, body);
      },
      proposal->body);
}

}  // namespace kelno::loop
