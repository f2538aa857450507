/*
 * Renders a list of grain results in the formats a format clause names. apply_format_clause picks
 * the list out of a payload and, for an assembled one, cuts it into a section per source; the list
 * then passes through apply_format_clause_to_grains and format_grain_results to the renderer of
 * the chosen format. SML, Markdown, JSON and text rebuild groups from runs of equal keys, while
 * the other formats ignore the grouping. Template formats first gather a TemplateInput, whose
 * parts borrow from the grains and from each other. Errors are returned; warnings go to the
 * caller's list.
 */
#include "cal/payload/format.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "cal/cal_warning.hpp"
#include "cal/payload/pipeline.hpp"
#include "cal/present/markdown.hpp"
#include "cal/present/sml.hpp"
#include "cal/present/template.hpp"
#include "cal/present/template_render.hpp"
#include "cal/present/template_sections.hpp"
#include "cal/present/text_line.hpp"
#include "cal/present/toon.hpp"
#include "core/json/float_format.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::cal::shaping {
namespace {

using Text = std::expected<std::string, CalError>;

std::optional<DisclosureLevel> disclosure_level(std::uint8_t level) {
  if (level > 2) return std::nullopt;
  return static_cast<DisclosureLevel>(level);
}

// Creation time in whole seconds: "created_at" milliseconds above 0.
std::uint32_t created_at_secs(const core::Json& fields) {
  if (!fields.is_object()) return 0;
  auto it = fields.find("created_at");
  if (it == fields.end()) return 0;
  std::uint64_t ms = 0;
  // Signed values are tested separately so that a negative one never reaches the unsigned cast,
  // where it would turn huge. Zero, negatives, floats and non-numbers give 0; 1500 gives 1.
  if (it->is_number_unsigned()) ms = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() > 0) ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else return 0;
  return static_cast<std::uint32_t>(ms / 1000);
}

GrainView view_of(const CalGrainResult& g) {
  return GrainView(g.grain_type, g.hash, g.fields, created_at_secs(g.fields));
}

// The name goes into the payload and, in a multi-format clause, becomes the key of an entry
// without alias. Named and inline templates both report "template"; formats without a lambda of
// their own report their type's tag.
std::string_view format_name(const FormatSpec& spec) {
  return std::visit(
      overloaded{
          [](const fmt::Preset&) -> std::string_view { return "preset"; },
          [](const fmt::TemplateRef&) -> std::string_view { return "template"; },
          [](const fmt::TemplateInline&) -> std::string_view { return "template"; },
          [](const auto& f) -> std::string_view { return std::decay_t<decltype(f)>::tag; },
      },
      spec);
}

std::string_view memories(std::size_t n) { return n == 1 ? "memory" : "memories"; }

// Writes v with two spaces per level. The caller has already placed the text before v, so depth
// indents only the inner lines and the closing bracket: [1] at depth 1 puts the 1 after four
// spaces and the "]" after two. Members come out in the tree's own iteration order.
template <class Tree>
void append_pretty(std::string& out, const Tree& v, std::size_t depth) {
  auto indent = [&](std::size_t d) { out.append(d * 2, ' '); };
  if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      out += '\n';
      indent(depth + 1);
      append_pretty(out, e, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
    return;
  }
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += '\n';
      indent(depth + 1);
      core::append_json_string(out, it.key());
      out += ": ";
      append_pretty(out, it.value(), depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
    return;
  }
  // Only scalars get here, since arrays and objects have returned above. if constexpr keeps the
  // writer call meant for the other tree type from being instantiated.
  if constexpr (std::is_same_v<Tree, core::Json>) {
    core::append_sorted(out, v);
  } else {
    core::append_ordered(out, v);
  }
}

std::vector<GrainGroup> groups_of(std::span<const CalGrainResult> grains, const std::vector<std::string>& fields) {
  // collect_groups works on a vector; the span's elements are borrowed by
  // address, so build the runs here over the span directly.
  std::vector<GrainGroup> groups;
  for (const auto& g : grains) {
    std::string key = group_key_of(g, fields);
    // Compares with the previous run only, so keys a, a, b, a give three groups; equal keys must
    // already stand together. The empty test protects back(), and key is moved only after the
    // comparison.
    if (groups.empty() || groups.back().key != key) groups.push_back(GrainGroup{std::move(key), {}});
    groups.back().grains.push_back(&g);
  }
  return groups;
}

