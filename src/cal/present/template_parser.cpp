/*
 * Turns template text into a tree of nodes by recursive descent. parse_list reads text and tags,
 * hands {{#...}} tags to parse_block, and that goes back into parse_list for each body; all of
 * them move one shared cursor, pos, forward through the same text. Filter names and arguments are
 * checked as each variable tag is read, while most variable names are checked afterwards, when
 * parse_template walks the finished tree with validate_variables. parse_template_any comes before
 * all this and sends sectioned sources down their own route. The first error ends the parse and is
 * returned through every level.
 */
#include <algorithm>
#include <array>
#include <string>

#include "cal/present/pattern_cache.hpp"
#include "cal/present/template.hpp"
#include "cal/present/template_sections.hpp"
#include "cal/present/text_util.hpp"
#include "core/json/debug_quote.hpp"

namespace kelno::cal {
namespace {

using present_detail::contains_ws;
using present_detail::find_ws;
using present_detail::parse_unsigned;
using present_detail::trim_ws;

CalError syntax(std::string text) { return CalError(CalErrorKind::TemplateSyntax, {std::move(text)}); }

// Names accepted both bare and after "grain.". The array size is written out, so it must change
// with the list: too small a size does not compile, and too large a one leaves empty entries at
// the end that would make an empty name count as known.
constexpr std::array<std::string_view, 78> kFieldNames = {
    "subject",       "relation",       "object",         "namespace",   "user_id",
    "confidence",    "importance",     "created_at",     "valid_from",  "valid_to",
    "system_valid_from", "system_valid_to", "tags",      "session_id",  "content",
    "summary",       "source_hash",    "source_hashes",  "key",         "count",
    "actor",         "action",         "participants",   "entity",      "state_value",
    "validity",      "name",           "nodes",          "edges",       "bindings",
    "retries",       "trigger",        "node_count",     "edge_count",  "status",
    "tool_name",     "tool_content",   "input",          "is_error",    "duration_ms",
    "output_schema", "kind",           "tool_description", "input_schema", "executor_uri",
    "runtime",       "runtime_limits", "capabilities",   "locked_params", "examples",
    "annotations",   "spec_hash",      "tool_call_id",   "call_batch_id", "observer",
    "observed",      "sensory_data",   "sensor",         "value",       "unit",
    "title",         "description",    "goal_state",     "assigned_to", "priority",
    "parent_hash",   "premises",       "conclusion",     "agreement_level", "agreement",
    "consenter",     "scope",          "granted",        "expires_at",  "grantee_did",
    "subject_did",   "is_withdrawal",  "basis"};

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts $ followed by a letter or underscore, then letters, digits or underscores, ASCII only.
// $_x and $a1 pass; a lone $ and $1a do not.
bool is_user_variable(std::string_view name) {
  if (name.size() < 2 || name[0] != '$') return false;
  if (!is_ascii_alpha(name[1]) && name[1] != '_') return false;
  return std::all_of(name.begin() + 2, name.end(),
                     [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; });
}

// Leaves rest untouched when the prefix is absent. parse_block depends on this: for a bare "each"
// or "if" its rest is still empty, which means the default list for each and a missing field name
// for if.
bool after_prefix(std::string_view name, std::string_view prefix, std::string_view& rest) {
  if (!name.starts_with(prefix)) return false;
  rest = name.substr(prefix.size());
  return true;
}

// What a node list stopped at: its close tag or the end of the text, or an
// {{else}} that splits the enclosing if form.
struct ParsedList {
  NodeList nodes;
  // When set, pos stands just past {{else}} and the close tag has not been read yet, so the caller
  // still has to parse the second half.
  bool stopped_at_else = false;
};

// Refuses at parse time what the filters would otherwise hide at render time behind a default or
// an empty result. Filters not named here accept any arguments, which includes strip_prefix,
// strip_suffix and join.
std::expected<void, CalError> check_filter_args(const Filter& f) {
  const auto& args = f.args;
  if (f.name == "get") {
    if (args.empty() || args[0].empty())
      return std::unexpected(syntax("get requires a dotted path, e.g. get(\"error.code\")"));
    // A path has one more segment than it has dots, so error.code counts as 2. The limit is the
    // same constant that get applies while walking the JSON.
    std::size_t segments = static_cast<std::size_t>(std::count(args[0].begin(), args[0].end(), '.')) + 1;
    if (segments > kMaxGetSegments)
      return std::unexpected(syntax("get path " + core::quote_debug(args[0]) + " is " +
                                    std::to_string(segments) + " segments deep (max " +
                                    std::to_string(kMaxGetSegments) + ")"));
  } else if (f.name == "date") {
    if (f.arg && f.arg->size() > kMaxDateFormatBytes)
      return std::unexpected(syntax("date format string too long (" + std::to_string(f.arg->size()) +
                                    " chars, max 256)"));
  } else if (f.name == "split") {
    if (args.empty() || args[0].empty())
      return std::unexpected(syntax("split requires a separator, e.g. split(\"]\", 0)"));
    if (args.size() >= 2 && !parse_unsigned(args[1]))
      return std::unexpected(syntax("split index " + core::quote_debug(args[1]) + " is not a number"));
  } else if (f.name == "match") {
    if (args.empty() || args[0].empty())
      return std::unexpected(syntax("match requires a pattern, e.g. match(\"[A-Z]+-[0-9]+\")"));
    // The length test stands before cached_pattern, so an overlong pattern is refused without
    // being compiled.
    if (args[0].size() > kMaxMatchPatternBytes)
      return std::unexpected(syntax("match pattern too long (" + std::to_string(args[0].size()) +
                                    " chars, max " + std::to_string(kMaxMatchPatternBytes) + ")"));
    if (!cached_pattern(args[0]))
      return std::unexpected(syntax(
          "match pattern " + core::quote_debug(args[0]) +
          " does not compile. Note this is the RE2 regex dialect: no backreferences and no "
          "lookaround (they are what make a pattern engine backtrack, and a template runs over "
          "untrusted grain text on every turn), and `]` inside a class must be escaped \xE2\x80\x94 "
          "write \\[([^\\]]+)\\] rather than [[]([^]]+)[]]"));
    // Only the number's form is checked. A group the pattern does not have passes here and yields
    // empty text when the filter runs.
    if (args.size() >= 2 && !parse_unsigned(args[1]))
      return std::unexpected(
          syntax("match capture group " + core::quote_debug(args[1]) + " is not a number"));
  } else if (f.name == "between") {
    // Exactly two pieces are needed, so a third one is an error and is not ignored.
    if (args.size() != 2 || args[0].empty() || args[1].empty())
      return std::unexpected(syntax("between requires two delimiters, e.g. between(\"[\", \"]\")"));
  } else if (f.name == "truncate") {
    // Without an argument truncate is fine and uses its default length; the range applies only to
    // a length the template gives.
    if (f.arg) {
      auto n = parse_unsigned(*f.arg);
      if (!n)
        return std::unexpected(syntax("truncate argument \"" + *f.arg + "\" is not a valid number"));
      if (*n < 1 || *n > kMaxTruncate)
        return std::unexpected(
            syntax("truncate argument " + std::to_string(*n) + " out of range [1, 100000]"));
    }
  }
  return {};
}

// Declared early because parse_list, parse_block and parse_body call one another. A close_tag of
// nullopt means the top level, which ends at the end of the text. inside_each stays true for
// everything below an each block, and else_allowed holds for this list alone, not for the lists
// nested in it.
std::expected<ParsedList, CalError> parse_list(std::string_view text, std::size_t& pos,
                                               std::size_t depth, bool inside_each,
                                               std::optional<std::string_view> close_tag,
                                               bool else_allowed);

// The body of a block opened by a tag; the caller has already moved `pos`
// past the opening tag.
std::expected<NodeList, CalError> parse_body(std::string_view text, std::size_t& pos,
                                             std::size_t depth, bool inside_each,
                                             std::string_view close_tag) {
  // Passing false for else_allowed makes {{else}} an error directly inside each, grain_type,
  // inverted and field sections, and in the second half of an if.
  auto r = parse_list(text, pos, depth, inside_each, close_tag, false);
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(r->nodes);
}

// Tries the keyword forms first and treats what is left as a field section. The prefixes include
// their space, so a name that merely starts with "if" is not taken for the keyword. For the same
// reason {{#grain_type "x"}} selects by type, whereas {{#grain_type}} alone reaches the end and
// becomes a section on the variable grain_type.
std::expected<TemplateNode, CalError> parse_block(std::string_view text, std::size_t& pos,
                                                  std::size_t depth, bool inside_each,
                                                  std::string_view block) {
  std::string_view rest;
  if (block == "each" || after_prefix(block, "each ", rest)) {
    // The flag is handed down through if, inverted and type blocks, so an each hidden deeper
    // inside another each is refused too.
    if (inside_each) return std::unexpected(CalError(CalErrorKind::NestedEachBlock, {}));
    std::string_view arg = trim_ws(rest);
    if (arg.empty()) arg = "grains";
    if (arg != "grains")
      return std::unexpected(
          syntax("{{#each}} only supports \"grains\", got \"" + std::string(arg) + "\""));
    auto body = parse_body(text, pos, depth + 1, true, "each");
    if (!body) return std::unexpected(std::move(body).error());
    return TemplateNode{EachBlock{"grains", std::move(*body)}};
  }
  if (block == "if" || after_prefix(block, "if ", rest)) {
    std::string field(trim_ws(rest));
    if (field.empty()) return std::unexpected(syntax("{{#if}} requires a field name"));
    // For {{#if a}}x{{else}}y{{/if}} this call reads x and stops past {{else}}; the parse_body
    // call below then reads y up to {{/if}}. Without an {{else}} the first call consumes the close
    // tag itself and else_nodes stays empty.
    auto then_part = parse_list(text, pos, depth + 1, inside_each, "if", true);
    if (!then_part) return std::unexpected(std::move(then_part).error());
    NodeList else_nodes;
    if (then_part->stopped_at_else) {
      auto else_part = parse_body(text, pos, depth + 1, inside_each, "if");
      if (!else_part) return std::unexpected(std::move(else_part).error());
      else_nodes = std::move(*else_part);
    }
    return TemplateNode{IfBlock{std::move(field), std::move(then_part->nodes), std::move(else_nodes)}};
  }
  if (after_prefix(block, "grain_type ", rest)) {
    // The type name may be quoted or bare, with the same result. It is not compared with any list
    // of types here.
    std::string type_name = unquote(rest).value_or(std::string());
    auto body = parse_body(text, pos, depth + 1, inside_each, "grain_type");
    if (!body) return std::unexpected(std::move(body).error());
    return TemplateNode{GrainTypeBlock{std::move(type_name), std::move(*body)}};
  }
  if (contains_ws(block))
    return std::unexpected(syntax("unknown section type \"" + std::string(block) + "\""));
  // A field section's name is checked as it opens, before its body.
  if (auto ok = validate_variable_name(block); !ok) return std::unexpected(std::move(ok).error());
  std::string field(block);
  auto body = parse_body(text, pos, depth + 1, inside_each, field);
  if (!body) return std::unexpected(std::move(body).error());
  // A field section is stored as an if without an else part, so {{#tags}}x{{/tags}} and {{#if
  // tags}}x{{/if}} give the same tree. They differ in the source: the section is closed by its own
  // field name and cannot hold its own {{else}}.
  return TemplateNode{IfBlock{std::move(field), std::move(*body), {}}};
}

std::expected<ParsedList, CalError> parse_list(std::string_view text, std::size_t& pos,
                                               std::size_t depth, bool inside_each,
                                               std::optional<std::string_view> close_tag,
                                               bool else_allowed) {
  // The top level is depth 0 and each block body adds one. This limit also bounds the recursion of
  // the functions that later walk the tree, such as validate_variables.
  if (depth > kMaxTemplateDepth)
    return std::unexpected(
        CalError(CalErrorKind::TemplateNestingTooDeep, {std::to_string(kMaxTemplateDepth)}));
  ParsedList out;
  const std::size_t n = text.size();
  while (pos < n) {
    if (!(pos + 1 < n && text[pos] == '{' && text[pos + 1] == '{')) {
      // No "{{" starts at pos here, so next lies beyond it: the loop moves forward each time and
      // no empty text node is made. A single brace is plain text, so "a{b{{c}}" gives the text
      // "a{b" before the tag.
      std::size_t next = text.find("{{", pos);
      if (next == std::string_view::npos) next = n;
      out.nodes.push_back(TemplateNode{TextNode{std::string(text.substr(pos, next - pos))}});
      pos = next;
      continue;
    }
    // The tag ends at the "}}" that balances its "{{".
    std::size_t i = pos + 2;
    int counter = 1;
    std::optional<std::size_t> tag_end;
    while (i < n) {
      if (i + 1 < n && text[i] == '{' && text[i + 1] == '{') {
        ++counter;
        i += 2;
        continue;
      }
      if (i + 1 < n && text[i] == '}' && text[i + 1] == '}') {
        --counter;
        if (counter == 0) {
          tag_end = i;
          break;
        }
      }
      ++i;
    }
    if (!tag_end) return std::unexpected(syntax("unclosed template tag (missing `}}`)"));
    std::string_view content = trim_ws(text.substr(pos + 2, *tag_end - (pos + 2)));
    // The cursor passes the tag before the tag is interpreted, because parse_block and parse_body
    // start reading the body at pos.
    pos = *tag_end + 2;

    if (content.empty()) return std::unexpected(syntax("empty variable name"));
    // A close tag must name the innermost open block, so blocks cannot overlap. At the top level
    // there is nothing to close and any close tag is an error. Spaces are trimmed, so {{/ if }}
    // closes an if.
    if (content.front() == '/') {
      std::string_view name = trim_ws(content.substr(1));
      if (close_tag && name == *close_tag) return out;
      return std::unexpected(syntax("unexpected closing tag \"" + std::string(name) + "\""));
    }
    if (content.front() == '!') {
      out.nodes.push_back(TemplateNode{CommentNode{std::string(trim_ws(content.substr(1)))}});
      continue;
    }
    // Has to be tested before the variable case at the end, which would otherwise read else as a
    // variable name.
    if (content == "else") {
      // Only the then-branch of an if form may be split; a second {{else}}
      // in the same form is refused rather than given an arbitrary meaning.
      if (!else_allowed) return std::unexpected(syntax("{{else}} without matching {{#if}}"));
      out.stopped_at_else = true;
      return out;
    }
    if (content.front() == '^') {
      std::string field(trim_ws(content.substr(1)));
      if (field.empty()) return std::unexpected(syntax("{{^}} requires a field name"));
      // The section is closed by its field name, as in {{^tags}}none{{/tags}}. Unlike the field of
      // a {{#...}} section, this name is not checked here but later, by validate_variables.
      auto body = parse_body(text, pos, depth + 1, inside_each, field);
      if (!body) return std::unexpected(std::move(body).error());
      out.nodes.push_back(TemplateNode{InvertedBlock{std::move(field), std::move(*body)}});
      continue;
    }
    if (content.front() == '#') {
      auto node = parse_block(text, pos, depth, inside_each, trim_ws(content.substr(1)));
      if (!node) return std::unexpected(std::move(node).error());
      out.nodes.push_back(std::move(*node));
      continue;
    }
    auto var = parse_variable_and_filters(content);
    if (!var) return std::unexpected(std::move(var).error());
    out.nodes.push_back(TemplateNode{VariableNode{std::move(var->name), std::move(var->filters)}});
  }
  // The text ran out. That is the normal end for the top level, but an open block still lacks its
  // close tag.
  if (close_tag)
    return std::unexpected(syntax("unclosed {{#" + std::string(*close_tag) + "}} block"));
  return out;
}

}  // namespace

// The names a template may use after a pipe; a new filter needs an entry here and one in kFilters,
// where the function is found. The list is built on first use and lives as long as the program, so
// callers may keep the reference.
const std::vector<std::string_view>& template_filter_names() {
  static const std::vector<std::string_view> names = {
      "truncate", "date",       "relative", "humanize",     "percent",      "uppercase",
      "lowercase", "json",      "default",  "join",         "first_line",   "split",
      "strip_prefix", "strip_suffix", "between", "match", "get"};
  return names;
}

// Looks only at plain field names. Prefixed names such as grain.subject, user variables and names
// like _index give false, although validate_variable_name accepts them.
bool is_known_field_name(std::string_view name) { return one_of(name, kFieldNames); }

// Lets a caller parse from a position, depth and each state of its own. On success pos has moved
// past what was read, including the closing tag.
std::expected<NodeList, CalError> parse_nodes(std::string_view text, std::size_t& pos,
                                              std::size_t depth, bool inside_each,
                                              std::optional<std::string_view> close_tag) {
  auto r = parse_list(text, pos, depth, inside_each, close_tag, close_tag && *close_tag == "if");
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(r->nodes);
}

// Splits the tag at pipes outside quotes, takes the first piece as the variable and the others as
// filters in the order written. In subject | default("a|b") the quoted pipe is kept, so there is
// one filter with the argument a|b.
std::expected<ParsedVariable, CalError> parse_variable_and_filters(std::string_view content) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  char quote = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '|') {
      pieces.push_back(content.substr(start, i - start));
      start = i + 1;
    }
  }
  // A single pipe at the very end is dropped, so name| is just the variable, while name|| still
  // leaves an empty piece and is an error. Empty content pushes one empty piece, so pieces.front()
  // below is valid in every case.
  if (!(start == content.size() && !content.empty() && content.back() == '|'))
    pieces.push_back(content.substr(start));

  ParsedVariable out;
  out.name = std::string(trim_ws(pieces.front()));
  if (out.name.empty()) return std::unexpected(syntax("empty variable name"));
  const auto& names = template_filter_names();
  for (std::size_t k = 1; k < pieces.size(); ++k) {
    std::string_view piece = trim_ws(pieces[k]);
    if (piece.empty()) return std::unexpected(syntax("empty filter name"));
    Filter f;
    std::optional<std::string_view> arg_text;
    // An argument can be written as truncate(20) or truncate 20. The bracket is looked for first,
    // so a bracket anywhere in the piece selects the call form. The last closing bracket ends the
    // argument, which lets default("a)") keep the one inside its quotes.
    if (auto open = piece.find('('); open != std::string_view::npos) {
      f.name = std::string(trim_ws(piece.substr(0, open)));
      std::string_view after = piece.substr(open + 1);
      if (auto close = after.rfind(')'); close != std::string_view::npos) after = after.substr(0, close);
      arg_text = trim_ws(after);
    } else if (auto ws = find_ws(piece)) {
      f.name = std::string(piece.substr(0, ws->first));
      arg_text = trim_ws(piece.substr(ws->first));
    } else {
      f.name = std::string(piece);
    }
    if (arg_text) {
      // Both forms are kept because they differ. For "[", "]" the pieces are [ and ], but
      // unquoting the text as a whole strips only its outermost quotes, which is of no use to
      // between. For an unquoted %Y, %m the whole text keeps the comma that a date format needs.
      f.args = split_filter_args(*arg_text);
      f.arg = unquote(*arg_text).value_or(std::string());
    }
    if (std::find(names.begin(), names.end(), f.name) == names.end())
      return std::unexpected(CalError(CalErrorKind::UnknownTemplateFilter, {f.name}));
    if (auto ok = check_filter_args(f); !ok) return std::unexpected(std::move(ok).error());
    out.filters.push_back(std::move(f));
  }
  return out;
}

