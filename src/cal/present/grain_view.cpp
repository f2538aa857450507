/*
 * Turns the loosely typed JSON of a grain into small texts and numbers, so that a renderer can
 * print them without testing types itself. Field lookups go through find_member and find_string,
 * whose null result sends the code on to the next source or to a fixed text. Nothing is cached or
 * changed, so the helpers may run in any order while the JSON they read is alive.
 */
#include "cal/present/grain_view.hpp"

#include <algorithm>
#include <vector>

#include "cal/present/text_util.hpp"

namespace kelno::cal {

using present_detail::compact_json;
using present_detail::find_member;
using present_detail::find_string;
using present_detail::value_text;

GrainView GrainView::from_result(std::string_view grain_type, std::string_view hash,
                                 const core::Json& fields) {
  std::uint32_t secs = 0;
  if (const core::Json* c = find_member(fields, "created_at")) {
    std::optional<std::int64_t> ms;
    // The unsigned test comes first because is_number_integer also holds for unsigned values. One
    // above INT64_MAX leaves ms empty, so the time stays 0.
    if (c->is_number_unsigned()) {
      auto u = c->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) ms = static_cast<std::int64_t>(u);
    } else if (c->is_number_integer()) {
      ms = c->get<std::int64_t>();
    }
    // Whole seconds only: 1999 gives 1, while 999 gives 0 and then reads like a missing time.
    if (ms && *ms > 0) secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*ms / 1000));
  }
  return GrainView(grain_type, hash, fields, secs);
}

std::optional<std::string_view> GrainView::get_str(std::string_view key) const {
  // The view points into the string held by `fields`; it must not outlive or survive a change of
  // that JSON.
  if (const std::string* s = find_string(fields, key)) return std::string_view(*s);
  return std::nullopt;
}

std::string state_label(const core::Json& fields) {
  const core::Json* context = find_member(fields, "context");
  if (context == nullptr || !context->is_object()) return "state";
  // The order is the priority, and an empty text passes to the next key:
  // {"label":"","title":"Draft"} gives "Draft", {"a":1,"b":2} gives "2 keys".
  for (std::string_view key : {"label", "description", "title", "name"}) {
    const std::string* s = find_string(*context, key);
    if (s != nullptr && !s->empty()) return *s;
  }
  return std::to_string(context->size()) + " keys";
}

std::size_t json_display_len(const core::Json& value) {
  switch (value.type()) {
    case core::Json::value_t::null: return 4;
    case core::Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case core::Json::value_t::string: return value.get_ref<const std::string&>().size();
    case core::Json::value_t::array: {
      std::size_t n = 0;
      // An approximation: each element adds 2, the last one too, and strings count raw bytes
      // without quotes or escapes. [1,2] counts 6 although its compact text has 5 characters.
      for (const auto& e : value) n += json_display_len(e) + 2;
      return n;
    }
    case core::Json::value_t::object: {
      std::size_t n = 0;
      for (const auto& [k, v] : value.items()) n += k.size() + json_display_len(v) + 4;
      return n;
    }
    default: return compact_json(value).size();
  }
}

std::size_t estimate_tokens(const GrainView& view) {
  std::size_t chars = view.fields.is_object() ? json_display_len(view.fields)
                                              : compact_json(view.fields).size();
  return std::max<std::size_t>(chars / 4, 1);
}

std::string workflow_topology(const core::Json& fields) {
  constexpr std::size_t kShownEdges = 12;
  if (const core::Json* edges = find_member(fields, "edges"); edges && edges->is_array()) {
    std::vector<std::string> parts;
    std::size_t seen = 0;
    for (const core::Json& e : *edges) {
      // Counts edges looked at, not edges printed, so one without src or dst still uses up one of
      // the twelve places.
      if (seen++ == kShownEdges) break;
      const std::string* src = find_string(e, "src");
      const std::string* dst = find_string(e, "dst");
      if (src == nullptr || dst == nullptr) continue;
      std::string part = *src + " -> " + *dst;
      if (const std::string* cond = find_string(e, "cond")) part += " [when " + *cond + "]";
      if (const core::Json* mc = find_member(e, "max_cycles")) {
        if (mc->is_number_unsigned()) {
          part += " [max " + std::to_string(mc->get<std::uint64_t>()) + "x]";
        } else if (mc->is_number_integer() && mc->get<std::int64_t>() >= 0) {
          part += " [max " + std::to_string(mc->get<std::int64_t>()) + "x]";
        }
      }
      parts.push_back(std::move(part));
    }
    if (edges->size() > kShownEdges)
      parts.push_back("\xE2\x80\xA6 +" + std::to_string(edges->size() - kShownEdges) + " more");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += "; ";
      out += parts[i];
    }
    return out;
  }
  // Reached only when `edges` is missing or not an array; an empty edge array has already returned
  // the empty text.
  if (const core::Json* nodes = find_member(fields, "nodes"); nodes && nodes->is_array()) {
    std::string out;
    bool first = true;
    for (const core::Json& n : *nodes) {
      if (!n.is_string()) continue;
      if (!first) out += ", ";
      out += n.get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  return "";
}

std::string recommendation_summary(const core::Json& fields) {
  const core::Json* summary = find_member(fields, "summary");
  const core::Json* args = summary ? find_member(*summary, "args") : nullptr;
  if (args != nullptr && args->is_object() && !args->empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, v] : args->items()) parts.push_back(k + "=" + value_text(v));
    // Sorts the finished texts, not the keys: "a-b=2" comes before "a=1" because '-' is below '='.
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ", ";
      out += parts[i];
    }
    return out;
  }
  if (const std::string* t = find_string(fields, "target_ref")) return *t;
  return "recommendation";
}

}  // namespace kelno::cal
