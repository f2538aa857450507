/*
 * Writes template sections back as source text and picks the output name for a format without an
 * alias.
 */
#include "cal/ast/format_clause.hpp"

#include "cal/ast/box.hpp"

namespace kelno::cal {

std::string TemplateSectionSources::to_source() const {
  std::string out;
  auto add = [&out](std::string_view keyword, const std::optional<std::string>& text) {
    // Only an absent section is left out; one present but empty still gives its keyword and
    // braces.
    if (!text) return;
    out.append(keyword);
    out += " {\n";
    out += *text;
    out += "\n}\n";
  };
  add("HEADER", header);
  add("ELEMENT", element);
  add("ELEMENT_SUMMARY", element_summary);
  add("ELEMENT_OMIT", element_omit);
  add("SOURCE_BREAK", source_break);
  add("FOOTER", footer);
  return out;
}

std::string default_format_alias(const FormatSpec& spec) {
  // The exact-type lambdas win over the generic one, which therefore sees only the unit formats:
  // Csv gives "csv", a preset its own name.
  return std::visit(overloaded{
                        [](const fmt::Preset& p) { return p.name; },
                        [](const fmt::TemplateRef& r) { return r.name; },
                        [](const fmt::Template&) { return std::string("template"); },
                        [](const fmt::TemplateInline&) { return std::string("template"); },
                        [](const auto& unit) { return std::string(unit.tag); },
                    },
                    spec);
}

}  // namespace kelno::cal
