/*
 * Splits a template source into raw section bodies, parses bodies into node lists, and lays a
 * child template over its parent. The texts from parse_sectioned_source go through parse_sections,
 * which hands each present body to parse_section for the size check, parsing and variable
 * validation. merge_templates works later, on templates that are already parsed, and builds a new
 * one from copies. An unset optional means an absent section at every stage, and the merge relies
 * on that to decide what to inherit.
 */
#include "cal/present/template_sections.hpp"

#include <memory>

#include "cal/lexer.hpp"

namespace kelno::cal {

std::optional<SectionTexts> parse_sectioned_source(std::string_view source) {
  auto tokens = Lexer::tokenize(source);
  // A source the lexer rejects is treated like an empty one: not sectioned, so a plain template
  // with unlexable text is no error here.
  if (!tokens || tokens->empty()) return std::nullopt;
  SectionTexts out;
  for (const SpannedToken& st : *tokens) {
    const Token& t = st.token;
    // One token that is not a section block rejects the whole source, even after valid sections
    // were collected.
    if (!t.is_section_keyword() || !t.section_body()) return std::nullopt;
    std::string body = *t.section_body();
    switch (t.kind()) {
      // A repeated section overwrites the earlier one, so the last body wins.
      case TokenKind::Header: out.header = std::move(body); break;
      case TokenKind::Element: out.element = std::move(body); break;
      case TokenKind::ElementSummary: out.element_summary = std::move(body); break;
      case TokenKind::ElementOmit: out.element_omit = std::move(body); break;
      case TokenKind::SourceBreak: out.source_break = std::move(body); break;
      case TokenKind::Footer: out.footer = std::move(body); break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::expected<NodeList, CalError> parse_section(std::string_view text) {
  if (text.size() > kMaxTemplateBytes)
    return std::unexpected(CalError(CalErrorKind::TemplateTooLarge,
                                    {std::to_string(text.size()), std::to_string(kMaxTemplateBytes)}));
  std::size_t pos = 0;
  auto nodes = parse_nodes(text, pos, 0, false, std::nullopt);
  if (!nodes) return std::unexpected(std::move(nodes).error());
  if (auto ok = validate_variables(*nodes); !ok) return std::unexpected(std::move(ok).error());
  return nodes;
}

std::expected<TemplateSections, CalError> parse_sections(const SectionTexts& texts) {
  TemplateSections out;
  // The order decides which error is reported when several bodies are bad: the header's first, the
  // footer's last.
  const std::pair<const std::optional<std::string>*, std::optional<NodeList>*> order[] = {
      {&texts.header, &out.header},
      {&texts.element, &out.element},
      {&texts.element_summary, &out.element_summary},
      {&texts.element_omit, &out.element_omit},
      {&texts.source_break, &out.source_break},
      {&texts.footer, &out.footer},
  };
  for (const auto& [text, nodes] : order) {
    // Tests presence, not content: an empty body is still parsed and its slot is set.
    if (!*text) continue;
    auto parsed = parse_section(**text);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    *nodes = std::move(*parsed);
  }
  return out;
}

namespace {

// The first grain-type block of `type_name` at the top level, or directly
// in the body of a top-level each block, in walk order.
GrainTypeBlock* find_type_block(NodeList& nodes, const std::string& type_name) {
  for (TemplateNode& node : nodes) {
    if (auto* g = std::get_if<GrainTypeBlock>(&node.kind)) {
      if (g->type_name == type_name) return g;
    } else if (auto* e = std::get_if<EachBlock>(&node.kind)) {
      for (TemplateNode& inner : e->body) {
        if (auto* g2 = std::get_if<GrainTypeBlock>(&inner.kind); g2 && g2->type_name == type_name)
          return g2;
      }
    }
  }
  return nullptr;
}

}  // namespace

Template merge_templates(const Template& parent, const Template& child) {
  Template out;
  out.source = child.source;
  if (child.is_sectioned()) {
    TemplateSections merged = *child.sections;
    if (parent.is_sectioned()) {
      const TemplateSections& p = *parent.sections;
      // Only an unset section is inherited, so a section the child defines with no nodes still
      // hides the parent's.
      if (!merged.header) merged.header = p.header;
      if (!merged.element) merged.element = p.element;
      if (!merged.element_summary) merged.element_summary = p.element_summary;
      if (!merged.element_omit) merged.element_omit = p.element_omit;
      if (!merged.source_break) merged.source_break = p.source_break;
      if (!merged.footer) merged.footer = p.footer;
    }
    out.sections = std::make_shared<const TemplateSections>(std::move(merged));
    return out;
  }
  // A sectioned parent gives a plain child nothing; the merge then starts from an empty list.
  if (!parent.is_sectioned()) out.nodes = parent.nodes;
  for (const TemplateNode& node : child.nodes) {
    const auto* block = std::get_if<GrainTypeBlock>(&node.kind);
    // Only top-level grain-type blocks are taken from a plain child; its other top-level nodes are
    // not carried over.
    if (block == nullptr) continue;
    // The search covers blocks appended earlier in this loop: with two child "goal" blocks and
    // none in the parent, the first is appended and the second replaces its body. The pointer must
    // be used before the next push_back, which may move the nodes.
    if (GrainTypeBlock* match = find_type_block(out.nodes, block->type_name)) {
      match->body = block->body;
    } else {
      out.nodes.push_back(node);
    }
  }
  return out;
}

}  // namespace kelno::cal
