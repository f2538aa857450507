#pragma once
// Binding a saved query's parameters into its body.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cal/ast/condition.hpp"
#include "cal/ast/value.hpp"
#include "cal/cal_error.hpp"
#include "cal/span.hpp"

namespace kelno::cal {

// Parameter name (without "$") and value, in the order given.
using QueryBindings = std::vector<std::pair<std::string, Value>>;

// The body with each `$name` token that has a value (a default, or a
// binding, the later binding winning) replaced by the value's CAL literal.
// Fails with CAL-E056 for the first required parameter without a value;
// appends a CAL-W006 text for each binding the query does not declare,
// which is still bound.
std::expected<std::string, CalError> bind_query_body(std::string_view query_name, std::string_view body,
                                                     const std::vector<QueryParam>& declared,
                                                     const QueryBindings& supplied, const std::optional<Span>& span,
                                                     std::vector<std::string>& warnings);

}  // namespace kelno::cal
