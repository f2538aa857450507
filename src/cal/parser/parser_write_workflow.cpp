// Workflow graphs: ADD WORKFLOW and SUPERSEDE with a graph. A graph is one or
// more chains of node names joined by "->"; either side of an arrow may be a
// parallel group "(a, b)", and every node of the left side gets an edge to
// every node of the right side. WHEN "cond" and "* n" after an arrow's right
// side belong to all edges of that arrow, in that order.
#include <algorithm>
#include <cmath>
#include <string>

#include "cal/parser/parser.hpp"

namespace kelno::cal {
namespace {

// Parses workflow graphs into a list of distinct node names and a list of edges, then wraps them
// in an add or a supersede statement. parse_workflow_graph walks the chains, calling
// parse_node_or_group for either side of an arrow, and that calls parse_node_name for single
// names. Both _rest methods run after their caller has consumed the opening part, and they read
// graph, bindings and reason in that order. Names are compared by exact text, so repeating a name
// refers to the same node.
constexpr std::string_view kRetryHint = "* N sets the retry count \xE2\x80\x94 e.g.: a -> b * 3";
constexpr std::string_view kNodeExpected = "node name (identifier or quoted string)";
// The largest 32-bit unsigned value, which a double holds exactly.
constexpr double kMaxRepeat = 4294967295.0;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// CAL-E002 at the current token with its description, or "<end of query>"
// at the default span when none is left.
CalError unexpected_or_default(const Parser& p, std::string expected, std::string hint) {
  const SpannedToken* t = p.current();
  return CalError::unexpected(std::move(expected), t ? t->token.description() : std::string("<end of query>"),
                              p.current_span(), std::move(hint));
}

// The linear search keeps names in order of first appearance: a -> b -> a gives the nodes a, b and
// the edges a to b, b to a.
void add_names(std::vector<std::string>& nodes, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (std::find(nodes.begin(), nodes.end(), n) == nodes.end()) nodes.push_back(n);
  }
}

}  // namespace

// Decides whether another chain follows, both for SUPERSEDE and for the outer graph loop. WITH,
// BIND, BECAUSE and REASON are not in the list, so they end the graph.
bool Parser::at_chain_start() const {
  return at(TokenKind::LParen) || at(TokenKind::StringLiteral) || at(TokenKind::Ident) || at(TokenKind::Query) ||
         at(TokenKind::Run);
}

// Identifiers and quoted strings give their own text, and the listed keywords are accepted as
// lowercase names. The failing cases are told apart only to give a fitting hint.
CalResult<std::string> Parser::parse_node_name() {
  if (at_end()) {
    return std::unexpected(CalError::unexpected("node name after '->'", "<end of query>", std::nullopt,
                                                "the arrow is dangling \xE2\x80\x94 add a target node: a -> b"));
  }
  const SpannedToken& t = *current();
  switch (t.token.kind()) {
    case TokenKind::Ident:
      advance();
      return t.token.text();
    case TokenKind::StringLiteral:
      return parse_string_literal();
    case TokenKind::Query: case TokenKind::Run: case TokenKind::Remember: case TokenKind::Entity:
    case TokenKind::Merge: case TokenKind::Related: case TokenKind::Novelty: case TokenKind::Approve:
    case TokenKind::Reject: case TokenKind::Apply: case TokenKind::Rollback: case TokenKind::Grant:
    case TokenKind::Revoke: case TokenKind::Show:
      advance();
      // Lowercased so that a keyword used as a node gives one name however it was typed.
      return lower(t.token.description());
    case TokenKind::Because: case TokenKind::Reason:
      return std::unexpected(CalError::unexpected(
          std::string(kNodeExpected), t.token.description(), t.span,
          "expected node name after '->' \xE2\x80\x94 the arrow is dangling. Add a target node: a -> b REASON \"...\""));
    case TokenKind::RParen:
      return std::unexpected(CalError::unexpected(
          std::string(kNodeExpected), t.token.description(), t.span,
          "parallel group must contain at least one node \xE2\x80\x94 e.g.: (build, test)"));
    default:
      return std::unexpected(CalError::unexpected(
          std::string(kNodeExpected), t.token.description(), t.span,
          "reserved words (ON, WHEN, BIND, REASON) must be quoted to use as node names"));
  }
}

CalResult<std::vector<std::string>> Parser::parse_node_or_group() {
  std::vector<std::string> names;
  if (!at(TokenKind::LParen)) {
    KELNO_TRY(std::string name, parse_node_name());
    names.push_back(std::move(name));
    return names;
  }
  advance();
  // The group's level is released once its names are read. Groups do not nest, because
  // parse_node_name refuses "(".
  KELNO_TRY_VOID(enter_level());
  // The first name is read outside the loop, so "()" fails, and a comma must be followed by
  // another name.
  KELNO_TRY(std::string first, parse_node_name());
  names.push_back(std::move(first));
  while (eat_exact(TokenKind::Comma)) {
    KELNO_TRY(std::string name, parse_node_name());
    names.push_back(std::move(name));
  }
  leave_level();
  if (!eat_exact(TokenKind::RParen)) {
    return std::unexpected(unexpected_or_default(*this, "')' to close parallel group",
                                                 "close the parallel group with ')' \xE2\x80\x94 e.g.: (build, test) -> deploy"));
  }
  return names;
}

