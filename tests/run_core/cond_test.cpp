/*
 * Table tests for run conditions, from text to verdict. Parsing yields one of three condition
 * kinds or an error, and the parse tests flatten that result into one line so a row can compare it
 * as a string. The evaluation tests parse both a JSON value and a condition, then check the
 * boolean that eval returns for the pair.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json/json_reader.hpp"
#include "run_core/cond/cond.hpp"

namespace kelno::run_core::cond {
namespace {

// A readable summary of a parse: "compare a.b Eq 3", "exists a", "truthy !a",
// or "error: message".
std::string summary(std::string_view text) {
  auto r = parse(text);
  if (!r) return "error: " + r.error();
  auto join = [](const Path& p) {
    std::string out;
    for (const auto& s : p) out += (out.empty() ? "" : ".") + s;
    return out;
  };
  // The kinds are probed in turn and the last one is taken with std::get, so a kind not handled
  // here would throw instead of being summarised wrongly.
  if (const auto* c = std::get_if<Compare>(&*r))
    return "compare " + join(c->path) + (c->op == CmpOp::Eq ? " Eq " : " Ne ") + c->literal.dump();
  if (const auto* e = std::get_if<Exists>(&*r)) return "exists " + join(e->path);
  const auto& t = std::get<Truthy>(*r);
  return std::string("truthy ") + (t.negated ? "!" : "") + join(t.path);
}

std::string path_error(std::string_view path) {
  return "error: path '" + std::string(path) + "' is invalid: segments are [A-Za-z0-9_-]+ joined by '.'";
}

TEST(CondParse, Table) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The split happens at the first operator outside the literal, so `a != "b == c"` compares with
  // the whole string. With no operator the entire text is the path, hence `a = 1` is a path error,
  // and `!= 1` leaves an empty path. A lone `exists` is an ordinary key.
  const Case cases[] = {
      {"", "error: empty condition"},
      {"   ", "error: empty condition"},
      {"a.b == 3", "compare a.b Eq 3"},
      {R"(a=="x")", R"(compare a Eq "x")"},
      {"a == ", "error: '==' needs a JSON literal on the right"},
      {"a != [1]", "error: object/array literals are not in the v1 grammar"},
      {"a != {}", "error: object/array literals are not in the v1 grammar"},
      {"a..b", path_error("a..b")},
      {"a.", path_error("a.")},
      {"a b", path_error("a b")},
      {"caf\xC3\xA9", path_error("caf\xC3\xA9")},
      {"!a", "truthy !a"},
      {"! a", "truthy !a"},
      {"a exists", "exists a"},
      {"a.b exists", "exists a.b"},
      {"exists", "truthy exists"},
      {"a EXISTS", path_error("a EXISTS")},
      {"!a exists", path_error("!a")},
      {"a = 1", path_error("a = 1")},
      {"!= 1", path_error("")},
      {R"(a == "x != y")", R"(compare a Eq "x != y")"},
      {R"(a != "b == c")", R"(compare a Ne "b == c")"},
      {"a == -2.5e3", "compare a Eq -2500.0"},
      {"a == null", "compare a Eq null"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary(c.text), c.outcome) << "condition: " << c.text;
}

// Only the prefix is compared, because the rest of the message is the JSON reader's own. `1 2`
// shows that text after a complete literal is refused too.
TEST(CondParse, MalformedLiteralNamesTheOperatorAndTheReadersFault) {
  for (const char* text : {"a == done", "a == 1 2"}) {
    const std::string out = summary(text);
    EXPECT_TRUE(out.starts_with(
        "error: right side of '==' must be a JSON literal (string/number/true/false/null): "))
        << out;
  }
}

TEST(CondEval, Table) {
  struct Case {
    const char* value;
    const char* cond;
    bool result;
  };
  // A null member exists but is falsy, while a missing one equals nothing, not even null, so `!=`
  // holds for it. Paths do not index arrays, and 1.0 and 1 differ in kind. The string "0" is
  // truthy; an empty string or object is not.
  const Case cases[] = {
      {R"({"a":null})", "a exists", true},
      {R"({"a":null})", "a", false},
      {R"({"a":null})", "!a", true},
      {R"({"a":null})", "a == null", true},
      {"{}", "a == null", false},
      {"{}", "a != null", true},
      {"{}", "!a", true},
      {"{}", "a exists", false},
      {R"({"x":[1]})", "x.0 exists", false},
      {R"({"x":[1]})", "x", true},
      {R"({"n":1.0})", "n == 1", false},
      {R"({"n":1.0})", "n != 1", true},
      {R"({"n":1})", "n == 1", true},
      {R"({"n":1})", "n == 1.0", false},
      {R"({"n":-1})", "n == -1", true},
      {R"({"n":0.0})", "n", false},
      {R"({"n":-0.0})", "n", false},
      {R"({"n":0})", "n", false},
      {R"({"s":""})", "s", false},
      {R"({"s":"0"})", "s", true},
      {R"({"o":{}})", "o", false},
      {R"({"b":false})", "b", false},
      {R"({"a":{"b":"x"}})", R"(a.b == "x")", true},
      {R"({"a":{"b":"x"}})", R"(a.b != "X")", true},
      {R"({"a":[1]})", "a == 1", false},
      {R"("text")", "a exists", false},
      {"[1,2]", "a", false},
      {"null", "a != 1", true},
  };
  for (const Case& c : cases) {
    auto value = core::parse_json(c.value);
    ASSERT_TRUE(value) << c.value;
    auto parsed = parse(c.cond);
    ASSERT_TRUE(parsed) << c.cond;
    EXPECT_EQ(eval(*parsed, *value), c.result) << c.value << " / " << c.cond;
  }
}

TEST(CondEval, NumberKindComesFromTheValueNotTheStorageTag) {
  // A value built in code holds 5 as a signed integer; parsed text holds it
  // as unsigned. Both are the non-negative integer 5.
  core::Json built = core::Json::object();
  built["n"] = static_cast<std::int64_t>(5);
  // The integer test also accepts unsigned values, so the second half is what proves the stored
  // tag differs from the parsed one.
  ASSERT_TRUE(built["n"].is_number_integer() && !built["n"].is_number_unsigned());
  auto eq5 = parse("n == 5");
  ASSERT_TRUE(eq5);
  EXPECT_TRUE(eval(*eq5, built));
  // The same condition now fails, since a float 5.0 is not the integer 5.
  built["n"] = 5.0;
  EXPECT_FALSE(eval(*eq5, built));
  EXPECT_TRUE(json_equal(core::Json(static_cast<std::int64_t>(-3)), *core::parse_json("-3")));
}

}  // namespace
}  // namespace kelno::run_core::cond
