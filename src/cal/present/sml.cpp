#include "cal/present/sml.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "cal/present/text_util.hpp"

namespace kelno::cal {
namespace {

using present_detail::compact_json;
using present_detail::find_member;
using present_detail::find_string;
using present_detail::is_true;
using present_detail::str_or;
using present_detail::value_text;

constexpr std::size_t kUnclipped = std::numeric_limits<std::size_t>::max();

// Limits per level: summary, headlines, full, no level.
struct ClipLimits {
  std::size_t summary, headlines, full, none;
  std::size_t at(std::optional<DisclosureLevel> level) const {
    if (!level) return none;
    switch (*level) {
      case DisclosureLevel::Summary: return summary;
      case DisclosureLevel::Headlines: return headlines;
      case DisclosureLevel::Full: break;
    }
    return full;
  }
};
constexpr ClipLimits kEventLimits{40, 80, kUnclipped, 500};
constexpr ClipLimits kToolLimits{40, 80, kUnclipped, 300};
constexpr ClipLimits kSharedLimits{40, 80, kUnclipped, kUnclipped};

std::string clipped(std::string_view text, const ClipLimits& limits, std::optional<DisclosureLevel> level) {
  return sml_escape(clip_to_limit(text, limits.at(level)));
}

// A signed 64-bit reading: integers outside the signed range and floats
// count as absent.
std::optional<std::int64_t> read_i64(const core::Json& fields, std::string_view key) {
  const core::Json* v = find_member(fields, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::string common_attrs(const GrainView& view) {
  std::vector<std::string> attrs;
  if (const core::Json* c = find_member(view.fields, "confidence"); c && c->is_number())
    attrs.push_back("confidence=\"" + present_detail::fixed2(c->get<double>()) + "\"");
  if (view.created_at_sec != 0)
    attrs.push_back("date=\"" + present_detail::ymd_text(view.created_at_sec) + "\"");
  std::string out;
  for (const std::string& a : attrs) out += " " + a;
  return out;
}

std::string content_blocks(const core::Json& blocks) {
  std::string out;
  for (const core::Json& b : blocks) {
    const std::string* type = find_string(b, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      out += "<text>" + sml_escape(str_or(b, "text", "")) + "</text>";
    } else if (*type == "tool_use") {
      const core::Json* input = find_member(b, "input");
      out += "<tool_use name=\"" + sml_escape(str_or(b, "name", "")) + "\" id=\"" +
             sml_escape(str_or(b, "id", "")) + "\"><args format=\"json\">" +
             sml_escape(input ? compact_json(*input) : "{}") + "</args></tool_use>";
    } else if (*type == "tool_result") {
      const core::Json* err = find_member(b, "is_error");
      bool is_error = err != nullptr && err->is_boolean() && err->get<bool>();
      out += "<tool_result tool_use_id=\"" + sml_escape(str_or(b, "tool_use_id", "")) + "\" is_error=\"" +
             (is_error ? "true" : "false") + "\">" + sml_escape(str_or(b, "content", "")) + "</tool_result>";
    }
  }
  return out;
}

std::string render_event(const GrainView& view, const std::string& a, std::optional<DisclosureLevel> level) {
  const core::Json& f = view.fields;
  std::string role;
  for (std::string_view key : {"relation", "role", "speaker"}) {
    if (const std::string* s = find_string(f, key)) {
      if (!s->empty()) role = " role=\"" + sml_escape(*s) + "\"";
      break;
    }
  }
  std::string body;
  if (const core::Json* blocks = find_member(f, "content_blocks"); blocks && blocks->is_array())
    body = content_blocks(*blocks);
  if (body.empty()) body = clipped(str_or(f, "content", ""), kEventLimits, level);
  return "<event" + role + a + ">" + body + "</event>";
}

std::string render_workflow(const GrainView& view, const std::string& a) {
  const core::Json& f = view.fields;
  auto count = [&](std::string_view key) -> std::size_t {
    const core::Json* v = find_member(f, key);
    return v && v->is_array() ? v->size() : 0;
  };
  std::string bindings;
  if (const core::Json* b = find_member(f, "bindings"); b && b->is_object() && !b->empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : b->items()) {
      if (v.is_string()) parts.push_back(k + "=" + v.get<std::string>());
    }
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += parts[i];
    }
    bindings = " bindings=\"" + sml_escape(joined) + "\"";
  }
  return "<workflow trigger=\"" + sml_escape(str_or(f, "trigger", "workflow")) + "\" nodes=\"" +
         std::to_string(count("nodes")) + "\" edges=\"" + std::to_string(count("edges")) + "\"" + bindings + a +
         ">" + sml_escape(workflow_topology(f)) + "</workflow>";
}

std::string render_tool(const GrainView& view, const std::string& a, std::optional<DisclosureLevel> level) {
  const core::Json& f = view.fields;
  const bool failed = is_true(f, "is_error");
  std::string body = find_string(f, "tool_content") ? *find_string(f, "tool_content") : str_or(f, "content", "");
  if (failed) {
    if (const std::string* e = find_string(f, "error")) body = *e;
  }
  std::string duration;
  if (auto d = read_i64(f, "duration_ms"); d && *d >= 0) duration = " (" + std::to_string(*d) + "ms)";
  return "<tool tool=\"" + sml_escape(str_or(f, "tool_name", "unknown")) + "\" status=\"" +
         (failed ? "fail" : "ok") + "\"" + a + ">" + clipped(body, kToolLimits, level) + duration + "</tool>";
}

std::string render_generic(const GrainView& view, const std::string& a) {
  std::string out = "<grain type=\"" + sml_escape(view.grain_type) + "\"" + a + ">";
  if (view.fields.is_object()) {
    for (const auto& [k, v] : view.fields.items()) out += "<" + k + ">" + sml_escape(value_text(v)) + "</" + k + ">";
  }
  return out + "</grain>";
}

}  // namespace

std::string sml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string_view clip_to_limit(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  return present_detail::prefix_on_boundary(text, limit < 3 ? 0 : limit - 3);
}

std::string render_grain_sml_at(const GrainView& view, std::optional<DisclosureLevel> level) {
  const core::Json& f = view.fields;
  const std::string_view type = view.grain_type;
  if (type == "literal") return str_or(f, "content", "");
  const std::string a = common_attrs(view);
  if (type == "fact") {
    return "<fact" + a + ">" + sml_escape(str_or(f, "subject", "?")) + " " + sml_escape(str_or(f, "relation", "?")) +
           " " + sml_escape(str_or(f, "object", "?")) + "</fact>";
  }
  if (type == "event") return render_event(view, a, level);
  if (type == "state") return "<state" + a + ">" + sml_escape(state_label(f)) + "</state>";
  if (type == "workflow") return render_workflow(view, a);
  if (type == "tool") return render_tool(view, a, level);
  if (type == "observation") {
    std::string s = str_or(f, "subject", "");
    std::string o = str_or(f, "object", "");
    std::string body = !s.empty() && !o.empty() ? s + ": " + o : (!s.empty() ? s : o);
    return "<observation observer=\"" + sml_escape(str_or(f, "observer_id", "?")) + "\"" + a + ">" +
           clipped(body, kSharedLimits, level) + "</observation>";
  }
  if (type == "goal") {
    std::string out = "<goal state=\"" + sml_escape(str_or(f, "goal_state", "active")) + "\" priority=\"" +
                      sml_escape(str_or(f, "priority", "medium")) + "\"" + a + ">" +
                      clipped(str_or(f, "description", "?"), kSharedLimits, level);
    if (const std::string* c = find_string(f, "criteria")) out += "<criteria>" + sml_escape(*c) + "</criteria>";
    return out + "</goal>";
  }
  if (type == "reasoning") {
    std::string out = "<reasoning" + a + ">";
    if (const std::string* c = find_string(f, "conclusion"); c && !c->empty())
      out += "<conclusion>" + clipped(*c, kSharedLimits, level) + "</conclusion>";
    if (const core::Json* p = find_member(f, "premises"); p && p->is_array() && !p->empty())
      out += "<premises count=\"" + std::to_string(p->size()) + "\"/>";
    return out + "</reasoning>";
  }
  if (type == "consensus") {
    return "<consensus agreed=\"" + std::to_string(read_i64(f, "agreement_count").value_or(0)) + "\" dissent=\"" +
           std::to_string(read_i64(f, "dissent_count").value_or(0)) + "\"" + a + ">" +
           clipped(str_or(f, "agreed_content", ""), kSharedLimits, level) + "</consensus>";
  }
  if (type == "consent") {
    std::string out = "<consent action=\"" + std::string(is_true(f, "is_withdrawal") ? "withdraws" : "grants") +
                      "\" subject=\"" + sml_escape(str_or(f, "subject_did", "?")) + "\"" + a + ">";
    if (const std::string* s = find_string(f, "scope"); s && !s->empty()) out += "<scope>" + sml_escape(*s) + "</scope>";
    if (const std::string* g = find_string(f, "grantee_did")) out += "<grantee>" + sml_escape(*g) + "</grantee>";
    return out + "</consent>";
  }
  if (type == "skill") {
    std::string out = "<skill name=\"" + sml_escape(str_or(f, "name", "?")) + "\"";
    if (const std::string* d = find_string(f, "domain")) out += " domain=\"" + sml_escape(*d) + "\"";
    out += a + ">";
    if (const std::string* d = find_string(f, "description"); d && !d->empty()) out += sml_escape(*d);
    if (level == DisclosureLevel::Full) {
      if (const std::string* w = find_string(f, "when_to_use"); w && !w->empty())
        out += "<when_to_use>" + sml_escape(*w) + "</when_to_use>";
      if (const std::string* i = find_string(f, "instructions"); i && !i->empty())
        out += "<instructions>" + sml_escape(*i) + "</instructions>";
    }
    return out + "</skill>";
  }
  if (type == "recommendation") {
    return "<recommendation target=\"" + sml_escape(str_or(f, "target_ref", "")) + "\" severity=\"" +
           sml_escape(str_or(f, "severity", "info")) + "\"" + a + ">" + sml_escape(recommendation_summary(f)) +
           "</recommendation>";
  }
  return render_generic(view, a);
}

}  // namespace kelno::cal
