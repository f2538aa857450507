/*
 * Tests two validators: one decides whether a JSON schema stays within the supported subset, the
 * other whether a value satisfies a schema. The first returns an error with a code and text, the
 * second only a kind of violation; in both, an empty optional means accepted. Between them sit
 * tests for the regular expressions involved, which are compiled by RE2 under a size limit.
 */
#include "core/schema/schema_validator.hpp"

#include "core/json/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelno::core {
namespace {

std::string check(const char* text) {
  auto e = SchemaValidator::standard().validate(nlohmann::json::parse(text));
  return e ? e->to_string() : "ok";
}

// Each turn wraps the schema in one more object, so the string leaf ends up at depth levels,
// counting the root as 0. The double braces around "p" matter: with single ones nlohmann::json
// would build an array, not an object.
nlohmann::json nested_properties(int levels) {
  nlohmann::json leaf = {{"type", "string"}};
  for (int i = 0; i < levels; ++i) leaf = {{"type", "object"}, {"properties", {{"p", leaf}}}};
  return leaf;
}

TEST(SchemaValidator, SubsetTable) {
  const std::string e101 = "MEM-E101: schema root must be an object with type=\"object\"";
  // Two rows use the raw string delimiter j because their patterns end in )" and would otherwise
  // close the literal early.
  struct Case {
    const char* schema;
    std::string expected;
  } cases[] = {
      {R"({"type":"object"})", "ok"},
      {R"({"type":"object","properties":{}})", "ok"},
      {R"({"type":["object"]})", e101},
      {R"({"properties":{}})", e101},
      {R"([])", e101},
      {R"("x")", e101},
      {R"({"type":"object","properties":{"a":{"type":"string","minLen":2}}})",
       "MEM-E102: schema uses unsupported keyword `minLen`"},
      {R"({"type":"object","items":[{"$ref":"#"}]})", "MEM-E102: schema uses unsupported keyword `$ref`"},
      // Values of default, examples, const and enum are never walked.
      {R"({"type":"object","default":{"$ref":1},"examples":[{"not":1}],"const":{"if":1},"enum":[{"x":1}]})", "ok"},
      {R"({"type":"object","properties":{"h":{"format":"hostname"}}})",
       "MEM-E102: schema uses unsupported format value `hostname`"},
      {R"({"type":"object","format":7})", "ok"},
      {R"j({"type":"object","pattern":"(a+)\\1"})j", "MEM-E106: schema pattern invalid: invalid escape sequence: \\1"},
      {R"j({"type":"object","pattern":"(?=x)"})j", "MEM-E106: schema pattern invalid: invalid perl operator: (?="},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.schema), c.expected) << c.schema;
}

TEST(SchemaValidator, DepthLimit) {
  EXPECT_FALSE(SchemaValidator::standard().validate(nested_properties(16)).has_value());
  auto e = SchemaValidator::standard().validate(nested_properties(17));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->to_string(), "MEM-E105: schema recursion depth 17 exceeds limit 16");
}

TEST(SchemaValidator, PatternsAreCompiledUnderAMemoryCap) {
  EXPECT_EQ(schema_pattern_error("(", kSchemaPatternSizeLimit).value(), "missing ): (");
  // A NUL inside the pattern is part of it, not its end.
  EXPECT_FALSE(schema_pattern_error(std::string_view("a\0(", 3), kSchemaPatternSizeLimit) == std::nullopt);
  // The text is only 20 * 9 = 180 characters, but each repeat expands to a thousand copies of a
  // Unicode class. The limit applies to the compiled program, not to the length of the pattern.
  std::string huge;
  for (int i = 0; i < 20; ++i) huge += "\\pL{1000}";
  EXPECT_EQ(schema_pattern_error(huge, kSchemaPatternSizeLimit).value(),
            "Compiled regex exceeds size limit of 10485760 bytes.");
}

TEST(ToolNameRe, AnchoredAtBothEnds) {
  const auto& re = tool_name_re();
  for (std::string ok : {std::string("get_weather"), std::string("a.b-c_1"), std::string(64, 'x')})
    EXPECT_TRUE(re2::RE2::FullMatch(ok, re)) << ok;
  // PartialMatch is used on purpose: it would accept a good stretch inside a bad name, so it fails
  // only if the expression itself is anchored. The last name checks that a trailing newline is not
  // let through.
  for (std::string bad : {std::string(), std::string(65, 'x'), std::string("a b"),
                          std::string("caf\xC3\xA9"), std::string("name\n")})
    EXPECT_FALSE(re2::RE2::PartialMatch(bad, re)) << bad;
}

}  // namespace
}  // namespace kelno::core

