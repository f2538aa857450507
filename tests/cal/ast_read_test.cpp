/*
 * Pins how stored query conditions, values and saved-query parameters are read back from JSON,
 * down to the wording and position of each error. The same readers are fed in three ways: from
 * text through a cursor, from a parsed JSON value, and from a buffered capture that still holds
 * repeated keys. Small helpers turn each outcome into one string, either the rewritten JSON or the
 * error text, so that tables of input and expected text can cover success and failure alike. The
 * routes differ on null, numeric tags, duplicates and positions, and much of the suite is about
 * those differences.
 */
#include "cal/ast/ast_read.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cal/ast/ast_json.hpp"
#include "cal/builder/build_grain.hpp"
#include "cal/parser/parser.hpp"
#include "core/json/json.hpp"

namespace kelno::cal {
namespace {

using core::BufferedJson;
using core::Json;
using core::JsonCursor;

struct Case {
  std::string input;
  std::string expected;  // the written text form of the result, "none", or the error text
};

// Two layers are unwrapped: the outer one says whether reading failed, the inner one whether a
// value was there. JSON null ends up as "none", which is not an error.
std::string show(const core::JsonResult<std::optional<Value>>& r) {
  if (!r) return r.error().to_string();
  return *r ? to_json_text(**r) : std::string("none");
}

// Reads a value in place from text; also checks that the cursor stops right
// behind it, in front of the marker that follows.
std::string value_from_text(const std::string& text) {
  // The marker is appended behind the value, so line and column numbers in error messages still
  // count from the start of the test's own text.
  const std::string record = text + " ,";
  JsonCursor cursor(record);
  auto r = optional_value_from_text(cursor);
  if (r && cursor.peek() != ',') return "cursor not behind the value";
  return show(r);
}

// Parsing first leaves one member per key, in key order, and forgets text positions. Duplicate-key
// errors and "at line" suffixes therefore cannot appear on this route.
std::string value_from_parsed(const std::string& text) { return show(optional_value_from_json(Json::parse(text))); }

std::string value_from_capture(const std::string& text) {
  auto captured = core::parse_buffered(text);
  // Keeps a mistake in the test's own JSON distinct from an error raised by the reader under test.
  if (!captured) return "bad fixture";
  auto r = value_from_buffered(*captured);
  return r ? to_json_text(*r) : r.error().to_string();
}

std::string condition_from_parsed(const Json& json) {
  auto r = condition_from_json(json);
  return r ? to_json_text(*r) : r.error().to_string();
}
// A std::string argument matches this overload exactly, so it is parsed as JSON text and not
// wrapped into a JSON string by the overload above.
std::string condition_from_parsed(const std::string& text) { return condition_from_parsed(Json::parse(text)); }

std::string condition_from_capture(const std::string& text) {
  auto captured = core::parse_buffered(text);
  if (!captured) return "bad fixture";
  auto r = condition_from_buffered(*captured);
  return r ? to_json_text(*r) : r.error().to_string();
}

std::string params_text(const core::JsonResult<std::vector<QueryParam>>& r) {
  return r ? to_json_text(*r) : r.error().to_string();
}

std::string params_from_text(const std::string& text) {
  JsonCursor cursor(text);
  auto r = query_params_from_text(cursor);
  if (r) {
    // Reading the list is not enough: finish() must also find nothing behind it, otherwise a
    // reader that stopped early would pass unnoticed.
    if (auto end = cursor.finish(); !end) return "not consumed: " + end.error().to_string();
  }
  return params_text(r);
}

std::string params_from_parsed(const std::string& text) { return params_text(query_params_from_json(Json::parse(text))); }

// The order matters beyond the message, because a numeric tag is an index into it: 0 is string, 1
// is number, 5 is parameter. The condition list below works the same way, with 0 for comparison
// and 3 for is_null.
const std::string kValueTagList = "one of `string`, `number`, `boolean`, `array`, `hash`, `parameter`";
const std::string kConditionTagList =
    "one of `comparison`, `in`, `not_in`, `is_null`, `is_not_null`, `contains`, `starts_with`, `and`, `or`, "
    "`not`, `is_category`";

// --- write, read, write -------------------------------------------------------

void collect_values(const Condition& c, std::vector<Value>& out) {
  // Walks the tree left to right and collects whole values; an array is added as one entry, not
  // element by element. The last, generic lambda takes the kinds that hold no Value, such as null
  // tests and CONTAINS, whose operand is a plain string.
  std::visit(overloaded{
                 [&](const ComparisonCond& x) { out.push_back(x.value); },
                 [&](const InCond& x) { out.insert(out.end(), x.values.begin(), x.values.end()); },
                 [&](const NotInCond& x) { out.insert(out.end(), x.values.begin(), x.values.end()); },
                 [&](const AndCond& x) {
                   collect_values(*x.left, out);
                   collect_values(*x.right, out);
                 },
                 [&](const OrCond& x) {
                   collect_values(*x.left, out);
                   collect_values(*x.right, out);
                 },
                 [&](const NotCond& x) { collect_values(*x.inner, out); },
                 [](const auto&) {},
             },
             c.node);
}

TEST(CalRead, ParsedConditionsAndValuesSurviveWriteReadWrite) {
  // The texts are chosen for what is hard to write back unchanged: large and small exponents, a
  // control character, a non-ASCII letter, a slash, nested and empty arrays, an uppercase hash and
  // a parameter.
  const std::vector<std::string> texts = {
      "RECALL facts WHERE a = 5",
      "RECALL facts WHERE a = 5 AND b IN (1e16, 0.00001) AND NOT c CONTAINS \"x\"",
      "RECALL facts WHERE (a != \"t\\u0001b\" OR b >= -2.5) AND NOT (c <= 3 AND d > 0.25)",
      "RECALL facts WHERE x NOT IN (TRUE, FALSE, \"é/\") AND y IS NULL AND z.w IS NOT NULL",
      "RECALL facts WHERE subject STARTS WITH \"bob\" OR relation IS preference",
      "RECALL facts WHERE confidence < $min AND hash = sha256:ABCDEF0123",
      "RECALL facts WHERE tags IN ([1, [2, \"q\"]], [])",
  };
  for (const auto& text : texts) {
    auto q = parse_with_params(text);
    ASSERT_TRUE(q) << text << ": " << q.error().to_string();
    const Condition& original = std::get<RecallStmt>(q->statement.node).where_clause->condition;
    // The first written form is the reference; each route must read it and write the same bytes
    // again.
    const std::string written = to_json_text(original);

    // From the value form (the shape a trigger stores) and from the text form.
    EXPECT_EQ(condition_from_parsed(to_json(original)), written) << text;
    EXPECT_EQ(condition_from_parsed(written), written) << text;
    auto read = condition_from_json(to_json(original));
    ASSERT_TRUE(read);
    // Source spans belong to parsed query text and are not stored, so a condition read from JSON
    // has none.
    EXPECT_FALSE(read->span.has_value());

    std::vector<Value> values;
    collect_values(original, values);
    std::vector<QueryParam> params;
    for (const Value& v : values) {
      const std::string v_text = to_json_text(v);
      EXPECT_EQ(value_from_text(v_text), v_text) << text;
      EXPECT_EQ(value_from_parsed(to_json(v).dump()), v_text) << text;
      // Names are p0, p1 and so on by position, which keeps them distinct and lets one list carry
      // every value of the condition as a default.
      params.push_back({"p" + std::to_string(params.size()), v});
    }
    // A parameter without a default is included as well, since its written form leaves the member
    // out and reading has to restore that absence.
    params.push_back({"required", std::nullopt});
    const std::string p_text = to_json_text(params);
    EXPECT_EQ(params_from_text(p_text), p_text) << text;
    Json p_json = Json::array();
    for (const auto& p : params) p_json.push_back(to_json(p));
    EXPECT_EQ(params_text(query_params_from_json(p_json)), p_text) << text;
  }
}

// --- values -----------------------------------------------------------------------

TEST(ValueRead, FromTextReadsBothFormsAndPassesOverUnknownMembers) {
  // A value is either an object with the tag at any position or an array with the tag first and
  // the fields after it in order. Unknown members are skipped, even when repeated. Numeric tags
  // work here inside an array's elements, as in the element with kind 1, but the outermost tag
  // read from text has to be a string.
  const std::vector<Case> cases = {
      {R"({"value": "a", "kind": "string"})", R"({"kind":"string","value":"a"})"},
      {R"({"kind": "string", "value": "a", "note": 1, "values": []})", R"({"kind":"string","value":"a"})"},
      {R"({"kind": "string", "value": "a", "note": 1, "note": 2})", R"({"kind":"string","value":"a"})"},
      {R"({"kind": "number", "value": 3})", R"({"kind":"number","value":3.0})"},
      {R"({"kind": "number", "value": -2})", R"({"kind":"number","value":-2.0})"},
      {R"({"kind": "boolean", "value": false})", R"({"kind":"boolean","value":false})"},
      {R"({"kind": "array", "values": [{"kind": 1, "value": 2}]})",
       R"({"kind":"array","values":[{"kind":"number","value":2.0}]})"},
      {R"({"kind": "parameter", "name": "p"})", R"({"kind":"parameter","name":"p"})"},
      {R"(["string", "abc"])", R"({"kind":"string","value":"abc"})"},
      {R"(["array", []])", R"({"kind":"array","values":[]})"},
      {R"(["array", [["hash", "ab"], {"kind": 5, "name": "n"}]])",
       R"({"kind":"array","values":[{"kind":"hash","value":"ab"},{"kind":"parameter","name":"n"}]})"},
      {R"(["hash", "abc"])", R"({"kind":"hash","value":"abc"})"},
      {" \n\tnull", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_from_text(c.input), c.expected) << c.input;
}

TEST(ValueRead, FromTextFailuresCarryTheirPosition) {
  // Example of the second group: in the text with "value" first 5 and then "b", the wrong number
  // stands at column 29, yet the error says 44, the closing brace, because the body is decoded
  // after the whole object was captured. The 5 is also reported ahead of the duplicate, since
  // members are decoded in order.
  const std::vector<Case> cases = {
      // Tag scan: the position reached in the text.
      {R"({"kind": "string", "kind": "string", "value": "a"})", "duplicate field `kind` at line 1 column 26"},
      {R"({"kind": "String", "value": "a"})", "unknown variant `String`, expected " + kValueTagList +
                                                   " at line 1 column 17"},
      {R"({"kind": 1, "value": 2})", "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"value": "a"})", "missing field `kind` at line 1 column 14"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Value at line 1 column 3"},
      {"\n\n  5", "invalid type: integer `5`, expected internally tagged enum Value at line 3 column 3"},
      // Variant body, read from the capture: the position behind the value.
      {R"({"kind": "string", "value": "a", "value": "b"})", "duplicate field `value` at line 1 column 46"},
      {R"({"kind": "string", "value": 5, "value": "b"})",
       "invalid type: integer `5`, expected a string at line 1 column 44"},
      {R"({"kind": "number", "value": "3"})", "invalid type: string \"3\", expected f64 at line 1 column 32"},
      {R"({"kind": "number", "value": null})", "invalid type: null, expected f64 at line 1 column 33"},
      {R"({"kind": "boolean", "value": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 31"},
      {R"({"kind": "array", "values": [{"kind": 9, "value": 2}]})",
       "invalid value: integer `9`, expected variant index 0 <= i < 6 at line 1 column 54"},
      {R"({"kind": "array", "values": ["a"]})",
       "invalid type: string \"a\", expected internally tagged enum Value at line 1 column 34"},
      {R"({"kind": "array", "values": {}})", "invalid type: map, expected a sequence at line 1 column 31"},
      {R"({"kind": "array"})", "missing field `values` at line 1 column 17"},
      {R"({"kind": "parameter", "value": "p"})", "missing field `name` at line 1 column 35"},
      {R"(["hash"])", "invalid length 0, expected struct variant Value::Hash with 1 element at line 1 column 8"},
      {R"(["hash", "a", "b"])", "invalid length 2, expected 1 element in sequence at line 1 column 18"},
      // JSON syntax inside a captured member keeps the reader's own message.
      {R"({"kind": "string", "value": "a", "x": [1,]})", "trailing comma at line 1 column 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_from_text(c.input), c.expected) << c.input;
}

TEST(ValueRead, ParsedAndBufferedEntryPointsDifferOnNullAndIndexTags) {
  // Parsed value: null is none, the tag must be a string, no position.
  EXPECT_EQ(value_from_parsed("null"), "none");
  // An empty object and a string fail for different reasons: the object could hold a tag and lacks
  // it, while the string has the wrong shape altogether.
  EXPECT_EQ(value_from_parsed("{}"), "missing field `kind`");
  EXPECT_EQ(value_from_parsed(R"("x")"), "invalid type: string \"x\", expected internally tagged enum Value");
  EXPECT_EQ(value_from_parsed(R"({"kind": 1, "value": 2})"), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(value_from_parsed(R"({"kind": "number", "value": 2, "zz": 1})"), R"({"kind":"number","value":2.0})");

  // Capture: null is refused, an index tag is taken, duplicates are seen.
  EXPECT_EQ(value_from_capture("null"), "invalid type: null, expected internally tagged enum Value");
  EXPECT_EQ(value_from_capture(R"({"kind": 1, "value": 2})"), R"({"kind":"number","value":2.0})");
  EXPECT_EQ(value_from_capture(R"({"kind": 6, "value": 2})"),
            "invalid value: integer `6`, expected variant index 0 <= i < 6");
  // A negative tag is refused as the wrong type, whereas 6 is a proper index that is out of range.
  // A float is refused too, even when it equals a whole number.
  EXPECT_EQ(value_from_capture(R"({"kind": -1, "value": 2})"),
            "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(value_from_capture(R"({"kind": 1.0, "value": 2})"),
            "invalid type: floating point `1.0`, expected variant identifier");
  EXPECT_EQ(value_from_capture(R"({"value": "a", "kind": "string", "kind": "string"})"),
            "duplicate field `kind`");

  // List elements may mix both forms. In the second one, [0, "s"], the 0 selects string, so it is
  // written back with its tag spelled out.
  auto list = value_list_from_buffered(*core::parse_buffered(R"([{"kind": "boolean", "value": true}, [0, "s"]])"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(to_json_text((*list)[1]), R"({"kind":"string","value":"s"})");
  EXPECT_TRUE(value_list_from_buffered(*core::parse_buffered("[]"))->empty());
  EXPECT_EQ(value_list_from_buffered(*core::parse_buffered(R"([{"kind": "boolean", "value": true}, "x"])"))
                .error()
                .to_string(),
            "invalid type: string \"x\", expected internally tagged enum Value");
  // A default-constructed capture is null, and null is not accepted as an empty list.
  EXPECT_EQ(value_list_from_buffered(BufferedJson()).error().to_string(), "invalid type: null, expected a sequence");
}

// JSON has no spelling for NaN or infinity, so writing such a number loses it and the null is
// refused on the way back. The second half covers rounding: 18446744073709551615 is 2^64 - 1,
// which a double cannot hold, and it becomes 2^64.
TEST(ValueRead, NonFiniteNumberIsWrittenAsNullAndDoesNotReadBack) {
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    const std::string text = to_json_text(Value::number(d));
    EXPECT_EQ(text, R"({"kind":"number","value":null})");
    EXPECT_EQ(value_from_parsed(text), "invalid type: null, expected f64");
  }
  // Large integers read as the nearest float, without a range check.
  EXPECT_EQ(value_from_text(R"({"kind": "number", "value": 18446744073709551615})"),
            R"({"kind":"number","value":1.8446744073709552e+19})");
}

// --- conditions and comparators ------------------------------------------------------

TEST(ConditionRead, ReadsEitherFormAndIgnoresUnknownMembers) {
  // A member that another kind uses, such as "values" next to is_null, counts as unknown here and
  // its type is not checked. Below the top level, numeric tags are accepted for conditions and
  // values: kind 0 is a comparison, and [5, "p"] is a parameter. Whatever the input order, the
  // writer puts the kind first.
  const std::vector<Case> cases = {
      {R"({"field": "a", "kind": "is_null", "zzz": [1]})", R"({"kind":"is_null","field":"a"})"},
      {R"({"kind": "is_null", "field": "a", "values": 5})", R"({"kind":"is_null","field":"a"})"},
      {R"(["is_null", "a"])", R"({"kind":"is_null","field":"a"})"},
      {R"(["is_category", "relation", "preference"])",
       R"({"kind":"is_category","field":"relation","category":"preference"})"},
      {R"(["comparison", "a", {"gte": null}, ["number", 1]])",
       R"({"kind":"comparison","field":"a","comparator":"gte","value":{"kind":"number","value":1.0}})"},
      {R"({"kind": "not", "inner": {"kind": 0, "field": "a", "comparator": {"lt": {}}, "value": [5, "p"]}})",
       R"({"kind":"not","inner":{"kind":"comparison","field":"a","comparator":"lt","value":{"kind":"parameter","name":"p"}}})"},
      {R"(["or", [3, "a"], [4, "b"]])",
       R"({"kind":"or","left":{"kind":"is_null","field":"a"},"right":{"kind":"is_not_null","field":"b"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(condition_from_parsed(c.input), c.expected) << c.input;
}

TEST(ConditionRead, FailureMessages) {
  const std::string is_null_a = R"({"kind": "is_null", "field": "a"})";
  // Lengths in the array form leave out the tag: ["is_null"] has length 0, and ["is_null", "a",
  // "b"] has length 2. Too few elements name the variant that was expected, too many name just the
  // count. Kind 0 is refused at the top as a non-identifier, while 11 inside "inner" gets as far
  // as the range check, since valid indexes there run from 0 to 10.
  const std::vector<Case> cases = {
      {R"({"kind": "and", "left": )" + is_null_a + "}", "missing field `right`"},
      {R"({"kind": "and"})", "missing field `left`"},
      {R"({"field": "a"})", "missing field `kind`"},
      {R"({"kind": "Is_null", "field": "a"})", "unknown variant `Is_null`, expected " + kConditionTagList},
      {R"({"kind": 0, "field": "a"})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind": "not", "inner": {"kind": 11, "field": "a"}})",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {R"({"kind": "not", "inner": {"kind": true}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["is_null"])", "invalid length 0, expected struct variant Condition::IsNull with 1 element"},
      {R"(["is_null", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["contains", "a", "b", "c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["comparison", "a", "eq"])", "invalid length 2, expected struct variant Condition::Comparison with 3 elements"},
      {"[]", "missing field `kind`"},
      {R"({"kind": "and", "left": "x", "right": 1})",
       "invalid type: string \"x\", expected internally tagged enum Condition"},
      {R"({"kind": "and", "left": null, "right": 1})", "invalid type: null, expected internally tagged enum Condition"},
      {R"({"kind": "is_null", "field": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind": "contains", "field": "a", "value": {"kind": "string", "value": "x"}})",
       "invalid type: map, expected a string"},
      {R"({"kind": "in", "field": "a", "values": {}})", "invalid type: map, expected a sequence"},
      {R"({"kind": "in", "field": "a", "values": [{"kind": "text"}]})",
       "unknown variant `text`, expected " + kValueTagList},
      // Several wrong members: the first by key order is reported, a bad tag
      // before any field, a missing field only after the present ones.
      {R"({"kind": "contains", "value": 6, "field": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"field": 5, "kind": "nope"})", "unknown variant `nope`, expected " + kConditionTagList},
      {R"({"kind": "comparison", "comparator": "eq", "value": 5})",
       "invalid type: integer `5`, expected internally tagged enum Value"},
      // A predicate kept as CAL text is not the stored form.
      {R"("a = 1")", "invalid type: string \"a = 1\", expected internally tagged enum Condition"},
  };
  for (const auto& c : cases) EXPECT_EQ(condition_from_parsed(c.input), c.expected) << c.input;
}

TEST(ConditionRead, ComparatorForms) {
  // The comparator is spliced in as raw JSON, so a case can pass a string, an object, a number or
  // an array without changing the rest of the condition.
  const auto cmp = [](const std::string& comparator) {
    return condition_from_parsed(R"({"kind": "comparison", "field": "a", "value": ["boolean", true], "comparator": )" +
                                 comparator + "}");
  };
  const std::string eq = R"({"kind":"comparison","field":"a","comparator":"eq","value":{"kind":"boolean","value":true}})";
  // A comparator is a bare name or an object with that name as its single key. The key's content
  // must be empty, written as null or {}; 1 and {"x": 1} are refused. Names are case sensitive,
  // and an index such as 2 is not accepted, unlike the tag of a condition.
  const std::vector<Case> cases = {
      {R"("eq")", eq},
      {R"({"eq": null})", eq},
      {R"({"eq": {}})", eq},
      {R"("not_eq")", R"({"kind":"comparison","field":"a","comparator":"not_eq","value":{"kind":"boolean","value":true}})"},
      {R"({"eq": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"eq": {"x": 1}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"eq": null, "gt": null})", "invalid value: map, expected map with a single key"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {R"(["eq"])", "invalid type: sequence, expected string or map"},
      {R"("EQ")", "unknown variant `EQ`, expected one of `eq`, `not_eq`, `gte`, `lte`, `gt`, `lt`"},
      {R"({"Eq": null})", "unknown variant `Eq`, expected one of `eq`, `not_eq`, `gte`, `lte`, `gt`, `lt`"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmp(c.input), c.expected) << c.input;
}

TEST(ConditionRead, CaptureSeesRepeatedKeys) {
  // Repeats matter just for members the reader uses: a second "kind" or "field" is an error, a
  // second "x" is ignored. The last case shows that a capture takes a numeric tag even at the top,
  // which the parsed route refuses.
  EXPECT_EQ(condition_from_capture(R"({"kind": "is_null", "kind": "is_null", "field": "a"})"), "duplicate field `kind`");
  EXPECT_EQ(condition_from_capture(R"({"kind": "is_null", "field": "a", "field": "b"})"), "duplicate field `field`");
  EXPECT_EQ(condition_from_capture(R"({"kind": "is_null", "field": "a", "x": 1, "x": 2})"),
            R"({"kind":"is_null","field":"a"})");
  EXPECT_EQ(condition_from_capture(R"({"kind": 3, "field": "a"})"), R"({"kind":"is_null","field":"a"})");
}

// Nested "not"s over one leaf: `nots` + 1 objects open at once.
Json not_chain(int nots) {
  Json c = {{"kind", "is_null"}, {"field", "a"}};
  for (int i = 0; i < nots; ++i) {
    Json outer = {{"kind", "not"}};
    // Moving the inner tree avoids copying the whole chain again at every level, which would add
    // up quickly for the 20000-level case.
    outer["inner"] = std::move(c);
    c = std::move(outer);
  }
  return c;
}

// Builds the same chain directly in captured form. It cannot come from text, because the text
// reader refuses the depth that the test needs.
BufferedJson buffered_not_chain(int nots) {
  BufferedJson c = BufferedJson::object({{"kind", BufferedJson::string("is_null")}, {"field", BufferedJson::string("a")}});
  for (int i = 0; i < nots; ++i)
    c = BufferedJson::object({{"kind", BufferedJson::string("not")}, {"inner", std::move(c)}});
  return c;
}

TEST(ConditionRead, NestingIsCappedLikeTheTextReader) {
  // The deepest tree that JSON text can hold reads; one level more is refused
  // with the text reader's own message instead of exhausting the stack.
  EXPECT_TRUE(condition_from_json(not_chain(126)));
  EXPECT_TRUE(core::parse_json(not_chain(126).dump()));
  EXPECT_EQ(condition_from_parsed(not_chain(127)), "recursion limit exceeded");
  EXPECT_FALSE(core::parse_json(not_chain(127).dump()));
  // Far past the limit, the reader has to stop by counting depth as it descends; checking after
  // the recursion would be too late.
  EXPECT_EQ(condition_from_parsed(not_chain(20000)), "recursion limit exceeded");

  EXPECT_TRUE(condition_from_buffered(buffered_not_chain(126)));
  EXPECT_EQ(condition_from_buffered(buffered_not_chain(127)).error().to_string(), "recursion limit exceeded");

  // Values nested inside a condition share the count.
  Json deep_value = {{"kind", "boolean"}, {"value", true}};
  // Every pass adds two levels, the tagged array and its element list, so 200 passes give about
  // 400 levels, well over the cap.
  for (int i = 0; i < 200; ++i) deep_value = Json::array({"array", Json::array({deep_value})});
  EXPECT_EQ(optional_value_from_json(deep_value).error().to_string(), "recursion limit exceeded");
}

TEST(ConditionRead, PredicateReaderGivesReferencedFieldsOrTrg001) {
  const auto reader = make_condition_predicate_reader();
  auto names = reader(Json::parse(R"({"kind": "and",
      "left": {"kind": "or", "left": ["comparison", "b", "eq", ["boolean", true]], "right": ["is_null", "a"]},
      "right": {"kind": "not", "inner": {"kind": "in", "field": "b", "values": []}}})"));
  ASSERT_TRUE(names) << names.error().to_string();
  // The tree mentions b, a and b again; the names come back sorted and without repeats.
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // An unreadable predicate becomes a trigger error that carries the reader's message at its end,
  // so the cause is not lost.
  auto refused = reader(Json::parse(R"({"kind": "and", "left": {"kind": "is_null", "field": "a"}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "TRG-E001: malformed trigger declaration: stored predicate is unreadable: missing field `right`");
}

TEST(ConditionRead, AuthoringCheckReadsThePredicateInFull) {
  const std::string addr(64, 'a');
  // Runs a trigger declaration through the grain builder with trigger validation and reduces the
  // outcome to "ok" or the error text.
  const auto check = [&](const std::string& fields) {
    auto r = build_grain_from_json("trigger", Json::parse(fields), ValidateTriggerOnly());
    return r ? std::string("ok") : r.error().to_string();
  };
  // A ready-made member, not a full object, so that it can be spliced into each declaration below.
  const std::string w = R"("workflow": ")" + addr + R"(")";
  // The gate refers to a and c. The composite case declares members a and b, so the predicate
  // reads without error and is then refused for c; a reader that stopped at the first branch would
  // miss it.
  const std::string gate = R"({"kind": "and", "left": ["comparison", "a", "eq", ["boolean", true]],
                               "right": ["comparison", "c", "eq", ["boolean", true]]})";
  EXPECT_EQ(check(R"({"kind": "memory", "predicate": {"kind": "is_null", "field": "x"}, )" + w + "}"), "ok");
  EXPECT_EQ(check(R"({"kind": "memory", "predicate": {"kind": "is_null"}, )" + w + "}"),
            "VAL-E001: validation error: TRG-E001: malformed trigger declaration: stored predicate is unreadable: "
            "missing field `field`");
  EXPECT_EQ(check(R"({"kind": "composite", "members": {"a": "x", "b": "y"}, "predicate": )" + gate + ", " + w + "}"),
            "VAL-E001: validation error: TRG-E008: composite trigger being declared references member 'c' which it "
            "does not declare");
}

// --- saved-query parameters ------------------------------------------------------------

TEST(ParamRead, ReadsListsFromText) {
  // A null default means the same as no default and is left out when written. The array form has
  // to spell it, as in ["c", null]. Two parameters may share a name: the list reader keeps both
  // and does not judge uniqueness.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {" [ ] ", "[]"},
      {R"([{"name": "b"}, {"name": "a", "default": null}, ["c", null]])",
       R"([{"name":"b"},{"name":"a"},{"name":"c"}])"},
      {R"([{"default": {"kind": "number", "value": 1}, "x": [1, {"y": null}], "name": "n"}])",
       R"([{"name":"n","default":{"kind":"number","value":1.0}}])"},
      {R"([["n", ["hash", "ab"]], {"name": "n"}])", R"([{"name":"n","default":{"kind":"hash","value":"ab"}},{"name":"n"}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(params_from_text(c.input), c.expected) << c.input;
}

TEST(ParamRead, TextFailuresCarryTheirPosition) {
  // Members read directly from the cursor report the spot of the value itself: in [{"name": 5}]
  // the 5 is at column 11. A default goes through the value reader, so a wrong body points to its
  // closing brace, column 58 in the number case. An array element needs both entries even when the
  // default is null, and a third one is reported as trailing characters.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"(["x"])", "invalid type: string \"x\", expected struct QueryParam at line 1 column 4"},
      {R"([{"name": 5}])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"([{"default": null}])", "missing field `name` at line 1 column 18"},
      {R"([{"name": "a", "name": "b"}])", "duplicate field `name` at line 1 column 22"},
      {R"([{"name": "a", "default": null, "default": null}])", "duplicate field `default` at line 1 column 42"},
      {R"([["a"]])", "invalid length 1, expected struct QueryParam with 2 elements at line 1 column 6"},
      {R"([[]])", "invalid length 0, expected struct QueryParam with 2 elements at line 1 column 3"},
      {R"([["a", null, 3]])", "trailing characters at line 1 column 14"},
      {R"([{"name": "a", "default": {"kind": "text"}}])",
       "unknown variant `text`, expected " + kValueTagList + " at line 1 column 41"},
      {R"([{"name": "a", "default": {"kind": "number", "value": "x"}}])",
       "invalid type: string \"x\", expected f64 at line 1 column 58"},
      {R"([{"name": "a", "default": "x"}])",
       "invalid type: string \"x\", expected internally tagged enum Value at line 1 column 29"},
      // The list's own syntax.
      {R"([{"name": "a"},])", "trailing comma at line 1 column 16"},
      {R"([{"name": "a"} {"name": "b"}])", "expected `,` or `]` at line 1 column 16"},
      {R"([{"name": "a",}])", "trailing comma at line 1 column 15"},
      {R"([{"name" "a"}])", "expected `:` at line 1 column 10"},
      {R"([{5: 1}])", "key must be a string at line 1 column 3"},
      {R"([{"name": "a")", "EOF while parsing an object at line 1 column 13"},
      {R"([{"name": "a"})", "EOF while parsing a list at line 1 column 14"},
      {R"([{"name": "a"},)", "EOF while parsing a value at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(params_from_text(c.input), c.expected) << c.input;
}

TEST(ParamRead, SharesTheRecordsNestingBudgetAndStopsBehindTheList) {
  // Reads the list as the first member of a larger record and then asks for the next key. Getting
  // "body" proves that the cursor stopped exactly behind the list.
  const auto in_record = [](const std::string& params) {
    const std::string record = R"({"params": )" + params + R"(, "body": "x"})";
    JsonCursor cursor(record);
    if (!cursor.begin_object()) return std::string("bad fixture");
    (void)cursor.next_key();
    auto r = query_params_from_text(cursor);
    // Takes the bare message, without the position, so the depth cases need not work out a column.
    if (!r) return r.error().message();
    auto next = cursor.next_key();
    return next && *next ? **next : std::string("cursor lost");
  };
  EXPECT_EQ(in_record(R"([{"name": "a"}])"), "body");
  // Record, list and element take three levels; a default may nest 124 more.
  const auto with_default_depth = [&](int arrays) {
    // Opens the given number of arrays and closes them again, inside a member the value reader
    // does not know. Ignored members still count toward the depth.
    const std::string extra = std::string(static_cast<std::size_t>(arrays), '[') +
                              std::string(static_cast<std::size_t>(arrays), ']');
    return in_record(R"([{"name": "a", "default": {"kind": "string", "value": "v", "x": )" + extra + "}}]");
  };
  // Worked out: record, list, element and the default's object are 4 levels, and 123 arrays make
  // 127, which passes. One more array makes 128 and is refused.
  EXPECT_EQ(with_default_depth(123), "body");
  EXPECT_EQ(with_default_depth(124), "recursion limit exceeded");
}

TEST(ParamRead, ParsedValueForm) {
  // Differs from the text route in more than the absent positions: a third array element is
  // reported as a wrong length, not as trailing characters, and a default with a numeric tag is
  // refused because a parsed value needs its tag as a string.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {R"([{"name": "a", "default": null, "x": 1}, ["b", {"kind": "boolean", "value": true}]])",
       R"([{"name":"a"},{"name":"b","default":{"kind":"boolean","value":true}}])"},
      {"null", "invalid type: null, expected a sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected struct QueryParam"},
      {R"([{"name": 5}])", "invalid type: integer `5`, expected a string"},
      {R"([["a", null, 3]])", "invalid length 3, expected fewer elements in array"},
      {R"([["a"]])", "invalid length 1, expected struct QueryParam with 2 elements"},
      {R"([[]])", "invalid length 0, expected struct QueryParam with 2 elements"},
      // "default" sorts before "name", so a bad default is met first.
      {R"([{"default": 5}])", "invalid type: integer `5`, expected internally tagged enum Value"},
      {R"([{"default": null}])", "missing field `name`"},
      {R"([{"name": "a", "default": {"kind": 1, "value": 2}}])",
       "invalid type: integer `1`, expected variant identifier"},
  };
  for (const auto& c : cases) EXPECT_EQ(params_from_parsed(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kelno::cal
