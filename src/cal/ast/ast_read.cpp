/*
 * Reads values, conditions and comparators of the syntax tree from JSON, and lists the fields a
 * condition names. Input comes as a parsed tree, a buffered capture or, for values, a text cursor.
 * Values and conditions are read in two steps: the tag gives a variant index, then the variant's
 * fields are filled through typed slots, which call back into the same readers for nested nodes. A
 * depth count goes down with these calls and stops them at kNestingLimit. The first error ends the
 * read and is returned, so no partly filled node reaches the caller.
 */
#include "cal/ast/ast_read.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json/json_extract.hpp"
#include "core/schedule/trigger_error.hpp"

namespace kelno::cal {
namespace {

using core::BufferedJson;
using core::JsonError;
using core::JsonResult;

// Every recursive read counts the nodes open above it, this one included;
// like the text reader's budget, the 128th fails.
constexpr std::size_t kNestingLimit = core::JsonCursor::kDepthLimit;

// Shared by the recursive readers and by check_json_depth, so input that is too deep gives the
// same message wherever it is noticed.
JsonError too_deep() { return JsonError("recursion limit exceeded"); }

// What a tagged enum needs for its tag: its own description, the tag values
// in declaration order and the range text for a tag given as an index.
struct EnumShape {
  std::string_view description;
  std::span<const std::string_view> tags;
  std::string_view index_range;
};

// The position of a tag is the case number in build_value: "hash" is at 4, so case 4 builds a
// HashValue. Reordering one without the other would read a node as the wrong variant.
constexpr std::array<std::string_view, 6> kValueTags = {"string", "number", "boolean",
                                                        "array",  "hash",   "parameter"};
// Positions are the case numbers in build_condition, for example "not" at 9. They are also what a
// numeric tag refers to, so a reordering changes the meaning of such input.
constexpr std::array<std::string_view, 11> kConditionTags = {
    "comparison", "in", "not_in", "is_null", "is_not_null", "contains", "starts_with",
    "and",        "or", "not",    "is_category"};
// comparator_from_buffered casts the position straight to Comparator, so this order must match the
// enumerators.
constexpr std::array<std::string_view, 6> kComparatorTags = {"eq", "not_eq", "gte", "lte", "gt", "lt"};

// The count in the range text is written by hand, while read_tag checks against tags.size(). A new
// variant has to change both the tag array and this text.
constexpr EnumShape kValueShape{"internally tagged enum Value", kValueTags, "variant index 0 <= i < 6"};
constexpr EnumShape kConditionShape{"internally tagged enum Condition", kConditionTags,
                                    "variant index 0 <= i < 11"};

// Compares names exactly, case included, and returns the position. The error is given the whole
// tag list, so it can name what was expected.
JsonResult<std::size_t> tag_by_name(std::string_view given, std::span<const std::string_view> tags) {
  for (std::size_t i = 0; i < tags.size(); ++i)
    if (tags[i] == given) return i;
  return std::unexpected(core::unknown_variant(given, tags));
}

// The tag's value. A non-negative integer names the variant by position, but
// only where the caller allows it (nested nodes read from a capture).
JsonResult<std::size_t> read_tag(const BufferedJson& tag, const EnumShape& shape, bool allow_index) {
  if (const auto* name = tag.if_string()) return tag_by_name(*name, shape.tags);
  if (allow_index) {
    std::optional<std::uint64_t> index;
    // The capture may hold a number as unsigned or as signed, so both are tried. With the value
    // tags, 4 selects "hash" and 6 fails with the range text. A negative number sets no index and
    // falls through to the type error below, as does any number where an index is not allowed.
    if (const auto* u = tag.if_unsigned()) index = *u;
    if (const auto* i = tag.if_signed(); i && *i >= 0) index = static_cast<std::uint64_t>(*i);
    if (index) {
      if (*index < shape.tags.size()) return static_cast<std::size_t>(*index);
      return std::unexpected(core::invalid_value("integer `" + std::to_string(*index) + "`", shape.index_range));
    }
  }
  return std::unexpected(core::invalid_type(core::describe_json(tag), "variant identifier"));
}

// A variant's body once its tag is known: the object's members (the tag
// among them is passed over like any key no variant takes) or the array's
// elements after the tag.
struct Body {
  // A non-null pointer means the object form; otherwise elements is used. Both refer into the
  // capture and own nothing, so the capture must outlive the Body.
  const BufferedJson::Object* members = nullptr;
  std::span<const BufferedJson> elements;
};

struct Tagged {
  std::size_t index = 0;
  Body body;
};

// The tag scan over a capture. A bad tag fails as soon as it is met, before
// any other member is looked at.
JsonResult<Tagged> scan_tag(const BufferedJson& input, const EnumShape& shape, bool allow_index) {
  if (const auto* members = input.if_object()) {
    std::optional<std::size_t> index;
    // The loop goes on after the tag is found, because a second "kind" further on must be reported
    // as a duplicate. The tag may stand anywhere among the members.
    for (const auto& [key, value] : *members) {
      if (key != "kind") continue;
      if (index) return std::unexpected(core::duplicate_field("kind"));
      KELNO_TRY(index, read_tag(value, shape, allow_index));
    }
    if (!index) return std::unexpected(core::missing_field("kind"));
    return Tagged{*index, Body{members, {}}};
  }
  if (const auto* elements = input.if_array()) {
    if (elements->empty()) return std::unexpected(core::missing_field("kind"));
    KELNO_TRY(std::size_t index, read_tag(elements->front(), shape, allow_index));
    // Dropping the first element leaves just the fields: ["is_null", "status"] gives index 3 and
    // the single element "status". Lengths reported later therefore do not count the tag.
    return Tagged{index, Body{nullptr, std::span<const BufferedJson>(*elements).subspan(1)}};
  }
  return std::unexpected(core::invalid_type(core::describe_json(input), shape.description));
}

// --- fields -------------------------------------------------------------------

JsonResult<Value> read_ast_value(const BufferedJson& input, std::size_t depth, bool allow_index);
// Declared ahead because read_slot calls these readers, and they come back to read_slot for the
// fields of nested nodes.
JsonResult<std::vector<Value>> read_value_list(const BufferedJson& input, std::size_t depth);
JsonResult<Condition> read_condition(const BufferedJson& input, std::size_t depth, bool allow_index);

// Where one field of a variant is read to; the target's type decides how.
using SlotTarget = std::variant<std::string*, double*, bool*, Comparator*, Value*, std::vector<Value>*,
                                std::optional<Condition>*>;
// Ties a JSON field name to the place its value goes. The target points at a local of the calling
// builder, so a slot is for use within that call and must not be kept.
struct FieldSlot {
  std::string_view name;
  SlotTarget target;
};

// The visit picks the reader from the pointer type, so a field of a new type needs an alternative
// in SlotTarget and an operator here. The depth passed in is that of the node that owns the field.
JsonResult<void> read_slot(const FieldSlot& slot, const BufferedJson& json, std::size_t depth) {
  struct Reader {
    const BufferedJson& json;
    std::size_t depth;
    JsonResult<void> operator()(std::string* out) const {
      KELNO_TRY(*out, core::expect_string(json, "a string"));
      return {};
    }
    JsonResult<void> operator()(double* out) const {
      KELNO_TRY(*out, core::expect_f64(json, "f64"));
      return {};
    }
    JsonResult<void> operator()(bool* out) const {
      KELNO_TRY(*out, core::expect_bool(json, "a boolean"));
      return {};
    }
    JsonResult<void> operator()(Comparator* out) const {
      KELNO_TRY(*out, comparator_from_buffered(json));
      return {};
    }
    JsonResult<void> operator()(Value* out) const {
      // A nested value is one node further down, hence depth + 1, and its tag may be given as an
      // index.
      KELNO_TRY(*out, read_ast_value(json, depth + 1, true));
      return {};
    }
    JsonResult<void> operator()(std::vector<Value>* out) const {
      // The depth is passed on unchanged, because read_value_list adds the level for its elements
      // itself. Adding one here too would count that level twice.
      KELNO_TRY(*out, read_value_list(json, depth));
      return {};
    }
    JsonResult<void> operator()(std::optional<Condition>* out) const {
      // The optional lets the builder set up the slot before it has a Condition to put there.
      // After a successful read it holds a value.
      KELNO_TRY(*out, read_condition(json, depth + 1, true));
      return {};
    }
  };
  return std::visit(Reader{json, depth}, slot.target);
}

std::string elements_in_sequence(std::size_t fields) {
  if (fields == 1) return "1 element in sequence";
  return std::to_string(fields) + " elements in sequence";
}

// Reads a variant's fields from its body. Object form: members in order, a
// field read where it stands (so the first bad member is the one reported),
// unknown keys passed over, missing fields reported in declaration order
// after every member was seen. Array form: one element per field in order.
JsonResult<void> read_body(const Body& body, std::span<const FieldSlot> slots, std::string_view length_text,
                           std::size_t depth) {
  if (body.members) {
    // Three flags are enough because the largest variant, a comparison, has three fields. The
    // assertion in read_fields keeps slot counts within this size.
    std::array<bool, 3> seen{};
    for (const auto& [key, value] : *body.members) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (key != slots[i].name) continue;
        // Tested before the value is read, so a repeated field is reported as a duplicate even
        // when its second value is also malformed.
        if (seen[i]) return std::unexpected(core::duplicate_field(key));
        seen[i] = true;
        KELNO_TRY_VOID(read_slot(slots[i], value, depth));
        break;
      }
    }
    // Success means that each slot was filled. The builders for "and", "or" and "not" depend on
    // this when they dereference their optionals.
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (!seen[i]) return std::unexpected(core::missing_field(slots[i].name));
    return {};
  }
  const auto& elements = body.elements;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Too few elements are noticed on reaching the first empty place, after the earlier ones were
    // read. For ["comparison", "age"] the field is read, then slot 1 is missing and the error
    // reports length 1 with the text for 3 elements.
    if (i >= elements.size()) return std::unexpected(core::invalid_length(elements.size(), length_text));
    KELNO_TRY_VOID(read_slot(slots[i], elements[i], depth));
  }
  // Surplus elements are checked last, so a bad element among the expected ones is reported first.
  // ["is_null", "a", "b"] leaves two elements for one slot and fails with "1 element in sequence".
  if (elements.size() > slots.size())
    return std::unexpected(core::invalid_length(elements.size(), elements_in_sequence(slots.size())));
  return {};
}

