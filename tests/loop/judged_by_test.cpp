/*
 * Pins the stored JSON form of a judgement: which inputs are read, how they are written back and
 * the exact text of each refusal. Most checks run text through from_json and to_json with shared
 * helpers and compare strings.
 */
#include "loop/records/judged_by.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "loop_json.hpp"

namespace kelno::loop {
namespace {

using testing::read_error;
using testing::reread;

// Parsing and writing again shows the canonical form: sorted keys, with defaults filled in.
std::string round_trip(std::string_view text) {
  return reread(text, JudgedBy::from_json, [](const JudgedBy& j) { return j.to_json(); });
}

TEST(JudgedByTest, ReadsAndWritesTheStoredForm) {
  EXPECT_EQ(round_trip(R"({"stage":"verify","model":"m","provider":"p","backend":"llm:x","calibrated":true,)"
                       R"("latency_ms":12,"answers":{"q2":1,"q1":0.25},"extra":[1]})"),
            R"({"answers":{"q1":0.25,"q2":1.0},"backend":"llm:x","calibrated":true,"latency_ms":12,)"
            R"("model":"m","provider":"p","stage":"verify"})");
  // answers may be left out, in an object and at the end of an array
  EXPECT_EQ(round_trip(R"({"backend":"b","provider":"p","model":"m","calibrated":false,"latency_ms":0,"stage":"s"})"),
            R"({"answers":{},"backend":"b","calibrated":false,"latency_ms":0,"model":"m","provider":"p","stage":"s"})");
  // The array form goes by position: backend, provider, model, calibrated, latency, stage, then
  // the optional answers.
  EXPECT_EQ(round_trip(R"(["b","p","m",false,3,"s"])"),
            R"({"answers":{},"backend":"b","calibrated":false,"latency_ms":3,"model":"m","provider":"p","stage":"s"})");
}

// JSON has no NaN, so it is written as null. The last check needs an equality that treats two NaN
// answers as equal, which plain floating-point comparison does not.
TEST(JudgedByTest, NonFiniteAnswersAreNullAndReadBackAsNaN) {
  JudgedBy j{"b", "p", "m", true, 1, "s", {{"q", std::nan("")}}};
  const auto text = core::write_sorted(j.to_json());
  EXPECT_NE(text.find(R"("answers":{"q":null})"), std::string::npos) << text;
  auto back = JudgedBy::from_json(testing::capture(text));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(std::isnan(back->answers.at("q")));
  EXPECT_EQ(*back, j);
}

// The base text leaves out latency_ms so that each case can supply its own. Even 1.0 is refused
// there, because the type has to be an integer.
TEST(JudgedByTest, Refusals) {
  const std::string base = R"("backend":"b","provider":"p","model":"m","calibrated":true,"stage":"s")";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"{" + base + "}", "missing field `latency_ms`"},
      {"{" + base + R"(,"latency_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"latency_ms":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"{" + base + R"(,"latency_ms":1,"stage":"t"})", "duplicate field `stage`"},
      {"{" + base + R"(,"latency_ms":1,"answers":{"a":"x"}})", "invalid type: string \"x\", expected f64"},
      {R"("judge")", "invalid type: string \"judge\", expected struct JudgedBy"},
      {R"(["b","p","m",true,1])", "invalid length 5, expected struct JudgedBy with 7 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text, JudgedBy::from_json), c.error) << c.text;
}

}  // namespace
}  // namespace kelno::loop
