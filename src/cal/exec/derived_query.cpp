/*
 * Builds a CalQuery by position, so its values must follow the member order.
 */
#include "cal/exec/derived_query.hpp"

namespace kelno::cal {

CalQuery derived_query(const CalQuery& outer, const CalStatement& statement) {
  CalQuery q{statement, {}, outer.with_options, std::nullopt, {}, {}, outer.let_values, {}, outer.version};
  return q;
}

}  // namespace kelno::cal