template <std::size_t N>
JsonResult<void> read_fields(const Body& body, const std::array<FieldSlot, N>& slots, std::string_view length_text,
                             std::size_t depth) {
  // The upper bound is the size of the seen array in read_body. A variant with four fields needs
  // both numbers raised.
  static_assert(N >= 1 && N <= 3);
  return read_body(body, slots, length_text, depth);
}

// --- values -------------------------------------------------------------------

JsonResult<Value> build_value(std::size_t index, const Body& body, std::size_t depth) {
  // The index comes from a successful tag lookup, so it is below 6 and the default case stands for
  // 5, the parameter. A seventh tag needs its own case, or it would be read as a parameter.
  switch (index) {
    case 0: {
      StringValue v;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"value", &v.value}},
                                 "struct variant Value::String with 1 element", depth));
      return Value{std::move(v)};
    }
    case 1: {
      NumberValue v;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"value", &v.value}},
                                 "struct variant Value::Number with 1 element", depth));
      return Value{v};
    }
    case 2: {
      BooleanValue v;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"value", &v.value}},
                                 "struct variant Value::Boolean with 1 element", depth));
      return Value{v};
    }
    case 3: {
      // The elements are nested values, read through read_value_list, so arrays within arrays
      // count against the depth limit.
      ArrayValue v;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"values", &v.values}},
                                 "struct variant Value::Array with 1 element", depth));
      return Value{std::move(v)};
    }
    case 4: {
      HashValue v;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"value", &v.value}},
                                 "struct variant Value::Hash with 1 element", depth));
      return Value{std::move(v)};
    }
    default: {
      ParameterValue v;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"name", &v.name}},
                                 "struct variant Value::Parameter with 1 element", depth));
      return Value{std::move(v)};
    }
  }
}

