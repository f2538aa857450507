/*
 * Turns the text of a saved-query call into a ContextQuerySpec, or into a message saying what is
 * malformed. The text is cut at the first `(` into a name and a binding list; the list is then cut
 * at commas and each piece at its first `=`. The first problem ends the parse, so a spec comes
 * back only when the whole text was read.
 */
#include "core/schedule/context_query.hpp"

#include "core/text/fill.hpp"

#include "core/schedule/trigger_error.hpp"
#include "core/text/trim.hpp"

namespace kelno::core::schedule {
namespace {

// True for an empty string too, so the callers test for empty first. The ranges are plain ASCII
// and don't depend on the locale.
bool all_of_set(std::string_view s, bool allow_dot_dash) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || (allow_dot_dash && (c == '.' || c == '-'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::expected<ContextQuerySpec, std::string> parse_context_query(std::string_view text) {
  std::string_view t = trim_white_space(text);
  ContextQuerySpec spec;
  std::size_t open = t.find('(');
  std::string_view name = t;
  std::string_view list;
  bool has_list = false;
  if (open != std::string_view::npos) {
    if (open + 1 == t.size() || t.back() != ')')
      return std::unexpected("missing closing ')' after parameter bindings");
    // `t` has no leading space, so trimming here removes the trailing only.
    name = trim_white_space(t.substr(0, open));
    // Drops both parentheses: `q($a=/x)` has 8 characters with `(` at index 1, so 5 characters
    // from index 2 give `$a=/x`.
    list = t.substr(open + 1, t.size() - open - 2);
    has_list = true;
  }
  if (name.empty() || !all_of_set(name, true))
    return std::unexpected(
        fill("{} is not a saved-query name (allowed: [A-Za-z0-9_.-])", {quote_text(name)}));
  spec.name = std::string(name);
  if (!has_list) return spec;
  if (trim_white_space(list).empty())
    return std::unexpected("empty parameter list — drop the parentheses for a parameterless query");
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = list.find(',', pos);
    std::string_view piece = trim_white_space(list.substr(
        pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Splitting at the first `=` leaves later ones in the pointer, so `$p = /a=b` binds `/a=b`. A
    // pointer can't hold a comma, since the list is already cut there; a trailing comma leaves an
    // empty piece, which fails here.
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(fill("binding {} is not of the form $param = /json/pointer", {quote_text(piece)}));
    std::string_view left = trim_white_space(piece.substr(0, eq));
    std::string_view right = trim_white_space(piece.substr(eq + 1));
    if (left.empty() || left.front() != '$')
      return std::unexpected(fill("parameter {} must start with '$'", {quote_text(left)}));
    std::string_view param = left.substr(1);
    if (param.empty() || !all_of_set(param, false))
      return std::unexpected(
          fill("${} is not a parameter name (allowed: [A-Za-z0-9_])", {param}));
    if (right.empty() || right.front() != '/')
      return std::unexpected(
          fill("pointer {} for ${} must be a JSON pointer starting with '/'",
               {quote_text(right), param}));
    for (const auto& [bound, _] : spec.params)
      if (bound == param) return std::unexpected(fill("parameter ${} is bound twice", {param}));
    spec.params.emplace_back(std::string(param), std::string(right));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return spec;
}

}  // namespace kelno::core::schedule