// The complete set of names a template may use; a new variable has to be added here or templates
// using it are refused. grain.subject passes through kFieldNames and group.key.2 through
// group_key_index, while group.key.4 fails.
std::expected<void, CalError> validate_variable_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kBare = {
      "hash", "grain_type", "score", "_index", "_count", "_first", "_last", "_now"};
  static constexpr std::array<std::string_view, 8> kGrain = {
      "type", "tags", "hash", "score", "is_summary", "is_full", "relative_time", "humanized_relation"};
  static constexpr std::array<std::string_view, 4> kAssembly = {"name", "intent", "grain_count",
                                                                "source_count"};
  static constexpr std::array<std::string_view, 5> kBudget = {"used", "unit", "total", "remaining",
                                                              "utilization"};
  static constexpr std::array<std::string_view, 6> kSource = {"label",    "index",       "priority",
                                                              "truncated", "grain_count", "tokens_used"};
  std::string_view rest;
  // Each prefix test sets rest before the lookup beside it reads it, so the && order matters. If
  // the lookup fails, the next matching prefix overwrites rest.
  bool ok = is_user_variable(name) || one_of(name, kBare) || one_of(name, kFieldNames) ||
            name == "timestamp" || name == "disclosure.level" ||
            (after_prefix(name, "grain.", rest) && (one_of(rest, kGrain) || one_of(rest, kFieldNames))) ||
            (after_prefix(name, "assembly.", rest) && one_of(rest, kAssembly)) ||
            (after_prefix(name, "budget.", rest) && one_of(rest, kBudget)) ||
            (after_prefix(name, "source.", rest) && one_of(rest, kSource)) ||
            (after_prefix(name, "group.", rest) &&
             (rest == "count" || rest == "key" || group_key_index(rest).has_value()));
  if (ok) return {};
  return std::unexpected(CalError(CalErrorKind::UnknownTemplateVariable, {std::string(name)}));
}