JsonResult<Value> read_ast_value(const BufferedJson& input, std::size_t depth, bool allow_index) {
  // Checked before the tag is looked at, so a node past the limit gives the depth error whatever
  // it contains.
  if (depth >= kNestingLimit) return std::unexpected(too_deep());
  KELNO_TRY(Tagged tagged, scan_tag(input, kValueShape, allow_index));
  return build_value(tagged.index, tagged.body, depth);
}

// The elements of a list sit one level below the node that holds the list.
JsonResult<std::vector<Value>> read_value_list(const BufferedJson& input, std::size_t depth) {
  KELNO_TRY(const BufferedJson::Array* elements, core::expect_array(input, "a sequence"));
  std::vector<Value> out;
  out.reserve(elements->size());
  for (const BufferedJson& element : *elements) {
    // The first bad element ends the read, and the elements already collected are dropped with the
    // local vector.
    KELNO_TRY(Value v, read_ast_value(element, depth + 1, true));
    out.push_back(std::move(v));
  }
  return out;
}

// A parsed tree is captured whole before it is read, and the capture is
// recursive, so its depth is measured first without recursion. The budget
// is the text reader's: at most 127 arrays and objects open at once.
JsonResult<void> check_json_depth(const core::Json& root) {
  // The explicit stack replaces recursion, with the root counted as level 1. Nodes come off the
  // back, so they are not visited in document order; that does not matter, as any node that is too
  // deep gives the same error.
  std::vector<std::pair<const core::Json*, std::size_t>> pending{{&root, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    // Scalars open no level, so a number inside 127 nested arrays passes, while a 128th array
    // fails even when it is empty.
    if (!node->is_structured()) continue;
    if (depth >= kNestingLimit) return std::unexpected(too_deep());
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return {};
}

JsonResult<BufferedJson> capture_json(const core::Json& json) {
  KELNO_TRY_VOID(check_json_depth(json));
  return BufferedJson::from_json(json);
}

// --- conditions -----------------------------------------------------------------

template <class Leaf>
JsonResult<Condition> leaf_field(const Body& body, std::string_view length_text, std::size_t depth) {
  // Serves the conditions that consist of a field name alone. Here and in the other builders the
  // second member of Condition stays empty, since no JSON field is read into it.
  Leaf c;
  KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"field", &c.field}}, length_text, depth));
  return Condition{std::move(c), std::nullopt};
}

