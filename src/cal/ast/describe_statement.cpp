/*
 * Names a DESCRIBE topic by using its enum value as an index, so the table must keep the
 * enumerators' order: Schema, value 1, gives "schema".
 */
#include "cal/ast/describe_statement.hpp"

#include <array>

namespace kelno::cal {

std::string_view describe_topic_name(DescribeTopic topic) {
  static constexpr std::array<std::string_view, 16> names{
      "grain_type", "schema",   "capabilities", "server",    "fields",   "templates", "grammar", "queries",
      "query",      "principal", "loop",        "analyzers", "outcomes", "loop_policy", "stats", "integrity"};
  return names[static_cast<std::size_t>(topic)];
}

}  // namespace kelno::cal
