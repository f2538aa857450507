#include "cal/present/template_render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cal/present/template_filters.hpp"
#include "cal/present/text_util.hpp"
#include "core/json/float_format.hpp"

namespace kelno::cal {
namespace {

using present_detail::compact_json;
using present_detail::find_member;
using present_detail::find_string;

const core::Json& fields_of(const TemplateGrain& g) {
  static const core::Json kNone;
  return g.fields != nullptr ? *g.fields : kNone;
}

// Counters held unsigned are shown as signed integers; a value past the
// signed range saturates rather than wrapping negative.
std::int64_t saturate_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

std::int64_t saturating_mul_1000(std::int64_t v) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(v, std::int64_t{1000}, &out))
    return v < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

std::string_view disclosure_name(DisclosureLevel level) {
  switch (level) {
    case DisclosureLevel::Summary: return "summary";
    case DisclosureLevel::Headlines: return "headlines";
    case DisclosureLevel::Full: break;
  }
  return "full";
}

std::string relation_words(std::string_view relation) {
  if (auto colon = relation.rfind(':'); colon != std::string_view::npos) relation.remove_prefix(colon + 1);
  std::string out(relation);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

// The string field, or nullptr when absent or not a string.
const std::string* str_field(const TemplateGrain& g, std::string_view key) {
  return find_string(fields_of(g), key);
}

ResolvedValue text_or_missing(std::string s) {
  if (s.empty()) return ResolvedValue::missing();
  return ResolvedValue::text(std::move(s));
}

std::expected<void, CalError> check_limit(std::size_t length, std::size_t limit) {
  if (length > limit)
    return std::unexpected(CalError(CalErrorKind::RenderedOutputTooLarge,
                                    {std::to_string(length), std::to_string(limit)}));
  return {};
}

// The text a value would add to the output, as far as its size goes.
std::size_t held_bytes(const ResolvedValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return text->size();
  if (const auto* list = std::get_if<std::vector<std::string>>(&value.value)) {
    std::size_t total = 0;
    for (const std::string& item : *list) total += item.size() + 1;
    return total;
  }
  return 32;
}

// How large a value may grow inside one filter chain. A filter may double
// what it is given (an escape of every byte), but a chain of them must not
// grow a short text exponentially before the output limit is ever checked:
// past twice the larger of the limit and the value the chain started from,
// the chain fails as the output would.
std::size_t chain_cap(std::size_t limit, std::size_t start) {
  constexpr std::size_t kSlack = 64;
  const std::size_t base = std::max(limit, start);
  if (base > (std::numeric_limits<std::size_t>::max() - kSlack) / 2) return std::numeric_limits<std::size_t>::max();
  return 2 * base + kSlack;
}

}  // namespace

bool ResolvedValue::truthy() const {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return !v.empty();
        else if constexpr (std::is_same_v<T, double>) return v != 0.0;
        else if constexpr (std::is_same_v<T, std::int64_t>) return v != 0;
        else if constexpr (std::is_same_v<T, bool>) return v;
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) return !v.empty();
        else return false;
      },
      value);
}

std::string ResolvedValue::to_display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, double>) {
          // 2^63 is the first double past the signed range.
          if (std::isfinite(v) && std::trunc(v) == v && v >= -9223372036854775808.0 &&
              v < 9223372036854775808.0)
            return std::to_string(static_cast<std::int64_t>(v));
          return core::format_float_plain(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::string out;
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            out += v[i];
          }
          return out;
        } else {
          return "";
        }
      },
      value);
}

ResolvedValue resolve_from_fields(const core::Json* fields, std::string_view key) {
  if (fields == nullptr || !fields->is_object()) return ResolvedValue::missing();
  auto it = fields->find(key);
  if (it == fields->end()) return ResolvedValue::missing();
  const core::Json& v = *it;
  switch (v.type()) {
    case core::Json::value_t::string: return ResolvedValue::text(v.get<std::string>());
    case core::Json::value_t::boolean: return ResolvedValue::boolean(v.get<bool>());
    case core::Json::value_t::number_integer: return ResolvedValue::integer(v.get<std::int64_t>());
    case core::Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return ResolvedValue::integer(static_cast<std::int64_t>(u));
      return ResolvedValue::number(static_cast<double>(u));
    }
    case core::Json::value_t::number_float: return ResolvedValue::number(v.get<double>());
    case core::Json::value_t::array: {
      std::vector<std::string> items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(e.is_string() ? e.get<std::string>() : compact_json(e));
      return ResolvedValue::list(std::move(items));
    }
    case core::Json::value_t::object: return ResolvedValue::text(compact_json(v));
    default: return ResolvedValue::missing();
  }
}