// Members must have a field and a values list. An empty list is accepted, because nothing here
// asks for a minimum length.
template <class Members>
JsonResult<Condition> member_list(const Body& body, std::string_view length_text, std::size_t depth) {
  Members c;
  KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"field", &c.field}, FieldSlot{"values", &c.values}}, length_text,
                             depth));
  return Condition{std::move(c), std::nullopt};
}

// Text must have field and value members. How the value is read follows from the type of that
// member, through the choice of slot target.
template <class Text>
JsonResult<Condition> text_match(const Body& body, std::string_view length_text, std::size_t depth) {
  Text c;
  KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"field", &c.field}, FieldSlot{"value", &c.value}}, length_text,
                             depth));
  return Condition{std::move(c), std::nullopt};
}

template <class Pair>
JsonResult<Condition> read_pair_condition(const Body& body, std::string_view length_text, std::size_t depth) {
  // Both sides start empty and are filled through their slots. Dereferencing them below relies on
  // the early return: a missing or bad side leaves the function before that point.
  std::optional<Condition> left;
  std::optional<Condition> right;
  KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"left", &left}, FieldSlot{"right", &right}}, length_text, depth));
  return Condition{Pair{std::move(*left), std::move(*right)}, std::nullopt};
}

// The case numbers are positions in kConditionTags. For example
// {"kind":"comparison","field":"age","comparator":"gte","value":{"kind":"number","value":18}}
// arrives with index 0; "gte" becomes the comparator at position 2, and the value is read one
// level deeper. The default case stands for index 10, "is_category".
JsonResult<Condition> build_condition(std::size_t index, const Body& body, std::size_t depth) {
  switch (index) {
    case 0: {
      ComparisonCond c;
      KELNO_TRY_VOID(read_fields(
          body, std::array{FieldSlot{"field", &c.field}, FieldSlot{"comparator", &c.comparator}, FieldSlot{"value", &c.value}},
          "struct variant Condition::Comparison with 3 elements", depth));
      return Condition{std::move(c), std::nullopt};
    }
    case 1: return member_list<InCond>(body, "struct variant Condition::In with 2 elements", depth);
    case 2: return member_list<NotInCond>(body, "struct variant Condition::NotIn with 2 elements", depth);
    case 3: return leaf_field<IsNullCond>(body, "struct variant Condition::IsNull with 1 element", depth);
    case 4: return leaf_field<IsNotNullCond>(body, "struct variant Condition::IsNotNull with 1 element", depth);
    case 5: return text_match<ContainsCond>(body, "struct variant Condition::Contains with 2 elements", depth);
    case 6:
      return text_match<StartsWithCond>(body, "struct variant Condition::StartsWith with 2 elements", depth);
    case 7: return read_pair_condition<AndCond>(body, "struct variant Condition::And with 2 elements", depth);
    case 8: return read_pair_condition<OrCond>(body, "struct variant Condition::Or with 2 elements", depth);
    case 9: {
      std::optional<Condition> inner;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"inner", &inner}},
                                 "struct variant Condition::Not with 1 element", depth));
      // The inner condition is present here, because read_fields succeeds just when its one slot
      // was filled.
      return Condition{NotCond{std::move(*inner)}, std::nullopt};
    }
    default: {
      IsCategoryCond c;
      KELNO_TRY_VOID(read_fields(body, std::array{FieldSlot{"field", &c.field}, FieldSlot{"category", &c.category}},
                                 "struct variant Condition::IsCategory with 2 elements", depth));
      return Condition{std::move(c), std::nullopt};
    }
  }
}

