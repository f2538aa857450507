#pragma once
// PipelineStage: one result stage after a statement (JSON tag key "stage").
// Every stage keeps the span of its leading token, never written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cal/ast/condition.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

enum class AggregateFn : std::uint8_t { Sum, Min, Max, Avg };

// SUM, MIN, MAX, AVG in any ASCII case; anything else gives none.
std::optional<AggregateFn> aggregate_from_keyword(std::string_view word);
// "sum", "min", "max", "avg".
std::string_view aggregate_name(AggregateFn fn);

struct ProjectField {
  std::string field;
  std::optional<std::string> alias;
};

namespace stage {
struct Select { static constexpr std::string_view tag = "select"; std::vector<std::string> fields; };
struct OrderBy { static constexpr std::string_view tag = "order_by"; std::string field; bool descending = false; };
struct Limit { static constexpr std::string_view tag = "limit"; std::uint64_t value = 0; };
struct Offset { static constexpr std::string_view tag = "offset"; std::uint64_t value = 0; };
struct Count { static constexpr std::string_view tag = "count"; };
struct First { static constexpr std::string_view tag = "first"; };
struct Subjects { static constexpr std::string_view tag = "subjects"; };
struct Objects { static constexpr std::string_view tag = "objects"; };
struct Hashes { static constexpr std::string_view tag = "hashes"; };
struct GroupBy { static constexpr std::string_view tag = "group_by"; std::vector<std::string> fields; };
struct Aggregate { static constexpr std::string_view tag = "aggregate"; AggregateFn function = AggregateFn::Sum; std::string field; };
struct Project { static constexpr std::string_view tag = "project"; std::vector<ProjectField> fields; };
struct Filter { static constexpr std::string_view tag = "filter"; Condition condition; };
}  // namespace stage

struct PipelineStage {
  using Node = std::variant<stage::Select, stage::OrderBy, stage::Limit, stage::Offset, stage::Count,
                            stage::First, stage::Subjects, stage::Objects, stage::Hashes,
                            stage::GroupBy, stage::Aggregate, stage::Project, stage::Filter>;
  Node node;
  std::optional<Span> span;
};

}  // namespace kelno::cal