// Walks the tree in source order, a block's own field before its contents, and returns the first
// failure. An each block has no variable name to check, and the type name of a type block is not
// checked.
std::expected<void, CalError> validate_variables(const NodeList& nodes) {
  for (const TemplateNode& node : nodes) {
    // Starts as success, so text and comment nodes, which match no branch, pass.
    std::expected<void, CalError> r;
    if (const auto* v = std::get_if<VariableNode>(&node.kind)) {
      r = validate_variable_name(v->name);
    } else if (const auto* b = std::get_if<IfBlock>(&node.kind)) {
      r = validate_variable_name(b->field);
      if (r) r = validate_variables(b->then_nodes);
      if (r) r = validate_variables(b->else_nodes);
    } else if (const auto* inv = std::get_if<InvertedBlock>(&node.kind)) {
      r = validate_variable_name(inv->field);
      if (r) r = validate_variables(inv->body);
    } else if (const auto* e = std::get_if<EachBlock>(&node.kind)) {
      r = validate_variables(e->body);
    } else if (const auto* g = std::get_if<GrainTypeBlock>(&node.kind)) {
      r = validate_variables(g->body);
    }
    if (!r) return r;
  }
  return {};
}

// Splits at commas outside quotes: "a,b", 2 gives a,b and 2. Empty text gives no pieces at all,
// which is how the argument checks recognise a missing argument.
std::vector<std::string> split_filter_args(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_quotes = false;
  char open = 0;
  bool escaped = false;
  bool comma_seen = false;
  for (char c : text) {
    if (in_quotes) {
      // Within quotes a backslash stops the next character from ending the string. Both characters
      // stay in the piece, since nothing later removes the backslash.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == open) {
        in_quotes = false;
      }
      current.push_back(c);
      continue;
    }
    if (c == '"' || c == '\'') {
      in_quotes = true;
      open = c;
      current.push_back(c);
    } else if (c == ',') {
      out.emplace_back(trim_ws(current));
      current.clear();
      comma_seen = true;
    } else {
      current.push_back(c);
    }
  }
  std::string_view last = trim_ws(current);
  // After a comma the last piece counts even when empty, so "x", gives two pieces, x and an empty
  // one.
  if (!last.empty() || comma_seen) out.emplace_back(last);
  // Quotes come off only now because they protect spaces from the trimming above: the argument " "
  // stays a single space instead of vanishing.
  for (std::string& piece : out) piece = unquote(piece).value_or(std::string());
  return out;
}