// Each nested condition adds one level: a "not" around an "and" of two leaves uses levels 1, 2 and
// 3. A comparison's value takes the level below the comparison, from the same budget.
JsonResult<Condition> read_condition(const BufferedJson& input, std::size_t depth, bool allow_index) {
  if (depth >= kNestingLimit) return std::unexpected(too_deep());
  KELNO_TRY(Tagged tagged, scan_tag(input, kConditionShape, allow_index));
  return build_condition(tagged.index, tagged.body, depth);
}

// Walks left before right and keeps repeats; referenced_fields puts the result in order. The last
// lambda takes each node type not named before it and needs a field member, so a new node that
// holds other conditions needs its own branch.
void collect_fields(const Condition& condition, std::vector<std::string>& out) {
  std::visit(overloaded{
                 [&](const AndCond& c) {
                   collect_fields(*c.left, out);
                   collect_fields(*c.right, out);
                 },
                 [&](const OrCond& c) {
                   collect_fields(*c.left, out);
                   collect_fields(*c.right, out);
                 },
                 [&](const NotCond& c) { collect_fields(*c.inner, out); },
                 [&](const auto& leaf) { out.push_back(leaf.field); },
             },
             condition.node);
}

}  // namespace

// --- public: values ---------------------------------------------------------------

JsonResult<Value> value_from_buffered(const BufferedJson& json) { return read_ast_value(json, 1, true); }

