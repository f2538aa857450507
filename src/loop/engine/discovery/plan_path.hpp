#pragma once
// Dotted paths into a workflow body, and the narrow set of them a model may
// change: an edge's condition or cycle bound and a node's retry count.
// Segments split on every '.', empty ones kept; an array step is a decimal
// index with at most one leading '+'.
#include <string_view>

#include "core/json/json_value.hpp"

namespace kelno::loop {

bool plan_edit_allowed(std::string_view path);
bool plan_value_ok(std::string_view path, const core::Json& value);
// A copy of the value at the path; null when the walk stops.
core::Json plan_get(const core::Json& body, std::string_view path);
// Stores the value at the path; creates the last member of an object (and a
// missing top-level `retries`), never an array element. False when the
// path does not lead anywhere.
bool plan_set(core::Json& body, std::string_view path, const core::Json& value);

}  // namespace kelno::loop
