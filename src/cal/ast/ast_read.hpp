#pragma once
// Reading values, conditions, comparators and saved-query parameters back
// from the JSON form that ast_json.hpp writes.
//
// A tagged node (Value, Condition) is accepted in two shapes: the object the
// writer produces, with its tag under "kind" anywhere among the members, and
// an array holding the tag first and the variant's fields by position.
// Members a variant does not take are passed over unread. Reading is all or
// nothing: the first failure ends it with one message built by the JSON
// module's fixed patterns (missing field, duplicate field, unknown variant,
// invalid type/value/length), so the texts users see are stable.
//
// Where a tag may be given as a variant index: only on nested nodes read from
// a capture (elements of an array value, operands of and/or/not, values held
// by a condition). The outermost node read from text or from a parsed value
// must name its tag as a string.
//
// Nesting: the text readers share the JSON cursor's budget of 127 open
// arrays and objects. Readers of parsed values apply the same budget to the
// value they are given, and every recursive read counts its depth, so no
// input can overflow the stack.
#include <optional>
#include <string>
#include <vector>

#include "cal/ast/condition.hpp"
#include "cal/ast/value.hpp"
#include "core/json/buffered_json.hpp"
#include "core/json/json_error.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_value.hpp"
#include "core/schedule/schedule.hpp"

namespace kelno::cal {

// --- values -------------------------------------------------------------------

// Reads the value at the cursor in place and leaves the cursor just behind
// it. JSON null gives none. Errors carry the cursor's position.
core::JsonResult<std::optional<Value>> optional_value_from_text(core::JsonCursor& cursor);
// The same over a parsed value; errors carry no position.
core::JsonResult<std::optional<Value>> optional_value_from_json(const core::Json& json);
// One value from a capture; null is refused like any non-object, non-array.
core::JsonResult<Value> value_from_buffered(const core::BufferedJson& json);
// A capture that must be an array; each element read as a value, in order.
core::JsonResult<std::vector<Value>> value_list_from_buffered(const core::BufferedJson& json);

// --- conditions and comparators -------------------------------------------------

// The outermost condition of a stored predicate.
core::JsonResult<Condition> condition_from_json(const core::Json& json);
// A nested condition (its tag may be a variant index).
core::JsonResult<Condition> condition_from_buffered(const core::BufferedJson& json);
// A string tag, or an object with a single member naming the comparator.
core::JsonResult<Comparator> comparator_from_buffered(const core::BufferedJson& json);

// The field paths a condition's leaves name, ascending by bytes, each once.
// For a composite trigger's gate these are the member aliases it references.
std::vector<std::string> referenced_fields(const Condition& condition);

// A predicate reader for the trigger authoring check: reads the predicate
// with condition_from_json and gives its referenced fields; a refusal is
// TRG-E001 "stored predicate is unreadable: {message}".
core::schedule::PredicateReader make_condition_predicate_reader();

// --- saved-query parameters -----------------------------------------------------

// One element of a parameter list, at the cursor: an object with "name" and
// an optional "default", or the array [name, default].
core::JsonResult<QueryParam> query_param_from_text(core::JsonCursor& cursor);
// The stored "params" array at the cursor; consumes exactly that value.
core::JsonResult<std::vector<QueryParam>> query_params_from_text(core::JsonCursor& cursor);
// The same list from a parsed value (a run's pinned parameters).
core::JsonResult<std::vector<QueryParam>> query_params_from_json(const core::Json& json);

}  // namespace kelno::cal