JsonResult<std::vector<Value>> value_list_from_buffered(const BufferedJson& json) {
  // Depth 0 stands for the missing parent node, so the elements are read at level 1, the same as a
  // single top-level value.
  return read_value_list(json, 0);
}

JsonResult<std::optional<Value>> optional_value_from_json(const core::Json& json) {
  // A JSON null is a successful read with no value, which the caller must tell apart from an
  // error.
  if (json.is_null()) return std::optional<Value>();
  KELNO_TRY(BufferedJson capture, capture_json(json));
  // The outermost tag must be a name here, so {"kind": 0, "value": "x"} fails at the top. Values
  // nested in an array still accept an index, as read_value_list allows it.
  KELNO_TRY(Value v, read_ast_value(capture, 1, false));
  return std::optional<Value>(std::move(v));
}

// The tag scan runs on the text itself, so its errors carry the position it
// reached; the other members are captured and read afterwards, and their
// errors take the position just behind the value.
JsonResult<std::optional<Value>> optional_value_from_text(core::JsonCursor& cursor) {
  // The kind is looked at first because it decides which form is read; the branches below then
  // consume the input.
  KELNO_TRY(core::JsonKind kind, cursor.peek_kind());
  if (kind == core::JsonKind::Null) {
    KELNO_TRY_VOID(cursor.read_null_if_present());
    return std::optional<Value>();
  }
  // Takes a string tag and nothing else, which matches the rule for parsed trees that the
  // outermost tag is a name. An unknown name gets the position just after the tag.
  const auto read_tag_text = [&]() -> JsonResult<std::size_t> {
    KELNO_TRY(std::string tag, cursor.read_string("variant identifier"));
    auto index = tag_by_name(tag, kValueTags);
    if (!index) return std::unexpected(cursor.locate(std::move(index).error()));
    return *index;
  };
  // Declared outside the branches because body refers into it until build_value has finished.
  // Moving it into a branch would leave body pointing at a destroyed capture.
  BufferedJson capture;
  Body body;
  std::optional<std::size_t> index;
  if (kind == core::JsonKind::Object) {
    KELNO_TRY_VOID(cursor.begin_object());
    BufferedJson::Object members;
    while (true) {
      KELNO_TRY(std::optional<std::string> key, cursor.next_key());
      if (!key) break;
      if (*key == "kind") {
        // The repeated key is refused before its value is read, so the position reported lies
        // after the key and not after the second tag.
        if (index) return std::unexpected(cursor.locate(core::duplicate_field("kind")));
        KELNO_TRY(index, read_tag_text());
        continue;
      }
      KELNO_TRY(BufferedJson member, cursor.read_buffered());
      // The tag is not stored here, and repeated fields are kept as they come. read_body finds the
      // duplicates later, as it does for a capture.
      members.emplace_back(std::move(*key), std::move(member));
    }
    // A missing tag can be known just at the end of the object, since "kind" may follow the other
    // members. It is reported before any fault in the captured fields, which have not been
    // interpreted yet.
    if (!index) return std::unexpected(cursor.locate(core::missing_field("kind")));
    capture = BufferedJson::object(std::move(members));
    body.members = capture.if_object();
  } else if (kind == core::JsonKind::Array) {
    KELNO_TRY_VOID(cursor.begin_array());
    KELNO_TRY(bool has_tag, cursor.next_element());
    if (!has_tag) return std::unexpected(cursor.locate(core::missing_field("kind")));
    KELNO_TRY(index, read_tag_text());
    // The tag has already been taken from the cursor, so this list starts at the first field and
    // needs no subspan as in scan_tag.
    BufferedJson::Array elements;
    while (true) {
      KELNO_TRY(bool more, cursor.next_element());
      if (!more) break;
      KELNO_TRY(BufferedJson element, cursor.read_buffered());
      elements.push_back(std::move(element));
    }
    capture = BufferedJson::array(std::move(elements));
    // The span is taken after the elements have moved into the capture, so it refers to the stored
    // array and not to the local one.
    body.elements = *capture.if_array();
  } else {
    return std::unexpected(cursor.invalid_type_here(kValueShape.description));
  }
  // The outermost value is level 1, as in the other entry points, so the nesting limit for nodes
  // is the same for text and trees.
  auto value = build_value(*index, body, 1);
  if (!value) return std::unexpected(cursor.locate(std::move(value).error()));
  return std::optional<Value>(std::move(*value));
}