std::string render_sml(std::span<const CalGrainResult> grains, const GroupFields& group_by,
                       std::optional<DisclosureLevel> level) {
  std::string out = "<grains>\n";
  if (!group_by) {
    for (const auto& g : grains) {
      out += "  ";
      out += render_grain_sml_at(view_of(g), level);
      out += '\n';
    }
  } else {
    for (const auto& group : groups_of(grains, *group_by)) {
      out += "  <group key=\"" + sml_escape(group.key) + "\" count=\"" + std::to_string(group.grains.size()) +
             "\">\n";
      for (const auto* g : group.grains) {
        out += "    ";
        out += render_grain_sml_at(view_of(*g), level);
        out += '\n';
      }
      out += "  </group>\n";
    }
  }
  out += "</grains>";
  return out;
}

std::string render_markdown(std::span<const CalGrainResult> grains, const GroupFields& group_by,
                            std::optional<DisclosureLevel> level) {
  std::string out;
  if (!group_by) {
    for (const auto& g : grains) out += render_grain_markdown_at(view_of(g), level) + "\n";
    return out;
  }
  for (const auto& group : groups_of(grains, *group_by)) {
    out += "### " + group.key + " (" + std::to_string(group.grains.size()) + " " +
           std::string(memories(group.grains.size())) + ")\n\n";
    for (const auto* g : group.grains) out += render_grain_markdown_at(view_of(*g), level) + "\n";
  }
  return out;
}

std::string render_json(std::span<const CalGrainResult> grains, const GroupFields& group_by) {
  std::string out;
  if (!group_by) {
    core::OrderedJson list = core::OrderedJson::array();
    for (const auto& g : grains) {
      std::string text;
      // The grain is written as text and parsed again into an ordered tree, so append_pretty
      // prints the members in the order append_grain_result wrote them; a plain Json object would
      // sort them by name.
      append_grain_result(text, g);
      list.push_back(core::OrderedJson::parse(text));
    }
    append_pretty(out, list, 0);
    return out;
  }
  core::Json list = core::Json::array();
  for (const auto& group : groups_of(grains, *group_by)) {
    core::Json members = core::Json::array();
    for (const auto* g : group.grains) members.push_back(grain_result_value(*g));
    list.push_back(core::Json{{"count", group.grains.size()}, {"grains", std::move(members)}, {"group_key", group.key}});
  }
  append_pretty(out, list, 0);
  return out;
}

// Field values are written as JSON, which YAML reads as flow style, so nested arrays and objects
// need no indentation of their own. A grain whose fields are no object gets only its hash and
// type.
std::string render_yaml(std::span<const CalGrainResult> grains) {
  std::string out;
  bool first = true;
  for (const auto& g : grains) {
    if (!first) out += '\n';
    first = false;
    out += "- hash: \"" + g.hash + "\"\n";
    out += "  grain_type: \"" + g.grain_type + "\"\n";
    if (g.fields.is_object()) {
      out += "  fields:\n";
      for (auto it = g.fields.begin(); it != g.fields.end(); ++it) {
        out += "    " + it.key() + ": " + core::write_sorted(it.value()) + "\n";
      }
    }
  }
  return out;
}

std::string render_text(std::span<const CalGrainResult> grains, const GroupFields& group_by) {
  std::string out;
  if (!group_by) {
    for (const auto& g : grains) out += render_grain_text_line(view_of(g), std::nullopt) + "\n";
    return out;
  }
  // The number of groups is part of each header, so all groups are collected before the first line
  // is written, as in "--- Group 1/2: a (3 memories) ---".
  const auto groups = groups_of(grains, *group_by);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i) out += '\n';
    const auto& group = groups[i];
    out += "--- Group " + std::to_string(i + 1) + "/" + std::to_string(groups.size()) + ": " + group.key + " (" +
           std::to_string(group.grains.size()) + " " + std::string(memories(group.grains.size())) + ") ---\n";
    for (std::size_t k = 0; k < group.grains.size(); ++k) {
      // k + 1 numbers the grains from 1 and starts again in each group; the ungrouped list passes
      // no number.
      out += render_grain_text_line(view_of(*group.grains[k]), k + 1) + "\n";
    }
  }
  return out;
}

