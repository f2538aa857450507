/*
 * Builds one Markdown list item from a grain view in two steps: a headline chosen by grain type,
 * then a bracketed note. Types with a wording of their own are handled in headline(); the others
 * fall through to general_headline(), which picks a form from the fields that happen to be filled.
 * The disclosure level only matters there, for named grains. The object check in
 * render_grain_markdown_at comes first, since the code behind it walks the fields as an object.
 */
#include "cal/present/markdown.hpp"

#include <limits>
#include <vector>

#include "cal/present/text_util.hpp"
#include "core/json/float_format.hpp"

namespace kelno::cal {
namespace {

using present_detail::find_member;
using present_detail::find_string;
using present_detail::fixed2;
using present_detail::integer_reading;
using present_detail::is_true;
using present_detail::text;
using present_detail::value_text;

std::optional<double> float_reading(const core::Json& f, std::string_view key) {
  const core::Json* v = find_member(f, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string general_headline(const core::Json& f, std::optional<DisclosureLevel> level) {
  const std::string s = text(f, "subject"), r = text(f, "relation"), o = text(f, "object");
  const std::string c = text(f, "content"), tn = text(f, "tool_name"), n = text(f, "name");
  std::string t;
  // The first non-empty text wins and becomes the body of the forms below; if all four are empty,
  // t ends up empty as well.
  for (std::string_view key : {"content", "body", "tool_content", "description"}) {
    t = text(f, key);
    if (!t.empty()) break;
  }
  // From here on the order of the tests decides the form, the most specific first. A grain with
  // subject, relation and object never shows its content, and one with a tool name never reaches
  // the name form.
  if (!s.empty() && !r.empty() && !o.empty()) return "**" + s + "** " + r + " " + o;
  if (!r.empty() && !c.empty()) return "**" + r + "**: " + c;
  if (!tn.empty()) {
    std::string out = "**" + tn + "** " + (is_true(f, "is_error") ? "failed" : "returned");
    if (!t.empty()) out += ": " + t;
    return out;
  }
  if (!n.empty()) {
    std::string out = "**" + n + "**";
    if (!t.empty()) out += " \xE2\x80\x94 " + t;
    if (auto p = float_reading(f, "proficiency"))
      out += " (proficiency " + fixed2(*p) + ", practised " + std::to_string(integer_reading(f, "practice_count")) +
             "\xC3\x97)";
    if (level == DisclosureLevel::Full) {
      if (std::string w = text(f, "when_to_use"); !w.empty()) out += "\n\n*Use when*: " + w;
      if (std::string i = text(f, "instructions"); !i.empty()) out += "\n\n" + i;
    }
    return out;
  }
  if (!s.empty() && t.empty()) return "**" + s + "**";
  if (!s.empty()) {
    std::string out = "**" + s + "**: " + t;
    // Progress is a fraction and is shown only beside a goal state: 0.5 is scaled to 50 before it
    // is formatted. Without goal_state it is left out.
    if (const std::string* g = find_string(f, "goal_state")) {
      std::string progress;
      if (auto p = float_reading(f, "progress")) progress = ", " + core::format_float_plain(*p * 100.0) + "% done";
      out += " (" + *g + progress + ")";
    }
    return out;
  }
  // A relation can only stand here with a text from body, tool_content or description, because
  // relation plus content has returned above.
  if (!t.empty()) return r.empty() ? t : "**" + r + "**: " + t;
  static constexpr std::string_view kSkipped[] = {"type",         "namespace",    "created_at",    "confidence",
                                                  "observer_id",  "derived_from", "superseded_by", "observer_type"};
  std::string out;
  // Last resort when no known text field is filled: list the remaining fields as "key: value",
  // leaving out the bookkeeping ones. The result is empty if nothing else is present.
  for (const auto& [k, v] : f.items()) {
    bool skip = false;
    for (std::string_view s2 : kSkipped) skip = skip || k == s2;
    if (skip) continue;
    if (!out.empty()) out += ", ";
    out += k + ": " + value_text(v);
  }
  return out;
}

std::string headline(const GrainView& view, std::optional<DisclosureLevel> level) {
  const core::Json& f = view.fields;
  const std::string_view type = view.grain_type;
  if (type == "state") return "**State**: " + state_label(f);
  if (type == "literal") return text(f, "content");
  if (type == "consent") {
    const std::string* sd = find_string(f, "subject_did");
    std::string out = "**" + (sd ? *sd : std::string("?")) + "** " + (is_true(f, "is_withdrawal") ? "withdraws" : "grants");
    if (std::string scope = text(f, "scope"); !scope.empty()) out += " for " + scope;
    return out;
  }
  if (type == "workflow") {
    const std::string* name = find_string(f, "name");
    const std::string* trigger = find_string(f, "trigger");
    // The name falls back to the trigger, so a workflow with only the trigger "deploy" reads
    // "**deploy** (on: deploy)".
    std::string n = name ? *name : trigger ? *trigger : std::string("workflow");
    std::string out = "**" + n + "** (on: " + (trigger ? *trigger : std::string("workflow")) + ")";
    if (std::string topo = workflow_topology(f); !topo.empty()) out += ": " + topo;
    return out;
  }
  if (type == "reasoning") {
    const std::string* method = find_string(f, "inference_method");
    std::string method_part = method ? " (" + *method + ")" : std::string();
    if (std::string c = text(f, "conclusion"); !c.empty()) return c + method_part;
    const core::Json* premises = find_member(f, "premises");
    std::size_t count = premises && premises->is_array() ? premises->size() : 0;
    return "Reasoning" + method_part + " (" + std::to_string(count) + " premises)";
  }
  if (type == "consensus") {
    std::int64_t agreed = integer_reading(f, "agreement_count");
    std::int64_t dissent = integer_reading(f, "dissent_count");
    std::string count_part;
    // One positive count is enough to print both, as in "(3 agreed, 0 dissent)"; with neither, the
    // bracket is dropped.
    if (agreed >= 1 || dissent >= 1)
      count_part = " (" + std::to_string(agreed) + " agreed, " + std::to_string(dissent) + " dissent)";
    std::string content = text(f, "agreed_content");
    return (content.empty() ? std::string("Consensus") : content) + count_part;
  }
  if (type == "recommendation") {
    const std::string* sev = find_string(f, "severity");
    return "[" + (sev ? *sev : std::string("info")) + "] " + recommendation_summary(f) + " \xE2\x86\x92 `" +
           text(f, "target_ref") + "`";
  }
  return general_headline(f, level);
}

}  // namespace

std::string render_grain_markdown_at(const GrainView& view, std::optional<DisclosureLevel> disclosure) {
  if (!view.fields.is_object()) return "";
  std::vector<std::string> notes;
  // A confidence of 1.0 or more adds no note, just like a missing one.
  if (auto c = float_reading(view.fields, "confidence"); c && *c < 1.0) notes.push_back(fixed2(*c));
  if (view.created_at_sec != 0) notes.push_back(present_detail::ymd_text(view.created_at_sec));
  // Only the presence of the field is tested; its value is not shown.
  if (find_member(view.fields, "superseded_by") != nullptr) notes.emplace_back("superseded");
  std::string out = "- " + headline(view, disclosure);
  if (!notes.empty()) {
    out += " *(";
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) out += ", ";
      out += notes[i];
    }
    out += ")*";
  }
  return out;
}

}  // namespace kelno::cal
