#pragma once
// DESCRIBE: what the engine says about itself. The target is one of sixteen
// topics; four carry a payload (a grain kind, optional for FIELDS, or a name).
// JSON: a topic without payload is its name as a string; one with a payload
// is an object with the single member name -> payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cal/ast/grain_type_name.hpp"
#include "cal/ast/statement_kind.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

enum class DescribeTopic : std::uint8_t {
  GrainType, Schema, Capabilities, Server, Fields, Templates, Grammar, Queries, Query, Principal,
  Loop, Analyzers, Outcomes, LoopPolicy, Stats, Integrity,
};

// "grain_type", "schema", ..., "loop_policy", "stats", "integrity".
std::string_view describe_topic_name(DescribeTopic topic);

struct DescribeTarget {
  DescribeTopic topic = DescribeTopic::Schema;
  // GrainType always carries a kind; Fields may.
  std::optional<GrainTypePlural> grain_type;
  // The saved-query name of Query, the principal of Principal.
  std::string name;
};

struct DescribeStmt {
  static constexpr StatementKind kind = StatementKind::Describe;
  DescribeTarget target;
  std::optional<Span> span;
};

}  // namespace kelno::cal
