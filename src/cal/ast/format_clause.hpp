#pragma once
// FormatClause: how a result is rendered, one format or a list of aliased
// formats (JSON tag key "kind"); FormatSpec is one format (tag key "format").
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelno::cal {

// The source text of each section of a template; absent sections are none.
struct TemplateSectionSources {
  std::optional<std::string> header;
  std::optional<std::string> element;
  std::optional<std::string> element_summary;
  std::optional<std::string> element_omit;
  std::optional<std::string> source_break;
  std::optional<std::string> footer;

  bool empty() const {
    return !header && !element && !element_summary && !element_omit && !source_break && !footer;
  }
  // "KEYWORD {\n<text>\n}\n" for each present section, in fixed order.
  std::string to_source() const;
  friend bool operator==(const TemplateSectionSources&, const TemplateSectionSources&) = default;
};

namespace fmt {
#define KELNO_CAL_UNIT_FORMAT(Name, tag_text)                    \
  struct Name {                                                  \
    static constexpr std::string_view tag = tag_text;            \
    friend bool operator==(const Name&, const Name&) = default;  \
  };
KELNO_CAL_UNIT_FORMAT(Sml, "sml")
KELNO_CAL_UNIT_FORMAT(Toon, "toon")
KELNO_CAL_UNIT_FORMAT(Markdown, "markdown")
KELNO_CAL_UNIT_FORMAT(Json, "json")
KELNO_CAL_UNIT_FORMAT(Yaml, "yaml")
KELNO_CAL_UNIT_FORMAT(Text, "text")
KELNO_CAL_UNIT_FORMAT(Triples, "triples")
KELNO_CAL_UNIT_FORMAT(Csv, "csv")
KELNO_CAL_UNIT_FORMAT(Table, "table")
#undef KELNO_CAL_UNIT_FORMAT
struct Preset {
  static constexpr std::string_view tag = "preset";
  std::string name;
  friend bool operator==(const Preset&, const Preset&) = default;
};
struct Template {
  static constexpr std::string_view tag = "template";
  std::string source;
  friend bool operator==(const Template&, const Template&) = default;
};
struct TemplateRef {
  static constexpr std::string_view tag = "template_ref";
  std::string name;
  friend bool operator==(const TemplateRef&, const TemplateRef&) = default;
};
struct TemplateInline {
  static constexpr std::string_view tag = "template_inline";
  TemplateSectionSources sections;
  friend bool operator==(const TemplateInline&, const TemplateInline&) = default;
};
}  // namespace fmt

using FormatSpec = std::variant<fmt::Sml, fmt::Toon, fmt::Markdown, fmt::Json, fmt::Yaml, fmt::Text,
                                fmt::Triples, fmt::Csv, fmt::Table, fmt::Preset, fmt::Template,
                                fmt::TemplateRef, fmt::TemplateInline>;

// The output name an entry takes when it has no alias.
std::string default_format_alias(const FormatSpec& spec);

struct AliasedFormat {
  std::optional<std::string> alias;
  FormatSpec format;
};

struct SingleFormat {
  static constexpr std::string_view tag = "single";
  FormatSpec format;
};
struct MultiFormat {
  static constexpr std::string_view tag = "multi";
  std::vector<AliasedFormat> entries;
};
using FormatClause = std::variant<SingleFormat, MultiFormat>;

}  // namespace kelno::cal