// An absent or non-string value becomes an underscore, so a line keeps its three columns whatever
// the grain lacks.
std::string triple_part(const core::Json& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return "_";
  return it->get<std::string>();
}

std::string render_triples(std::span<const CalGrainResult> grains) {
  std::string out;
  for (const auto& g : grains) {
    if (!g.fields.is_object()) continue;
    out += triple_part(g.fields, "subject") + "\t" + triple_part(g.fields, "relation") + "\t" +
           triple_part(g.fields, "object") + "\n";
  }
  return out;
}

// The order must match the last four columns of the header lines in render_csv and render_table; a
// change here needs the same change there.
constexpr std::string_view kCellFields[] = {"subject", "relation", "object", "confidence"};

std::string render_csv(std::span<const CalGrainResult> grains) {
  std::string out = "hash,grain_type,subject,relation,object,confidence\n";
  for (const auto& g : grains) {
    out += g.hash + "," + g.grain_type;
    for (auto f : kCellFields) out += "," + csv_cell(g, f);
    out += '\n';
  }
  return out;
}

std::string render_table(std::span<const CalGrainResult> grains) {
  std::string out = "| hash | grain_type | subject | relation | object | confidence |\n";
  out += "| --- | --- | --- | --- | --- | --- |\n";
  for (const auto& g : grains) {
    // substr from 0 accepts a hash shorter than eight characters, even the empty one of a group
    // row, and returns what there is.
    out += "| " + g.hash.substr(0, 8) + " | " + g.grain_type;
    for (auto f : kCellFields) out += " | " + table_cell(g, f);
    out += " |\n";
  }
  return out;
}

// The pointer leads into g.fields and is valid while the grain lives unchanged. nullptr stands for
// an absent member as well as for fields that are no object.
const core::Json* member_of(const CalGrainResult& g, std::string_view field) {
  if (!g.fields.is_object()) return nullptr;
  auto it = g.fields.find(field);
  return it == g.fields.end() ? nullptr : &*it;
}

// ---- templates ----

std::uint8_t detail_level(std::size_t grain_count, const std::optional<FormatAssemblyContext>& assembly) {
  // Full detail is the answer whenever no share per grain can be worked out: no assembly, another
  // unit, a total of 0, or no grains, which would also divide by zero.
  if (!assembly || assembly->unit != "tokens" || grain_count == 0 || assembly->total == 0) return 2;
  // Clamping, unlike a narrowing cast, cannot turn a huge value into a small one or a non-zero
  // count into 0.
  constexpr std::uint64_t kCap = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t total = std::min<std::uint64_t>(assembly->total, kCap);
  const std::uint64_t count = std::min<std::uint64_t>(grain_count, kCap);
  // A budget of 2000 for 10 grains gives 200 each and level 2; 1990 gives 199 and level 1, 800
  // gives 80 and still level 1, 790 gives 79 and level 0.
  const std::uint64_t per_grain = total / count;
  if (per_grain > 199) return 2;
  if (per_grain >= 80) return 1;
  return 0;
}

std::int64_t now_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

TemplateGrain template_grain(const CalGrainResult& g) {
  // Stores the address of the grain's fields, so the grain must outlive the TemplateGrain and must
  // not move.
  return TemplateGrain{g.hash, g.grain_type, g.score, &g.fields};
}

// Everything a template render borrows, kept alive for the call.
struct TemplateInput {
  // One entry per grain in list order, so a position in the list is also a position here. The
  // sections hold spans into this vector, which must therefore not grow once they exist.
  std::vector<TemplateGrain> all;
  std::vector<std::vector<TemplateGrain>> dropped;
  std::vector<cal::SourceSection> sections;
  std::optional<cal::AssemblyContext> assembly;
  TemplateContext context;
};

