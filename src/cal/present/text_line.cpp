/*
 * Builds the one-line text of a grain by trying sources in a fixed order: the
 * subject/relation/object triple, then the content, then a line chosen by grain type. kind_line is
 * therefore the last resort and sees only grains with no non-empty triple part and no string
 * content.
 */
#include "cal/present/text_line.hpp"

#include "cal/present/text_util.hpp"

namespace kelno::cal {
namespace {

using present_detail::array_len;
using present_detail::find_member;
using present_detail::find_string;
using present_detail::is_true;
using present_detail::str_or;

std::string kind_line(const GrainView& view) {
  const core::Json& f = view.fields;
  const std::string_view type = view.grain_type;
  // Reached only when no triple part has text, so a fact lacking all three fields gives "? ? ?".
  if (type == "fact")
    return str_or(f, "subject", "?") + " " + str_or(f, "relation", "?") + " " + str_or(f, "object", "?");
  // Anything but a boolean true in is_error, including a missing field, counts as [OK].
  if (type == "tool") return str_or(f, "tool_name", "unknown") + (is_true(f, "is_error") ? " [FAIL]" : " [OK]");
  if (type == "goal")
    return "[" + str_or(f, "priority", "medium") + "/" + str_or(f, "goal_state", "active") + "] " +
           str_or(f, "description", "?");
  if (type == "state") return state_label(f);
  if (type == "workflow")
    return str_or(f, "trigger", "workflow") + " (" + std::to_string(array_len(f, "nodes")) + " nodes, " +
           std::to_string(array_len(f, "edges")) + " edges)";
  if (type == "observation") return str_or(f, "observer_id", "?");
  if (type == "skill") {
    std::string name = str_or(f, "name", "?");
    if (const std::string* d = find_string(f, "domain")) return name + " [" + *d + "]";
    return name;
  }
  if (type == "recommendation") return "[" + str_or(f, "severity", "info") + "] " + recommendation_summary(f);
  if (type == "consent") {
    std::string head = str_or(f, "subject_did", "?") + (is_true(f, "is_withdrawal") ? " withdraws" : " grants");
    // An empty scope is skipped like a missing one, so the line does not end in a stray space.
    if (const std::string* s = find_string(f, "scope"); s && !s->empty()) return head + " " + *s;
    return head;
  }
  if (type == "consensus") return str_or(f, "agreed_content", "consensus");
  if (type == "reasoning") return str_or(f, "conclusion", "reasoning");
  // These two kinds have no fallback wording; without content the line is empty, or just the
  // ordinal prefix.
  if (type == "event" || type == "literal") return "";
  return "[" + std::string(type) + ": " + std::string(present_detail::prefix_on_boundary(view.hash, 8)) + "]";
}

}  // namespace

std::string render_grain_text_line(const GrainView& view, std::optional<std::uint64_t> ordinal) {
  const core::Json& f = view.fields;
  if (!f.is_object()) return "";
  std::string prefix = ordinal ? "[" + std::to_string(*ordinal) + "] " : std::string();
  // The empty fallback makes missing, non-string and empty parts look alike to the test below.
  std::string s = str_or(f, "subject", "");
  std::string r = str_or(f, "relation", "");
  std::string o = str_or(f, "object", "");
  if (!s.empty() || !r.empty() || !o.empty()) return prefix + s + " " + r + " " + o;
  // An empty content string still counts as content and keeps kind_line from running.
  if (const std::string* c = find_string(f, "content")) return prefix + *c;
  return prefix + kind_line(view);
}

}  // namespace kelno::cal