// Strips one pair of matching quotes, single or double. Blank text gives nullopt and "" gives an
// empty string, though the callers here turn nullopt into an empty string as well. A lone quote or
// a mismatched pair is left as it is.
std::optional<std::string> unquote(std::string_view text) {
  text = trim_ws(text);
  if (text.empty()) return std::nullopt;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

// Accepts exactly key.0 to key.3 and returns the number. Signs, letters, a missing digit and
// leading zeros such as key.03 all give nullopt, so each index has a single spelling.
std::optional<std::size_t> group_key_index(std::string_view text) {
  if (!text.starts_with("key.")) return std::nullopt;
  std::string_view digits = text.substr(4);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_ascii_digit)) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  if (digits.size() > 1) return std::nullopt;  // every value of two digits is at least 10
  std::size_t value = static_cast<std::size_t>(digits.front() - '0');
  if (value >= 4) return std::nullopt;
  return value;
}

// Reports an each block at any depth, looking into both halves of an if and into inverted and type
// bodies. It stops at the first one found.
bool nodes_contain_each(const NodeList& nodes) {
  for (const TemplateNode& node : nodes) {
    if (std::holds_alternative<EachBlock>(node.kind)) return true;
    if (const auto* b = std::get_if<IfBlock>(&node.kind)) {
      if (nodes_contain_each(b->then_nodes) || nodes_contain_each(b->else_nodes)) return true;
    } else if (const auto* inv = std::get_if<InvertedBlock>(&node.kind)) {
      if (nodes_contain_each(inv->body)) return true;
    } else if (const auto* g = std::get_if<GrainTypeBlock>(&node.kind)) {
      if (nodes_contain_each(g->body)) return true;
    }
  }
  return false;
}

