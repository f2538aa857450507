/*
 * Turns a placeholder template into a regular expression, used either to collect token-shaped
 * strings from a text or to split one token into its parts; filling a template is plain text
 * substitution. Both readers build their pattern with the same function, so they agree on what a
 * token looks like and differ only in capture groups. The pattern is built and compiled anew on
 * every call.
 */
#include "core/anon/token_template.hpp"

#include "core/anon/rule_regex.hpp"

namespace kelno::core::anon {
namespace {

constexpr std::string_view kCategory = "{CATEGORY}";
constexpr std::string_view kId = "{ID}";

// Literal characters are escaped, so the brackets in "[{CATEGORY}_{ID}]" match themselves instead
// of opening a character class.
std::string template_pattern(std::string_view t, bool groups) {
  std::string pattern;
  std::size_t pos = 0;
  while (pos < t.size()) {
    if (t.substr(pos).starts_with(kCategory)) {
      pattern += groups ? "([A-Z][A-Z0-9_]*)" : "[A-Z][A-Z0-9_]*";
      pos += kCategory.size();
    } else if (t.substr(pos).starts_with(kId)) {
      pattern += groups ? "([A-Za-z0-9]+)" : "[A-Za-z0-9]+";
      pos += kId.size();
    } else {
      // One whole character at a time, so a multi-byte character stays intact.
      std::size_t next = pos + 1;
      while (next < t.size() && (static_cast<unsigned char>(t[next]) & 0xC0) == 0x80) ++next;
      pattern += escape_literal(t.substr(pos, next - pos));
      pos = next;
    }
  }
  return pattern;
}

// Resumes after the inserted text, so a replacement that contains `from` is not expanded again.
// `from` must not be empty, or the search would never end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

std::set<std::string> template_shaped_tokens(std::string_view text, std::string_view template_text) {
  std::set<std::string> out;
  auto re = LiteralRegex::compile(template_pattern(template_text, false));
  if (!re) return out;
  re->for_each(text, [&](const RegexMatch& m) { out.emplace(text.substr(m.start, m.end - m.start)); });
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_token_parts(std::string_view template_text,
                                                                     std::string_view token) {
  auto re = LiteralRegex::compile(template_pattern(template_text, true));
  if (!re || re->group_count() < 2) return std::nullopt;
  // Start and end offsets of group 1, then of group 2; npos marks a group without a match.
  std::size_t spans[4];
  if (!re->full_match(token, 2, spans)) return std::nullopt;
  if (spans[0] == std::string_view::npos || spans[2] == std::string_view::npos) return std::nullopt;
  // With "[{CATEGORY}_{ID}]", "[US_SSN_7]" splits into US_SSN and 7, because an id cannot contain
  // an underscore.
  return std::pair{std::string(token.substr(spans[0], spans[1] - spans[0])),
                   std::string(token.substr(spans[2], spans[3] - spans[2]))};
}

std::string fill_template(std::string_view template_text, std::string_view category_upper, std::string_view id) {
  return replace_all(replace_all(std::string(template_text), kCategory, category_upper), kId, id);
}

}  // namespace kelno::core::anon