#include "core/schema/instance_validator.hpp"

namespace kelno::core {
namespace {

TEST(InstanceValidator, ViolationTable) {
  // Schema parts that are not understood are ignored: the type "int", a minLength of 2.0 and items
  // set to false refuse nothing. A pattern that does not compile refuses the string instead.
  // Integers and floats are kept apart, so 3.0 is no integer and const 1 does not equal 1.0.
  // Lengths count characters: one é takes two bytes but is too short for minLength 2.
  struct Case {
    const char* schema;
    const char* instance;
    const char* expected;
  } cases[] = {
      {R"({"type":"integer"})", "3.0", "type"},
      {R"({"type":"integer"})", "-3", "ok"},
      {R"({"type":"int"})", "\"x\"", "ok"},
      {R"({"type":["string",5]})", "1", "type"},
      {R"({"const":1})", "1.0", "type"},
      {R"({"enum":[]})", "null", "type"},
      {R"({"enum":[{"a":[1]}]})", R"({"a":[1]})", "ok"},
      {R"({"minLength":2})", "\"\u00e9\"", "size"},
      {R"({"minLength":2})", "\"\u00e9\u00e9\"", "ok"},
      {R"({"minLength":2.0})", "\"a\"", "ok"},
      {R"({"pattern":"b"})", "\"abc\"", "ok"},
      {R"({"pattern":"^b"})", "\"abc\"", "shape"},
      {R"({"pattern":"("})", "\"abc\"", "shape"},
      {R"({"multipleOf":0.1})", "0.3", "ok"},
      {R"({"exclusiveMaximum":3})", "3", "size"},
      {R"({"maxItems":1,"items":{"type":"string"}})", "[\"a\",\"b\"]", "size"},
      {R"({"items":{"type":"string"}})", "[\"a\",1]", "type"},
      {R"({"items":false})", "[1]", "ok"},
      {R"({"required":["a",1]})", "{}", "required"},
      {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})", "shape"},
      {R"({"additionalProperties":false})", R"({"a":1})", "shape"},
      {R"({"additionalProperties":{"type":"string"}})", R"({"a":1})", "type"},
      // `-0` is written as an integer: it is one, and it equals 0, though the
      // reader keeps it as the float negative zero.
      {R"({"type":"integer"})", "-0", "ok"},
      {R"({"const":0})", "-0", "ok"},
      {R"({"enum":[1,0]})", "-0", "ok"},
      {R"({"const":-0})", "0", "ok"},
      {R"({"const":1})", "-0", "type"},
      {R"({"const":0.0})", "-0", "type"},
      {R"({"type":"integer"})", "-0.5", "type"},
      {R"({"maximum":-1})", "-0", "size"},
  };
  // Read as every caller's text is read, by the project's own reader.
  for (const auto& c : cases) {
    auto v = validate_instance_rec(*parse_json(c.instance), *parse_json(c.schema));
    EXPECT_EQ(v ? std::string(as_str(*v)) : std::string("ok"), c.expected) << c.schema << " " << c.instance;
  }
}

// A pattern is compiled once and reused: every string of a long array gets
// the same verdict it would get from a pattern of its own.
TEST(InstanceValidator, OnePatternChecksManyStrings) {
  // Even entries match the first branch and odd ones the second; "ab" at index 150 fits neither.
  const nlohmann::json schema = {{"items", {{"pattern", "^(a|\\pL{30})$"}}}};
  nlohmann::json good = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) good.push_back(i % 2 == 0 ? "a" : std::string(30, 'z'));
  EXPECT_EQ(validate_instance_rec(good, schema), std::nullopt);
  nlohmann::json bad = good;
  bad[150] = "ab";
  EXPECT_EQ(validate_instance_rec(bad, schema), InstanceViolation::Shape);
  // The cached verdict of a pattern that does not compile stays a refusal.
  const nlohmann::json broken = {{"items", {{"pattern", "("}}}};
  // The second round repeats the check after the pattern has already failed once.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(validate_instance_rec(nlohmann::json::array({"x"}), broken), InstanceViolation::Shape);
}

TEST(InstanceValidator, DepthBoundIsShape) {
  // Schema and instance are wrapped in step, so that there is a value to descend into at each of
  // the 17 levels.
  nlohmann::json schema = 5;  // not an object at the bottom
  nlohmann::json instance = 1;
  for (int i = 0; i < 17; ++i) {
    schema = {{"properties", {{"p", schema}}}};
    instance = {{"p", instance}};
  }
  EXPECT_EQ(validate_instance_rec(instance, schema), InstanceViolation::Shape);
}

}  // namespace
}  // namespace kelno::core