ResolvedValue project_content(const TemplateGrain& g) {
  std::string_view type = g.grain_type;
  auto field = [&](std::string_view key) -> const std::string* { return str_field(g, key); };
  auto first_of = [&](std::initializer_list<std::string_view> keys) -> ResolvedValue {
    for (std::string_view k : keys) {
      if (const std::string* s = field(k)) return text_or_missing(*s);
    }
    return ResolvedValue::missing();
  };
  if (type == "fact") {
    const std::string* rel = field("relation");
    const std::string* obj = field("object");
    std::string words = rel ? relation_words(*rel) : std::string();
    std::string object = obj ? *obj : std::string();
    if (words.empty()) return text_or_missing(object);
    if (object.empty()) return text_or_missing(words);
    return ResolvedValue::text(words + " " + object);
  }
  if (type == "event") return first_of({"content"});
  if (type == "state") return first_of({"plan", "state_value"});
  if (type == "skill") return first_of({"description"});
  if (type == "consent") return first_of({"purpose"});
  if (type == "reasoning") return first_of({"conclusion"});
  if (type == "tool") return first_of({"tool_content", "content", "object"});
  if (type == "goal" || type == "observation" || type == "consensus") return first_of({"object"});
  if (type == "workflow") {
    const core::Json* nodes = find_member(fields_of(g), "nodes");
    if (nodes == nullptr || !nodes->is_array()) return ResolvedValue::missing();
    std::string out;
    bool first = true;
    for (const auto& n : *nodes) {
      if (!n.is_string()) continue;
      if (!first) out += " -> ";
      out += n.get_ref<const std::string&>();
      first = false;
    }
    return text_or_missing(std::move(out));
  }
  if (type == "recommendation") {
    const core::Json* summary = find_member(fields_of(g), "summary");
    const core::Json* args = summary ? find_member(*summary, "args") : nullptr;
    if (args != nullptr && args->is_object()) {
      std::vector<std::string> parts;
      for (const auto& [k, v] : args->items())
        parts.push_back(k + "=" + (v.is_string() ? v.get<std::string>() : compact_json(v)));
      std::sort(parts.begin(), parts.end());
      std::string out;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += parts[i];
      }
      return text_or_missing(std::move(out));
    }
    return first_of({"target_ref"});
  }
  return first_of({"content", "object"});
}

ResolvedValue resolve_grain_var(std::string_view name, const TemplateGrain& g,
                                const TemplateContext& context) {
  if (name == "type") return ResolvedValue::text(std::string(g.grain_type));
  if (name == "hash") return ResolvedValue::text(std::string(g.hash));
  if (name == "score") return ResolvedValue::number(g.score);
  if (name == "is_full") return ResolvedValue::boolean(context.disclosure == DisclosureLevel::Full);
  if (name == "is_summary") return ResolvedValue::boolean(context.disclosure == DisclosureLevel::Summary);
  if (name == "relative_time") {
    const core::Json* c = find_member(fields_of(g), "created_at");
    if (c == nullptr) return ResolvedValue::missing();
    std::int64_t t = 0;
    if (c->is_number_integer() && !c->is_number_unsigned()) {
      t = c->get<std::int64_t>();
    } else if (c->is_number_unsigned() &&
               c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      t = static_cast<std::int64_t>(c->get<std::uint64_t>());
    } else {
      return ResolvedValue::missing();
    }
    return ResolvedValue::text(templates::humanize_time(t, context.now_secs));
  }
  if (name == "humanized_relation") {
    const std::string* rel = str_field(g, "relation");
    if (rel == nullptr) return ResolvedValue::missing();
    return ResolvedValue::text(relation_words(*rel));
  }
  if (name == "content") return project_content(g);
  if (is_known_field_name(name)) return resolve_from_fields(g.fields, name);
  return ResolvedValue::missing();
}

ResolvedValue resolve_group_var(std::string_view name, const TemplateGrain& g) {
  if (name == "count" || name == "key") return resolve_from_fields(g.fields, name);
  auto n = group_key_index(name);
  if (!n) return ResolvedValue::missing();
  const core::Json* keys = find_member(fields_of(g), "keys");
  if (keys == nullptr || !keys->is_array()) {
    if (*n == 0) return resolve_from_fields(g.fields, "key");
    return ResolvedValue::missing();
  }
  if (*n >= keys->size()) return ResolvedValue::missing();
  const core::Json& e = (*keys)[*n];
  if (e.is_null()) return ResolvedValue::missing();
  if (e.is_string()) return ResolvedValue::text(e.get<std::string>());
  return ResolvedValue::text(compact_json(e));
}