// The size limit comes before any parsing, and its error carries both the actual and the allowed
// size. Names are checked only once the tree is complete, so a syntax error anywhere is reported
// ahead of an unknown variable, except for field sections, whose names are checked as they open.
std::expected<Template, CalError> parse_template(std::string_view source) {
  if (source.size() > kMaxTemplateBytes)
    return std::unexpected(CalError(CalErrorKind::TemplateTooLarge,
                                    {std::to_string(source.size()), std::to_string(kMaxTemplateBytes)}));
  std::size_t pos = 0;
  auto nodes = parse_nodes(source, pos, 0, false, std::nullopt);
  if (!nodes) return std::unexpected(std::move(nodes).error());
  if (auto ok = validate_variables(*nodes); !ok) return std::unexpected(std::move(ok).error());
  // The null last member marks a plain template, whose content is in the nodes.
  return Template{std::string(source), std::move(*nodes), nullptr};
}

std::expected<Template, CalError> parse_template_any(std::string_view source) {
  // A sectioned source gives a Template with an empty node list and its content behind the shared
  // pointer, the reverse of the plain form, so code using a Template has to look at that pointer
  // first. An error in a sectioned source is final; it is not tried again as a plain template.
  if (auto texts = parse_sectioned_source(source)) {
    auto sections = parse_sections(*texts);
    if (!sections) return std::unexpected(std::move(sections).error());
    return Template{std::string(source), {},
                    std::make_shared<const TemplateSections>(std::move(*sections))};
  }
  return parse_template(source);
}

}  // namespace kelno::cal
