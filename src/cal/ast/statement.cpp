#include "cal/ast/statement.hpp"

#include <array>
#include <type_traits>

namespace kelno::cal {

// Every alternative moves without throwing (texts, vectors, optionals and
// boxes), so the node's moves are noexcept as the variant's would be.
static_assert(std::is_nothrow_move_constructible_v<StatementNode::variant>);
static_assert(std::is_nothrow_move_assignable_v<StatementNode::variant>);

StatementNode::StatementNode() = default;
StatementNode::StatementNode(const StatementNode& other) = default;
StatementNode::StatementNode(StatementNode&& other) noexcept = default;
// A copy and then a move, instead of the variant's own copy assignment: that
// would add every alternative's copy assignment to the code compiled here,
// about a third of it. The value assigned is the same.
StatementNode& StatementNode::operator=(const StatementNode& other) {
  if (this != &other) *this = StatementNode(other);
  return *this;
}
StatementNode& StatementNode::operator=(StatementNode&& other) noexcept = default;
StatementNode::~StatementNode() = default;

StatementKind CalStatement::kind() const {
  return std::visit([](const auto& s) { return std::decay_t<decltype(s)>::kind; }, node);
}

const std::optional<Span>& CalStatement::span() const {
  return std::visit([](const auto& s) -> const std::optional<Span>& { return s.span; }, node);
}

std::string_view statement_tag(StatementKind kind) {
  static constexpr std::array<std::string_view, 40> tags{
#define KELNO_CAL_STATEMENT_TAG(kind, tag) std::string_view(tag),
      KELNO_CAL_STATEMENT_KINDS(KELNO_CAL_STATEMENT_TAG)
#undef KELNO_CAL_STATEMENT_TAG
  };
  return tags[static_cast<std::size_t>(kind)];
}

std::string_view set_operator_name(SetOperator op) {
  static constexpr std::array<std::string_view, 3> names{"union", "intersect", "except"};
  return names[static_cast<std::size_t>(op)];
}

}  // namespace kelno::cal
