#pragma once
// The template language: text with tags in double braces that a render
// fills from grain results. This header holds the parsed form (Template,
// TemplateNode, Filter) and the plain-template parser.
//
// Tags, the first matching row winning:
//   {{/name}}                 closes the innermost open block
//   {{! text}}                comment
//   {{else}}                  splits an {{#if}} form
//   {{^name}} ... {{/name}}   inverted block
//   {{#each grains}} ... {{/each}}          (never nested, at any depth)
//   {{#if name}} ... {{else}} ... {{/if}}
//   {{#grain_type "fact"}} ... {{/grain_type}}
//   {{#name}} ... {{/name}}   field section (an if block without else)
//   {{name | filter(args) | filter}}        variable
// Limits: 4096 bytes of text, blocks nested 5 deep.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cal/cal_error.hpp"

namespace kelno::cal {

inline constexpr std::size_t kMaxTemplateBytes = 4096;
inline constexpr std::size_t kMaxTemplateDepth = 5;
inline constexpr std::size_t kMaxGetSegments = 8;
inline constexpr std::size_t kMaxDateFormatBytes = 256;
inline constexpr std::size_t kMaxMatchPatternBytes = 512;
inline constexpr std::uint64_t kMaxTruncate = 100000;

struct Filter {
  std::string name;
  std::vector<std::string> args;   // split at commas outside quotes, unquoted
  std::optional<std::string> arg;  // the whole argument text, unquoted
  friend bool operator==(const Filter&, const Filter&) = default;
};

struct TemplateNode;
using NodeList = std::vector<TemplateNode>;

struct TextNode {
  std::string text;
};
struct VariableNode {
  std::string name;
  std::vector<Filter> filters;
};
struct EachBlock {
  std::string collection;  // always "grains"
  NodeList body;
};
struct IfBlock {
  std::string field;
  NodeList then_nodes;
  NodeList else_nodes;
};
struct InvertedBlock {
  std::string field;
  NodeList body;
};
struct GrainTypeBlock {
  std::string type_name;
  NodeList body;
};
struct CommentNode {
  std::string text;
};

struct TemplateNode {
  using Kind = std::variant<TextNode, VariableNode, EachBlock, IfBlock, InvertedBlock,
                            GrainTypeBlock, CommentNode>;
  Kind kind;
};

// The parsed sections of a sectioned template; an absent section is nullopt.
struct TemplateSections {
  std::optional<NodeList> header;
  std::optional<NodeList> element;
  std::optional<NodeList> element_summary;
  std::optional<NodeList> element_omit;
  std::optional<NodeList> source_break;
  std::optional<NodeList> footer;
};

struct Template {
  std::string source;  // exactly as given
  NodeList nodes;      // empty for a sectioned template
  // Present for a sectioned template only. Immutable once built, so copies
  // of a Template may share it.
  std::shared_ptr<const TemplateSections> sections;

  bool is_sectioned() const { return sections != nullptr; }
};

// Either form: a source made only of section blocks is sectioned, anything
// else is one plain template.
std::expected<Template, CalError> parse_template_any(std::string_view source);
std::expected<Template, CalError> parse_template(std::string_view source);

// Parses from `pos` (advanced past the last character consumed) until the
// closing tag `close_tag`, or to the end at the top level (no close tag).
std::expected<NodeList, CalError> parse_nodes(std::string_view text, std::size_t& pos,
                                              std::size_t depth, bool inside_each,
                                              std::optional<std::string_view> close_tag);

struct ParsedVariable {
  std::string name;
  std::vector<Filter> filters;
};
std::expected<ParsedVariable, CalError> parse_variable_and_filters(std::string_view content);

std::expected<void, CalError> validate_variable_name(std::string_view name);
// The first bad name in document order.
std::expected<void, CalError> validate_variables(const NodeList& nodes);

std::vector<std::string> split_filter_args(std::string_view text);
std::optional<std::string> unquote(std::string_view text);
// "key.N" with N in 0..3 written without a leading zero.
std::optional<std::size_t> group_key_index(std::string_view text);

// True when an each block occurs anywhere in the list.
bool nodes_contain_each(const NodeList& nodes);

// The 78 field names a bare variable or "grain.<name>" reads from the
// grain's fields.
bool is_known_field_name(std::string_view name);

// The seventeen filter names, in the order DESCRIBE lists them.
const std::vector<std::string_view>& template_filter_names();

}  // namespace kelno::cal
