/*
 * Checks how decision questions are read from JSON, validated and written back. Question text goes
 * through questions_from_wire, which yields either a question set or the first error, and
 * questions_to_wire turns a set back into JSON. A DecideRequest then joins a set with a state and
 * an optional model, and has its own validate and to_wire steps.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/decide/question.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::core::decide {
namespace {

Json question_json(std::string_view text) { return *core::parse_json(text); }

// Success becomes "<ok>", which cannot be confused with error text, as that starts with a DEC
// code.
std::string read_error(std::string_view questions) {
  auto set = questions_from_wire(question_json(questions));
  return set ? "<ok>" : set.error().to_string();
}

// Builds a criteria object with n distinct keys for the size limits: options(2) gives
// {"o0":"d","o1":"d"}. The comma is put before every entry but the first.
std::string options(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) out += (i ? ",\"o" : "\"o") + std::to_string(i) + "\":\"d\"";
  return out + "}";
}

struct QuestionCase {
  std::string questions;
  // Left empty when the questions are expected to be accepted.
  std::string error;  // after "DEC-E006: invalid decision question: "
};

// Several rows fix the order of checks. An empty question reports its instructions before its
// type, and "a" is reported before "b" although "b" is written first. Limits are inclusive: 255
// options and 10 levels pass, 256 and 11 fail. An empty level text is allowed, but a blank option
// key is not. A "true" entry that is not a string is an error even when "yes" is there to stand
// in.
TEST(DecideQuestion, WireChecksGiveTheFirstFailureInIdOrder) {
  const QuestionCase cases[] = {
      {R"({"q1": 5})", R"("q1": a question must be a JSON object)"},
      {R"({"q1": {}})", R"("q1": missing string `instructions`)"},
      {R"({"q1": {"instructions": "x"}})", R"("q1": missing `type` (noul|choice|score))"},
      {R"({"q1": {"instructions": "x", "type": "Noul"}})", R"("q1": unknown question type "Noul" (noul|choice|score))"},
      {R"({"q1": {"instructions": "x", "type": "choice", "criteria": null}})",
       "\"q1\": choice `criteria` must be an object of option \xE2\x86\x92 description"},
      {R"({"q1": {"instructions": "x", "type": "choice", "criteria": {"a": 1, "b": "y"}}})",
       R"("q1": choice option descriptions must be strings)"},
      {R"({"q1": {"instructions": "x", "type": "score", "criteria": {}}})",
       R"("q1": score `criteria` must be an array of levels, lowest first)"},
      {R"({"q1": {"instructions": "x", "type": "score", "criteria": ["a", 2]}})", R"("q1": score levels must be strings)"},
      {R"({"q1": {"instructions": "x", "type": "noul", "criteria": []}})", R"("q1": noul `criteria` must be an object)"},
      {R"({"q1": {"instructions": "x", "type": "noul", "criteria": {"true": 1, "yes": "y", "false": "n"}}})",
       R"("q1": noul `criteria` needs a "true" string)"},
      {R"({"q1": {"instructions": "x", "type": "noul", "criteria": {"yes": "y"}}})",
       R"("q1": noul `criteria` needs a "false" string)"},
      {"{\"q1\": {\"instructions\": \" \\n \", \"type\": \"noul\"}}", R"("q1": instructions are empty)"},
      {R"({"q1": {"instructions": "x", "type": "choice", "criteria": {"a": "y"}}})",
       R"("q1": a choice needs 2..=255 options, got 1)"},
      {R"({"q1": {"instructions": "x", "type": "choice", "criteria": )" + options(256) + "}}",
       R"("q1": a choice needs 2..=255 options, got 256)"},
      {R"({"q1": {"instructions": "x", "type": "choice", "criteria": )" + options(255) + "}}", ""},
      {R"({"q1": {"instructions": "x", "type": "choice", "criteria": {" ": "y", "b": "z"}}})",
       R"("q1": a choice option key is empty)"},
      {R"({"q1": {"instructions": "x", "type": "score", "criteria": ["", "1","2","3","4","5","6","7","8","9"]}})", ""},
      {R"({"q1": {"instructions": "x", "type": "score", "criteria": ["0","1","2","3","4","5","6","7","8","9","10"]}})",
       R"("q1": a score needs 2..=10 levels, got 11)"},
      {R"({"b": {}, "a": 5})", R"("a": a question must be a JSON object)"},
      {R"({})", "no questions"},
      {R"([])", "`questions` must be a JSON object of id \xE2\x86\x92 question"},
  };
  for (const QuestionCase& c : cases) {
    const std::string want = c.error.empty() ? "<ok>" : "DEC-E006: invalid decision question: " + c.error;
    // The text shown on failure is cut to 120 characters, since the rows with 255 and 256 options
    // are very long.
    EXPECT_EQ(read_error(c.questions), want) << c.questions.substr(0, 120);
  }
}

// "yes" and "no" are accepted on reading but written as "true" and "false", so the round trip
// settles on one spelling. Null criteria count as absent and are left out of the output.
TEST(DecideQuestion, NoulCriteriaAreWrittenBackAsTrueAndFalse) {
  auto set = questions_from_wire(question_json(
      R"({"a": {"instructions": "x", "type": "noul", "criteria": {"yes": "Y", "no": "N"}},
          "b": {"instructions": "x", "type": "noul", "criteria": null}})"));
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(core::write_sorted(questions_to_wire(*set)),
            R"({"a":{"criteria":{"false":"N","true":"Y"},"instructions":"x","type":"noul"},)"
            R"("b":{"instructions":"x","type":"noul"}})");
}

TEST(DecideQuestion, RequestChecksStateAndIdsAndWritesModelOnlyWhenGiven) {
  QuestionSet questions{{"q", NoulQuestion{"is it?", std::nullopt}}};
  // A bare number, boolean or null cannot be a state; the next loop shows that an empty string,
  // object or array can, so only the kind of value is checked.
  for (std::string_view state : {"5", "true", "null"}) {
    DecideRequest r{question_json(state), questions, std::nullopt};
    EXPECT_EQ(r.validate().error().to_string(),
              "DEC-E006: invalid decision question: `state` must be a string, object or array")
        << state;
  }
  for (std::string_view state : {"\"\"", "{}", "[]"}) {
    // The extra parentheses are needed because the macro would otherwise split its argument at the
    // commas inside the braces.
    EXPECT_TRUE((DecideRequest{question_json(state), questions, std::nullopt}.validate())) << state;
  }
  EXPECT_EQ((DecideRequest{question_json("{}"), {{"", NoulQuestion{"x", std::nullopt}}}, std::nullopt}.validate())
                .error()
                .to_string(),
            "DEC-E006: invalid decision question: a question id is empty");
  EXPECT_EQ((DecideRequest{question_json("{}"), {}, std::nullopt}.validate()).error().to_string(),
            "DEC-E006: invalid decision question: no questions");
  DecideRequest r{question_json(R"({"k": 1})"), questions, std::nullopt};
  EXPECT_EQ(core::write_sorted(r.to_wire(std::nullopt)),
            R"({"questions":{"q":{"instructions":"is it?","type":"noul"}},"state":{"k":1}})");
  // Sorted keys put "model" ahead of "questions" and "state", so the first 12 characters are
  // enough to show that it was written.
  EXPECT_EQ(core::write_sorted(r.to_wire("m")).substr(0, 12), R"({"model":"m")");
}

}  // namespace
}  // namespace kelno::core::decide