ResolvedValue resolve_variable(std::string_view name, const TemplateGrain* current, std::size_t index,
                               const TemplateContext& context, const SectionScope& scope) {
  const bool in_loop = current != nullptr;
  if (name.starts_with('$')) {
    auto it = context.params.find(name.substr(1));
    if (it == context.params.end()) return ResolvedValue::missing();
    return ResolvedValue::text(it->second);
  }
  if (name == "timestamp") return ResolvedValue::integer(context.now_secs);
  if (name == "disclosure.level") return ResolvedValue::text(std::string(disclosure_name(context.disclosure)));
  if (name.starts_with("assembly.")) {
    const AssemblyContext* a = scope.assembly;
    if (a == nullptr) return ResolvedValue::missing();
    std::string_view rest = name.substr(9);
    if (rest == "name") return ResolvedValue::text(a->name);
    if (rest == "intent") return ResolvedValue::text(a->intent);
    if (rest == "grain_count") return ResolvedValue::integer(saturate_i64(a->grain_count));
    if (rest == "source_count") return ResolvedValue::integer(saturate_i64(a->source_count));
    return ResolvedValue::missing();
  }
  if (name.starts_with("budget.")) {
    const AssemblyContext* a = scope.assembly;
    if (a == nullptr) return ResolvedValue::missing();
    std::string_view rest = name.substr(7);
    if (rest == "used") return ResolvedValue::integer(saturate_i64(a->budget_used));
    if (rest == "total") return ResolvedValue::integer(saturate_i64(a->budget_total));
    if (rest == "unit") return ResolvedValue::text(a->unit);
    if (rest == "remaining")
      return ResolvedValue::integer(
          a->budget_used >= a->budget_total ? 0 : saturate_i64(a->budget_total - a->budget_used));
    if (rest == "utilization")
      return ResolvedValue::number(a->budget_total == 0 ? 0.0
                                                        : static_cast<double>(a->budget_used) /
                                                              static_cast<double>(a->budget_total));
    return ResolvedValue::missing();
  }
  if (name.starts_with("source.")) {
    const SourceSection* s = scope.source;
    if (s == nullptr) return ResolvedValue::missing();
    std::string_view rest = name.substr(7);
    if (rest == "label") return ResolvedValue::text(std::string(s->label));
    if (rest == "index") return ResolvedValue::integer(saturate_i64(scope.source_index));
    if (rest == "priority") return ResolvedValue::integer(saturate_i64(s->priority));
    if (rest == "grain_count") return ResolvedValue::integer(saturate_i64(s->grains.size()));
    if (rest == "tokens_used") return ResolvedValue::integer(saturate_i64(s->tokens_used));
    if (rest == "truncated") return ResolvedValue::boolean(s->truncated);
    return ResolvedValue::missing();
  }
  if (name.starts_with("grain.")) {
    if (current == nullptr) return ResolvedValue::missing();
    return resolve_grain_var(name.substr(6), *current, context);
  }
  if (name.starts_with("group.")) {
    if (current == nullptr || current->grain_type != "group") return ResolvedValue::missing();
    return resolve_group_var(name.substr(6), *current);
  }
  if (name == "_index") return ResolvedValue::integer(in_loop ? saturate_i64(index) : 0);
  if (name == "_count") return ResolvedValue::integer(saturate_i64(context.count));
  if (name == "_first") return ResolvedValue::boolean(in_loop && index == 0);
  if (name == "_last") return ResolvedValue::boolean(in_loop && index + 1 == context.count);
  if (name == "_now") return ResolvedValue::integer(saturating_mul_1000(context.now_secs));
  if (current == nullptr) return ResolvedValue::missing();
  if (name == "hash") return ResolvedValue::text(std::string(current->hash));
  if (name == "score") return ResolvedValue::number(current->score);
  if (name == "grain_type") return ResolvedValue::text(std::string(current->grain_type));
  if (is_known_field_name(name)) return resolve_from_fields(current->fields, name);
  return ResolvedValue::missing();
}

std::expected<void, CalError> render_nodes(const NodeList& nodes, std::span<const TemplateGrain> grains,
                                           const TemplateGrain* current, std::size_t index,
                                           const TemplateContext& context, const SectionScope& scope,
                                           std::string& output, std::size_t limit) {
  for (const TemplateNode& node : nodes) {
    std::expected<void, CalError> r;
    if (const auto* t = std::get_if<TextNode>(&node.kind)) {
      output += t->text;
    } else if (const auto* v = std::get_if<VariableNode>(&node.kind)) {
      ResolvedValue value = resolve_variable(v->name, current, index, context, scope);
      const std::size_t cap = chain_cap(limit, held_bytes(value));
      for (const Filter& f : v->filters) {
        auto next = apply_filter(value, f, context);
        if (!next) return std::unexpected(std::move(next).error());
        value = std::move(*next);
        if (const std::size_t held = held_bytes(value); held > cap) return check_limit(held, limit);
      }
      output += value.to_display();
    } else if (const auto* e = std::get_if<EachBlock>(&node.kind)) {
      const std::size_t n = std::min(grains.size(), kMaxEachIterations);
      for (std::size_t i = 0; i < n; ++i) {
        r = render_nodes(e->body, grains, &grains[i], i, context, scope, output, limit);
        if (!r) return r;
        r = check_limit(output.size(), limit);
        if (!r) return r;
      }
    } else if (const auto* b = std::get_if<IfBlock>(&node.kind)) {
      bool truthy = resolve_variable(b->field, current, index, context, scope).truthy();
      r = render_nodes(truthy ? b->then_nodes : b->else_nodes, grains, current, index, context, scope,
                       output, limit);
    } else if (const auto* inv = std::get_if<InvertedBlock>(&node.kind)) {
      if (!resolve_variable(inv->field, current, index, context, scope).truthy())
        r = render_nodes(inv->body, grains, current, index, context, scope, output, limit);
    } else if (const auto* g = std::get_if<GrainTypeBlock>(&node.kind)) {
      if (current != nullptr && current->grain_type == g->type_name)
        r = render_nodes(g->body, grains, current, index, context, scope, output, limit);
    }
    if (!r) return r;
  }
  return {};
}