void build_template_input(TemplateInput& in, std::span<const CalGrainResult> grains, const FormatContext& ctx,
                          const AssemblyInput& assembly) {
  in.all.reserve(grains.size());
  for (const auto& g : grains) in.all.push_back(template_grain(g));
  in.context.params = ctx.user_vars;
  in.context.now_secs = now_secs();
  in.context.count = grains.size();
  // The level follows from the token budget per grain, not from ctx.disclosure.
  in.context.disclosure = static_cast<DisclosureLevel>(detail_level(grains.size(), assembly.context));
  if (assembly.context) {
    const auto& a = *assembly.context;
    in.assembly = cal::AssemblyContext{a.name, a.intent, a.unit, a.source_count, a.grain_count, a.total, a.used};
  }
  if (!assembly.sections) {
    in.sections.push_back(cal::SourceSection{"", std::span<const TemplateGrain>(in.all), {}, 0, 0, false});
    return;
  }
  // A source's grains are a run of the assembled list; find it by address.
  in.dropped.reserve(assembly.sections->size());
  // Each source gets a list, even an empty one, so index i means the same source in both loops.
  // All lists are filled before the next loop takes spans of them, since a later push_back could
  // move the elements.
  for (const auto& s : *assembly.sections) {
    auto& d = in.dropped.emplace_back();
    for (const auto& g : s.dropped) d.push_back(template_grain(g));
  }
  for (std::size_t i = 0; i < assembly.sections->size(); ++i) {
    const auto& s = (*assembly.sections)[i];
    std::span<const TemplateGrain> run;
    if (!s.grains.empty() && !grains.empty() && s.grains.data() >= grains.data() &&
        s.grains.data() < grains.data() + grains.size()) {
      const auto offset = static_cast<std::size_t>(s.grains.data() - grains.data());
      // in.all mirrors grains, so the offset fits both. In a list of 5, a section of 2 that starts
      // at the fourth grain has offset 3 and takes min(2, 5 - 3) = 2. A section that is empty or
      // starts outside the list keeps an empty run.
      run = std::span<const TemplateGrain>(in.all).subspan(offset, std::min(s.grains.size(), grains.size() - offset));
    }
    in.sections.push_back(cal::SourceSection{s.label, run, std::span<const TemplateGrain>(in.dropped[i]),
                                             s.position, s.tokens_used, s.truncated});
  }
}

Text render_sections(const TemplateSections& sections, const TemplateInput& in) {
  return render_sectioned(sections, in.sections, in.context, in.assembly ? &*in.assembly : nullptr,
                          kFormatOutputLimit);
}

Text render_named(std::string_view name, std::span<const CalGrainResult> grains, const FormatContext& ctx,
                  const TemplateInput& in, std::vector<std::string>& warnings) {
  // Without a facade the lookup counts as a miss and ends in the same TemplateNotFound error. Past
  // that check the facade is known to be set, so later calls use it untested.
  std::optional<TemplateInfo> entry = ctx.facade ? ctx.facade->get_template(name) : std::nullopt;
  if (!entry) return std::unexpected(CalError(CalErrorKind::TemplateNotFound, {std::string(name)}));
  auto tpl = parse_template_any(entry->source);
  if (!tpl) return std::unexpected(tpl.error());
  std::optional<std::string> parent_name = entry->parent;
  // Only a sectioned template that is not builtin and names no parent falls back to "readable"; an
  // unsectioned one without a parent renders as it is.
  if (!parent_name && tpl->is_sectioned() && !entry->builtin) parent_name = "readable";
  if (parent_name) {
    // A parent that is not found is passed over and the template renders unmerged, but one that
    // fails to parse fails the render. Only one level is merged: the parent's own parent is not
    // looked up.
    if (auto parent = ctx.facade->get_template(*parent_name)) {
      auto parsed = parse_template_any(parent->source);
      if (!parsed) return std::unexpected(parsed.error());
      *tpl = merge_templates(*parsed, *tpl);
    }
  }
  Text text;
  if (tpl->is_sectioned()) {
    text = render_sections(*tpl->sections, in);
  } else {
    // The cheap size test comes first; any_of then hands each top-level node alone to
    // nodes_contain_each. A list of exactly kEachWarnThreshold grains gives no warning.
    if (grains.size() > kEachWarnThreshold &&
        std::any_of(tpl->nodes.begin(), tpl->nodes.end(),
                    [](const TemplateNode& n) { return nodes_contain_each(NodeList{n}); })) {
      const std::string cap = std::to_string(kEachWarnThreshold);
      warnings.push_back(
          CalWarning(CalWarningKind::EachIterationCapped, {cap, std::to_string(grains.size()), cap}).to_string());
    }
    text = render_with_limit(*tpl, in.all, in.context, kFormatOutputLimit);
  }
  if (!text) return text;
  // Recorded after the error check, so failed renders do not count. The name is the one asked for,
  // not the parent's.
  ctx.facade->record_template_run(name);
  return text;
}

