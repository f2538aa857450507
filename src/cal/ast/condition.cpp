#include "cal/ast/condition.hpp"

#include <type_traits>

namespace kelno::cal {

// Every alternative moves without throwing, so the node's moves are noexcept
// as the variant's would be.
static_assert(std::is_nothrow_move_constructible_v<ConditionNode::variant>);
static_assert(std::is_nothrow_move_assignable_v<ConditionNode::variant>);

ConditionNode::ConditionNode() = default;
ConditionNode::ConditionNode(const ConditionNode& other) = default;
ConditionNode::ConditionNode(ConditionNode&& other) noexcept = default;
// A copy and then a move, instead of the variant's own copy assignment: that
// would add every alternative's copy assignment to the code compiled here,
// about a third of it. The value assigned is the same.
ConditionNode& ConditionNode::operator=(const ConditionNode& other) {
  if (this != &other) *this = ConditionNode(other);
  return *this;
}
ConditionNode& ConditionNode::operator=(ConditionNode&& other) noexcept = default;
ConditionNode::~ConditionNode() = default;

}  // namespace kelno::cal
