#pragma once
// Condition: a WHERE condition tree (JSON tag key "kind"). And/Or always
// have two operands; chains nest to the left. Every node may carry the span
// of its place in the text, which no JSON form writes.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cal/ast/box.hpp"
#include "cal/ast/value.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

struct Condition;

struct ComparisonCond {
  static constexpr std::string_view tag = "comparison";
  std::string field;
  Comparator comparator = Comparator::Eq;
  Value value;
};
struct InCond {
  static constexpr std::string_view tag = "in";
  std::string field;
  std::vector<Value> values;
};
struct NotInCond {
  static constexpr std::string_view tag = "not_in";
  std::string field;
  std::vector<Value> values;
};
struct IsNullCond {
  static constexpr std::string_view tag = "is_null";
  std::string field;
};
struct IsNotNullCond {
  static constexpr std::string_view tag = "is_not_null";
  std::string field;
};
struct ContainsCond {
  static constexpr std::string_view tag = "contains";
  std::string field;
  std::string value;
};
struct StartsWithCond {
  static constexpr std::string_view tag = "starts_with";
  std::string field;
  std::string value;
};
struct AndCond {
  static constexpr std::string_view tag = "and";
  Box<Condition> left;
  Box<Condition> right;
};
struct OrCond {
  static constexpr std::string_view tag = "or";
  Box<Condition> left;
  Box<Condition> right;
};
struct NotCond {
  static constexpr std::string_view tag = "not";
  Box<Condition> inner;
};
struct IsCategoryCond {
  static constexpr std::string_view tag = "is_category";
  std::string field;
  std::string category;  // lower case relation category name
};

// The condition variant, its copies, moves and destruction compiled once, in
// condition.cpp, rather than in every unit that holds a condition.
class ConditionNode : public std::variant<ComparisonCond, InCond, NotInCond, IsNullCond, IsNotNullCond,
                                          ContainsCond, StartsWithCond, AndCond, OrCond, NotCond,
                                          IsCategoryCond> {
 public:
  using variant::variant;
  ConditionNode();
  ConditionNode(const ConditionNode& other);
  ConditionNode(ConditionNode&& other) noexcept;
  ConditionNode& operator=(const ConditionNode& other);
  ConditionNode& operator=(ConditionNode&& other) noexcept;
  ~ConditionNode();
};

struct Condition {
  using Node = ConditionNode;
  Node node;
  std::optional<Span> span;
};

struct WhereClause {
  std::optional<Span> span;  // of WHERE (or the AND standing for it)
  Condition condition;
};

// One declared parameter of a saved query.
struct QueryParam {
  std::string name;  // without the dollar sign
  std::optional<Value> default_value;
};

}  // namespace kelno::cal
