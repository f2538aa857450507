#pragma once
// WHERE conditions judged on one grain result, in three-valued logic: true,
// false, or undecided (none) where the field a leaf needs is missing or
// null. Only true keeps a grain. Nothing here fails: every problem with a
// field reads as "missing".
#include <optional>
#include <string>
#include <string_view>

#include "cal/ast/condition.hpp"
#include "cal/ast/grain_type_name.hpp"
#include "cal/exec/result.hpp"

namespace kelno::cal {

using Truth = std::optional<bool>;

// The value of `name` on `grain`: the special names hash, type/grain_type,
// score and the tool defaults of kind and status first, then a top-level
// field, or a dotted path (an embedded JSON text is entered as JSON; array
// segments are decimal indexes; at most 8 segments after the root).
std::optional<core::Json> resolve_grain_field(const CalGrainResult& grain, std::string_view name);

// One comparison; false wherever the field cannot be compared with the value.
bool grain_matches_condition(const CalGrainResult& grain, std::string_view field, Comparator comparator,
                             const Value& value);

Truth grain_condition_truth(const CalGrainResult& grain, const Condition& condition);

// Whether `name` is a field that some grain kind carries.
bool is_known_type_specific_field(std::string_view name);

// A did-you-mean text for a field the kind does not carry: a field of that
// kind containing (or contained in) the name, else a note that the field
// belongs to another kind, else none.
std::optional<std::string> suggest_field(std::string_view name, GrainTypePlural grain_type);

// The CAL literal text of a value: "a\"b", 0.5, [1, "x"], #hash, $name.
std::string value_to_cal_literal(const Value& value);

}  // namespace kelno::cal