CalResult<Parser::WorkflowGraph> Parser::parse_workflow_graph() {
  WorkflowGraph graph;
  bool any_chain = false;
  // Chains follow one another without a separator: "a -> b c -> d" is two chains. A lone node is a
  // valid chain that adds no edge.
  while (at_chain_start()) {
    KELNO_TRY(std::vector<std::string> left, parse_node_or_group());
    add_names(graph.nodes, left);
    any_chain = true;
    while (at(TokenKind::Arrow)) {
      advance();
      if (at(TokenKind::Arrow)) {
        return std::unexpected(CalError::unexpected(
            "node name after '->'", "another '->'", current_span(),
            "remove the extra '->' \xE2\x80\x94 chain nodes with single arrows: a -> b -> c"));
      }
      KELNO_TRY(std::vector<std::string> right, parse_node_or_group());
      add_names(graph.nodes, right);
      std::optional<std::string> cond;
      // The condition is looked for before the count. In "a -> b * 3 WHEN "x"" the WHEN is left
      // over, ends both loops and is refused below.
      if (eat_exact(TokenKind::When)) {
        KELNO_TRY(cond, parse_string_literal());
      }
      std::optional<std::uint32_t> repeat;
      if (eat_exact(TokenKind::Asterisk)) {
        if (!at(TokenKind::NumberLiteral)) {
          return std::unexpected(unexpected_or_default(*this, "number after '*' for retry count", std::string(kRetryHint)));
        }
        Span number_span = current_span();
        KELNO_TRY(double v, parse_number());
        // Held to the 32-bit range, then cut to its whole part; NaN counts as 0.
        v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, kMaxRepeat);
        // 2.9 becomes 2 and 5000000000 is held at 4294967295. Negative numbers were raised to 0
        // and 0.5 is cut to 0, so both are refused by the next test.
        const auto count = static_cast<std::uint32_t>(std::trunc(v));
        if (count == 0) {
          return std::unexpected(CalError::unexpected("repeat count >= 1", "0", number_span,
                                                      "repeat count must be at least 1 \xE2\x80\x94 e.g.: a -> b * 1"));
        }
        repeat = count;
      }
      // Pairs both sides in full: (a, b) -> (c, d) * 2 adds four edges, each with count 2. Unlike
      // nodes, repeated edges are kept.
      for (const auto& src : left) {
        for (const auto& dst : right) graph.edges.push_back(GraphEdge{src, dst, cond, repeat});
      }
      // The right side becomes the left side of the next arrow, so it may be moved only after its
      // edges are built. Condition and count are declared per arrow and do not carry over.
      left = std::move(right);
    }
  }
  // A WHEN still waiting here follows a lone node or an arrow whose count was already read.
  if (at(TokenKind::When)) {
    return std::unexpected(CalError::unexpected(
        "'->' edge before WHEN condition", "WHEN", current_span(),
        "WHEN must follow a -> edge, not a node \xE2\x80\x94 e.g.: a -> b WHEN \"condition\""));
  }
  if (!any_chain) {
    return std::unexpected(unexpected_or_default(
        *this, "at least one node in workflow graph",
        "workflow body must contain node names and arrows, e.g.: build -> test -> deploy"));
  }
  return graph;
}

// Reads one BIND node = hash. The name is not compared with the graph's nodes at this point.
CalResult<BindClause> Parser::parse_bind_clause() {
  KELNO_TRY_VOID(expect_exact(TokenKind::Bind));
  KELNO_TRY(std::string node, parse_node_name());
  KELNO_TRY_VOID(expect_exact(TokenKind::Eq));
  KELNO_TRY(std::string hash, parse_hash_literal());
  return BindClause{std::move(node), std::move(hash)};
}

CalResult<CalStatement> Parser::parse_add_workflow_rest(const Span& start) {
  AddWorkflowStmt wf;
  KELNO_TRY(wf.name, parse_string_literal());
  // ON cannot start a chain, so without this test it would get the general message about a missing
  // node.
  if (at(TokenKind::On)) {
    return std::unexpected(CalError::unexpected(
        "the plan's graph \xE2\x80\x94 `ON \"...\"` was removed in 1.3; a trigger is now its own grain that points at "
        "this plan (see trigger_add)",
        "ON", current_span(), "declare a trigger with trigger_add('{\"workflow\": \"<this plan's hash>\", ...}')"));
  }
  KELNO_TRY(WorkflowGraph graph, parse_workflow_graph());
  wf.nodes = std::move(graph.nodes);
  wf.edges = std::move(graph.edges);
  // Bindings first, then at most one option list.
  while (!at_end()) {
    // Bindings may repeat, but the option list ends the loop. A BIND after WITH is left for the
    // reason clause, which fails on it.
    if (at(TokenKind::Bind)) {
      KELNO_TRY(BindClause b, parse_bind_clause());
      wf.bindings.push_back(std::move(b));
    } else if (at(TokenKind::With)) {
      KELNO_TRY(wf.with_options, parse_add_with_clause());
      break;
    } else {
      break;
    }
  }
  KELNO_TRY(wf.reason, parse_reason_clause());
  wf.span = span_from(start);
  return CalStatement{std::move(wf)};
}

// Called with the hash already read and the cursor at a chain start. It takes bindings but no
// option list, so a WITH here fails as a missing reason.
CalResult<CalStatement> Parser::parse_supersede_workflow_rest(const Span& start, std::string hash) {
  SupersedeWorkflowStmt wf;
  wf.hash = std::move(hash);
  KELNO_TRY(WorkflowGraph graph, parse_workflow_graph());
  wf.nodes = std::move(graph.nodes);
  wf.edges = std::move(graph.edges);
  while (at(TokenKind::Bind)) {
    KELNO_TRY(BindClause b, parse_bind_clause());
    wf.bindings.push_back(std::move(b));
  }
  KELNO_TRY(wf.reason, parse_reason_clause());
  wf.span = span_from(start);
  return CalStatement{std::move(wf)};
}

}  // namespace kelno::cal