Text render_template_kind(const FormatSpec& spec, std::span<const CalGrainResult> grains, const FormatContext& ctx,
                          const AssemblyInput& assembly, std::vector<std::string>& warnings) {
  TemplateInput in;
  build_template_input(in, grains, ctx, assembly);
  return std::visit(
      overloaded{
          [&](const fmt::Template& t) -> Text {
            // The source is the text of the element section alone; the other sections keep their
            // default values.
            auto element = parse_section(t.source);
            if (!element) return std::unexpected(element.error());
            TemplateSections sections;
            sections.element = std::move(*element);
            return render_sections(sections, in);
          },
          [&](const fmt::TemplateInline& t) -> Text {
            const auto& s = t.sections;
            auto sections = parse_sections(
                SectionTexts{s.header, s.element, s.element_summary, s.element_omit, s.source_break, s.footer});
            if (!sections) return std::unexpected(sections.error());
            return render_sections(*sections, in);
          },
          [&](const fmt::Preset& p) -> Text { return render_named(p.name, grains, ctx, in, warnings); },
          [&](const fmt::TemplateRef& r) -> Text { return render_named(r.name, grains, ctx, in, warnings); },
          [&](const auto&) -> Text { return std::string(); },
      },
      spec);
}

}  // namespace

std::string pretty_json(const core::OrderedJson& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

// Strings are quoted only when they need it, other values are written as JSON, and an absent
// member gives an empty cell, which keeps the columns in line.
std::string csv_cell(const CalGrainResult& grain, std::string_view field) {
  const core::Json* v = member_of(grain, field);
  if (!v) return "";
  if (!v->is_string()) return core::write_sorted(*v);
  const auto& s = v->get_ref<const std::string&>();
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    // A quote inside a quoted cell is doubled, so 5" pipe becomes "5"" pipe".
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string table_cell(const CalGrainResult& grain, std::string_view field) {
  const core::Json* v = member_of(grain, field);
  if (!v) return "";
  if (!v->is_string()) return core::write_sorted(*v);
  std::string out;
  for (char c : v->get_ref<const std::string&>()) {
    // An unescaped bar would end the cell in a Markdown table; a|b becomes a\|b.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::expected<payload::Formatted, CalError> format_grain_results(std::span<const CalGrainResult> grains,
                                                                 const FormatSpec& spec,
                                                                 const GroupFields& group_by,
                                                                 const FormatContext& context,
                                                                 const AssemblyInput& assembly,
                                                                 std::vector<std::string>& warnings) {
  const auto level = disclosure_level(context.disclosure);
  // The generic lambda takes the template kinds. A new format type without a lambda of its own
  // would land there too and come out as empty text, with no compile error from this visit.
  Text text = std::visit(
      overloaded{
          [&](const fmt::Sml&) -> Text { return render_sml(grains, group_by, level); },
          [&](const fmt::Toon&) -> Text {
            std::vector<GrainView> views;
            views.reserve(grains.size());
            for (const auto& g : grains) views.push_back(view_of(g));
            return render_toon(views);
          },
          [&](const fmt::Markdown&) -> Text { return render_markdown(grains, group_by, level); },
          [&](const fmt::Json&) -> Text { return render_json(grains, group_by); },
          [&](const fmt::Yaml&) -> Text { return render_yaml(grains); },
          [&](const fmt::Text&) -> Text { return render_text(grains, group_by); },
          [&](const fmt::Triples&) -> Text { return render_triples(grains); },
          [&](const fmt::Csv&) -> Text { return render_csv(grains); },
          [&](const fmt::Table&) -> Text { return render_table(grains); },
          [&](const auto&) -> Text { return render_template_kind(spec, grains, context, assembly, warnings); },
      },
      spec);
  if (!text) return std::unexpected(text.error());
  payload::Formatted out;
  out.text = std::move(*text);
  out.format = std::string(format_name(spec));
  out.grain_count = grains.size();
  // The grains are copied because the span only borrows them, while the payload is handed back to
  // the caller.
  out.grain_results.assign(grains.begin(), grains.end());
  return out;
}

std::expected<CalResultPayload, CalError> apply_format_clause_to_grains(
    std::span<const CalGrainResult> grains, const FormatClause& clause, const GroupFields& group_by,
    const FormatContext& context, const AssemblyInput& assembly, std::vector<std::string>& warnings) {
  if (const auto* single = std::get_if<SingleFormat>(&clause)) {
    // A single JSON format without grouping stays structured data instead of text. With grouping,
    // or inside a multi-format clause, JSON is rendered as text.
    if (std::holds_alternative<fmt::Json>(single->format) && !group_by) {
      return payload::Grains{std::vector<CalGrainResult>(grains.begin(), grains.end()), grains.size()};
    }
    auto formatted = format_grain_results(grains, single->format, group_by, context, assembly, warnings);
    if (!formatted) return std::unexpected(formatted.error());
    return std::move(*formatted);
  }
  const auto& multi = std::get<MultiFormat>(clause);
  payload::MultiFormatted out;
  for (const auto& entry : multi.entries) {
    auto formatted = format_grain_results(grains, entry.format, group_by, context, assembly, warnings);
    // The first failing entry ends the whole clause, and the texts made so far are dropped.
    if (!formatted) return std::unexpected(formatted.error());
    out.formats[entry.alias.value_or(formatted->format)] = std::move(formatted->text);
  }
  out.grain_count = grains.size();
  out.grain_results.assign(grains.begin(), grains.end());
  return out;
}

std::expected<CalResultPayload, CalError> apply_format_clause(CalResultPayload payload,
                                                              const std::optional<FormatClause>& clause,
                                                              const GroupFields& group_by,
                                                              const AssemblyNames& assembly_names,
                                                              const FormatContext& context,
                                                              std::vector<std::string>& warnings) {
  if (!clause) return payload;
  AssemblyInput assembly;
  // Points into payload, which this function holds by value, so it stays valid until the return.
  const std::vector<CalGrainResult>* list = nullptr;
  if (const auto* g = std::get_if<payload::Grains>(&payload)) list = &g->grains;
  else if (const auto* c = std::get_if<payload::GroupCounts>(&payload)) list = &c->groups;
  else if (const auto* a = std::get_if<payload::GroupAggregates>(&payload)) list = &a->groups;
  else if (const auto* as = std::get_if<payload::Assembled>(&payload)) {
    list = &as->grains;
    std::vector<SourceSection> sections;
    std::size_t start = 0;
    for (std::size_t i = 0; i < as->sources.size(); ++i) {
      const SourceMeta& src = as->sources[i];
      // Sources lie one after another in the assembled list, and both ends are clamped to it. With
      // 5 grains and sources of 3 and 4 the runs are [0, 3) and [3, 5), since 3 + 4 = 7 is cut to
      // 5.
      const std::size_t begin = std::min(start, as->grains.size());
      const std::size_t end =
          static_cast<std::size_t>(std::min<std::uint64_t>(begin + src.grain_count, as->grains.size()));
      // The span must refer to the same vector as list, because build_template_input matches
      // sections to grains by address. Positions count from 1, and a source is marked truncated
      // when it dropped grains.
      sections.push_back(SourceSection{src.label, std::span<const CalGrainResult>(as->grains).subspan(begin, end - begin),
                                       src.dropped, i + 1, src.tokens_used, !src.dropped.empty()});
      start = end;
    }
    assembly.sections = std::move(sections);
    FormatAssemblyContext ctx;
    if (assembly_names) {
      ctx.name = assembly_names->first;
      ctx.intent = assembly_names->second;
    }
    // detail_level works out a share per grain only for this unit; a missing limit becomes 0 below
    // and makes it choose full detail.
    ctx.unit = "tokens";
    ctx.source_count = as->sources.size();
    ctx.grain_count = as->grains.size();
    ctx.total = as->budget_limit.value_or(0);
    ctx.used = as->total_tokens;
    assembly.context = std::move(ctx);
  }
  // Payloads without a grain list, such as a plain count, pass through unchanged even when there
  // is a clause.
  if (!list) return payload;
  return apply_format_clause_to_grains(*list, *clause, group_by, context, assembly, warnings);
}

}  // namespace kelno::cal::shaping
