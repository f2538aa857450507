#include "cal/ast/statement.hpp"

#include <array>

namespace kelno::cal {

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
