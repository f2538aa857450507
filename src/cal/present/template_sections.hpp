#pragma once
// Sectioned templates: a source made only of section blocks
//   HEADER { ... }  ELEMENT { ... }  ELEMENT_SUMMARY { ... }
//   ELEMENT_OMIT { ... }  SOURCE_BREAK { ... }  FOOTER { ... }
// read by the CAL lexer (keywords in any ASCII case, `--` comments between
// blocks, NFC), each body parsed as a node list of its own (4096 bytes per
// body). Also the laying of a template over the parent it extends.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cal/cal_error.hpp"
#include "cal/present/template.hpp"

namespace kelno::cal {

// The raw section bodies; an absent section is nullopt. Field for field the
// same shape as the syntax tree's inline-template sections.
struct SectionTexts {
  std::optional<std::string> header;
  std::optional<std::string> element;
  std::optional<std::string> element_summary;
  std::optional<std::string> element_omit;
  std::optional<std::string> source_break;
  std::optional<std::string> footer;
  friend bool operator==(const SectionTexts&, const SectionTexts&) = default;
};

// The section bodies, or nullopt when the source is not sectioned (then it
// is one plain template). Never an error.
std::optional<SectionTexts> parse_sectioned_source(std::string_view source);

std::expected<TemplateSections, CalError> parse_sections(const SectionTexts& texts);
std::expected<NodeList, CalError> parse_section(std::string_view text);

// The child laid over its parent; both unchanged. A sectioned child takes
// each missing section from a sectioned parent; a plain child replaces the
// bodies of the parent's matching grain-type blocks (at the top level or
// directly inside a top-level each block) and appends the others.
Template merge_templates(const Template& parent, const Template& child);

}  // namespace kelno::cal