// --- public: conditions -----------------------------------------------------------

JsonResult<Condition> condition_from_json(const core::Json& json) {
  // The capture is a local that the result must not refer to; the condition is built from values
  // read out of it. As with optional_value_from_json, the outermost tag has to be a name.
  KELNO_TRY(BufferedJson capture, capture_json(json));
  return read_condition(capture, 1, false);
}

// Unlike condition_from_json, this accepts an index for the outermost tag too, because the input
// is already a capture.
JsonResult<Condition> condition_from_buffered(const BufferedJson& json) { return read_condition(json, 1, true); }

JsonResult<Comparator> comparator_from_buffered(const BufferedJson& json) {
  const auto by_name = [](std::string_view name) -> JsonResult<Comparator> {
    KELNO_TRY(std::size_t index, tag_by_name(name, kComparatorTags));
    return static_cast<Comparator>(index);
  };
  // A comparator may be a bare string or an object with one key: "gte", {"gte": null} and {"gte":
  // {}} all give the same result. A numeric position is not accepted here, unlike the tag of a
  // nested value or condition.
  if (const auto* name = json.if_string()) return by_name(*name);
  if (const auto* members = json.if_object()) {
    // This also makes front() valid below, since an empty object is refused here together with one
    // that has several keys.
    if (members->size() != 1) return std::unexpected(core::invalid_value("map", "map with a single key"));
    const auto& [key, unit] = members->front();
    // The name is resolved before its content is checked, so an unknown comparator is reported as
    // such even when its content is wrong too.
    KELNO_TRY(Comparator c, by_name(key));
    const auto* inner = unit.if_object();
    // The key carries the whole meaning, so its content must be null or an empty object. Anything
    // else, such as {"gte": 1}, is a type error.
    if (!unit.is_null() && !(inner && inner->empty()))
      return std::unexpected(core::invalid_type(core::describe_json(unit), "unit"));
    return c;
  }
  return std::unexpected(core::invalid_type(core::describe_json(json), "string or map"));
}

std::vector<std::string> referenced_fields(const Condition& condition) {
  std::vector<std::string> out;
  collect_fields(condition, out);
  // std::unique removes just neighbouring repeats, so the sort has to come first. A condition on
  // b, a and b again collects b, a, b, sorts to a, b, b and returns a, b.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

core::schedule::PredicateReader make_condition_predicate_reader() {
  // The lambda captures nothing, so it can be kept for as long as the caller likes. Each call
  // reads the predicate anew and turns a read error into a malformed-trigger error that keeps the
  // original text; a readable predicate gives its field names sorted and without repeats.
  return [](const core::Json& predicate) -> core::schedule::TriggerResult<std::vector<std::string>> {
    auto condition = condition_from_json(predicate);
    if (!condition)
      return std::unexpected(core::schedule::TriggerError::malformed("stored predicate is unreadable: " +
                                                                     condition.error().to_string()));
    return referenced_fields(*condition);
  };
}

}  // namespace kelno::cal