std::expected<std::string, CalError> render_sectioned(const TemplateSections& sections,
                                                      std::span<const SourceSection> sources,
                                                      const TemplateContext& context,
                                                      const AssemblyContext* assembly,
                                                      std::size_t limit) {
  const std::optional<NodeList>* element =
      context.disclosure == DisclosureLevel::Full ? &sections.element : &sections.element_summary;
  if (!element->has_value())
    element = context.disclosure == DisclosureLevel::Full ? &sections.element_summary : &sections.element;

  auto has_each = [](const std::optional<NodeList>& s) { return s && nodes_contain_each(*s); };
  std::vector<TemplateGrain> all;
  if (has_each(sections.header) || has_each(sections.element) || has_each(sections.element_summary) ||
      has_each(sections.element_omit) || has_each(sections.source_break) || has_each(sections.footer)) {
    for (const SourceSection& s : sources) all.insert(all.end(), s.grains.begin(), s.grains.end());
  }

  std::vector<std::string> pieces;
  std::size_t total = 0;
  auto render_piece = [&](const NodeList& nodes, const TemplateGrain* current, std::size_t index,
                          const SectionScope& scope) -> std::expected<std::size_t, CalError> {
    std::string piece;
    auto r = render_nodes(nodes, all, current, index, context, scope, piece, limit);
    if (!r) return std::unexpected(std::move(r).error());
    std::size_t len = piece.size();
    pieces.push_back(std::move(piece));
    return len;
  };

  const SectionScope outside{nullptr, 0, assembly};
  if (sections.header) {
    auto len = render_piece(*sections.header, nullptr, 0, outside);
    if (!len) return std::unexpected(std::move(len).error());
    total += *len;
  }
  std::size_t index = 0;
  for (std::size_t n = 0; n < sources.size(); ++n) {
    if (n > 0 && sections.source_break) {
      auto len = render_piece(*sections.source_break, nullptr, 0, outside);
      if (!len) return std::unexpected(std::move(len).error());
      total += *len;
    }
    const SectionScope scope{&sources[n], n, assembly};
    auto run = [&](const NodeList& nodes, std::span<const TemplateGrain> list) -> std::expected<void, CalError> {
      for (const TemplateGrain& g : list) {
        auto len = render_piece(nodes, &g, index++, scope);
        if (!len) return std::unexpected(std::move(len).error());
        total += *len;
        if (auto ok = check_limit(total, limit); !ok) return ok;
      }
      return {};
    };
    if (element->has_value()) {
      if (auto ok = run(**element, sources[n].grains); !ok) return std::unexpected(std::move(ok).error());
    }
    if (sections.element_omit) {
      if (auto ok = run(*sections.element_omit, sources[n].omitted); !ok)
        return std::unexpected(std::move(ok).error());
    }
  }
  if (sections.footer) {
    auto len = render_piece(*sections.footer, nullptr, 0, outside);
    if (!len) return std::unexpected(std::move(len).error());
    total += *len;
  }
  std::string out;
  out.reserve(total + pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += pieces[i];
  }
  if (auto ok = check_limit(out.size(), limit); !ok) return std::unexpected(std::move(ok).error());
  return out;
}

std::expected<std::string, CalError> render_with_limit(const Template& tpl,
                                                       std::span<const TemplateGrain> grains,
                                                       const TemplateContext& context,
                                                       std::size_t limit) {
  if (tpl.is_sectioned()) {
    SourceSection whole;
    whole.grains = grains;
    return render_sectioned(*tpl.sections, std::span<const SourceSection>(&whole, 1), context, nullptr,
                            limit);
  }
  std::string out;
  out.reserve(std::min<std::size_t>(grains.size(), 1024) * 128);
  auto r = render_nodes(tpl.nodes, grains, nullptr, 0, context, SectionScope{}, out, limit);
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace kelno::cal
