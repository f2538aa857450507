/*
 * Reads decision answers from JSON, writes them back in wire form and compares the resulting text.
 * Single answers go through parse_answers in strict or lenient mode, and whole responses go
 * through Decision::from_wire, which adds the model, provider, latency and usage. The last test
 * builds errors directly and checks how their optional and nested parts are rendered. Output is
 * written with sorted keys, which is what makes exact text comparison possible.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/decide/decision.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_writer.hpp"

namespace kelno::core::decide {
namespace {

// The parse result is dereferenced unchecked, so callers must pass valid JSON.
Json json_text(std::string_view text) { return *core::parse_json(text); }

// One question of each kind, built on the first call and then shared by reference. The order of
// levels in "s" matters: low, mid and high become levels 0, 1 and 2.
const QuestionSet& questions() {
  static const QuestionSet set{
      {"c", ChoiceQuestion{"pick", {{"a", "A"}, {"b", "B"}}}},
      {"n", NoulQuestion{"yes?", std::nullopt}},
      {"s", ScoreQuestion{"how much", {"low", "mid", "high"}}},
  };
  return set;
}

// One question answered; the written answer or the error text.
std::string answer(std::string_view id, std::string_view answer_json, bool lenient) {
  // Only the question asked about goes into the set, so begin() below can only be its answer. The
  // answer text is spliced in as raw JSON, which lets a row pass a bare number as well as an
  // object.
  QuestionSet one{{std::string(id), questions().at(std::string(id))}};
  auto set = parse_answers(one, json_text("{\"" + std::string(id) + "\": " + std::string(answer_json) + "}"), lenient);
  if (!set) return set.error().to_string();
  return core::write_sorted(answer_to_wire(set->begin()->second));
}

struct AnswerCase {
  // Must be an id from questions(), because the helper looks it up with at(), which throws for
  // others.
  std::string id;
  std::string answer;
  // Lenient reading rescales weights such as 3 and 1 to 0.75 and 0.25, fills in probabilities from
  // a bare choice or score, takes level names as keys, and accepts a plain number for a noul. An
  // unknown choice falls back to the most probable option. Strict reading refuses these.
  bool lenient;
  std::string expected;  // written answer, or the message after "DEC-E003: malformed decision answer: "
};

TEST(DecideAnswer, StrictAndLenientReadingTable) {
  // A score left out is the weighted mean, 0 * 0.2 + 2 * 0.8 = 1.6; a given score of 2 replaces
  // it. A lone lenient score of 1.5 becomes level 2 with all the weight. A stated choice is
  // likewise kept even when another option is more probable. For a noul, 1.005 is pulled back to
  // 1.0 but -0.02 is refused, and an unusable `noul` value is an error even when `p` is present.
  const AnswerCase cases[] = {
      {"c", R"({"probabilities": {"a": 0.6, "b": 0.39}})", false,
       R"({"choice":"a","confidence":0.21212125,"probabilities":{"a":0.6060606,"b":0.39393938},"type":"choice"})"},
      {"c", R"({"probabilities": {"a": 0.6, "b": 0.3}})", false, R"("c": probabilities sum to 0.90000004, not 1)"},
      {"c", R"({"probabilities": {"a": 3, "b": 1}})", true,
       R"({"choice":"a","confidence":0.5,"probabilities":{"a":0.75,"b":0.25},"type":"choice"})"},
      // Weights that overflow single precision when added never become a
      // distribution of zeros.
      {"c", R"({"probabilities": {"a": 3e38, "b": 3e38}})", true, R"("c": probabilities sum to inf, not 1)"},
      {"c", R"({"probabilities": {"a": 0.5, "b": 0.5}})", false,
       R"({"choice":"a","confidence":0.0,"probabilities":{"a":0.5,"b":0.5},"type":"choice"})"},
      {"c", R"({"choice": "b", "probabilities": {"a": 0.8, "b": 0.2}})", false,
       R"({"choice":"b","confidence":0.6,"probabilities":{"a":0.8,"b":0.2},"type":"choice"})"},
      {"c", R"({"choice": "c", "probabilities": {"a": 0.8, "b": 0.2}})", false, R"("c": choice "c" is not an option)"},
      {"c", R"({"choice": "c", "probabilities": {"a": 0.8, "b": 0.2}})", true,
       R"({"choice":"a","confidence":0.6,"probabilities":{"a":0.8,"b":0.2},"type":"choice"})"},
      {"c", R"({"choice": "b"})", true,
       R"({"choice":"b","confidence":1.0,"probabilities":{"a":0.0,"b":1.0},"type":"choice"})"},
      {"c", R"({"choice": "b"})", false, R"("c": choice answer has no `probabilities`)"},
      {"c", R"({"probabilities": {"a": 1, "b": 0}, "confidence": 1.7})", false,
       R"({"choice":"a","confidence":1.0,"probabilities":{"a":1.0,"b":0.0},"type":"choice"})"},
      {"c", R"({"probabilities": {"a": 1, "b": 0}, "confidence": "high"})", false, R"("c": confidence is not a finite number)"},
      {"c", R"({"probabilities": {"a": 1.2, "b": -0.2}})", false, R"("c": negative probability -0.2 for "b")"},
      {"c", R"({"probabilities": {"z": 1}})", false, R"("c": probability for unknown option "z")"},
      {"c", R"({"type": "score", "probabilities": {"a": 1}})", false, R"("c": answered as "score" but asked as "choice")"},
      {"c", R"({"type": "maybe"})", false, R"("c": unknown answer type "maybe")"},
      {"s", R"({"probabilities": {"0": 0.2, "2": 0.8}})", false,
       R"({"confidence":0.70000005,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":0.2,"1":0.0,"2":0.8},"score":1.6,"type":"score"})"},
      {"s", R"({"probabilities": {"0": 0.2, "2": 0.8}, "score": 2})", false,
       R"({"confidence":0.70000005,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":0.2,"1":0.0,"2":0.8},"score":2.0,"type":"score"})"},
      {"s", R"({"probabilities": {"0": 0.2, "2": 0.8}, "score": 2.5})", false, R"("s": score 2.5 is outside 0..=2)"},
      {"s", R"({"score": 1.5})", true,
       R"({"confidence":1.0,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":0.0,"1":0.0,"2":1.0},"score":2.0,"type":"score"})"},
      {"s", R"({"probabilities": {"low": 1}})", true,
       R"({"confidence":1.0,"legend":{"0":"low","1":"mid","2":"high"},"probabilities":{"0":1.0,"1":0.0,"2":0.0},"score":0.0,"type":"score"})"},
      {"s", R"({"probabilities": {"low": 1}})", false, R"("s": probability for unknown level "low")"},
      {"s", R"({"probabilities": {"+1": 1}, "legend": {"x": "A", "y": "B", "z": "C"}})", false,
       R"({"confidence":1.0,"legend":{"x":"A","y":"B","z":"C"},"probabilities":{"0":0.0,"1":1.0,"2":0.0},"score":1.0,"type":"score"})"},
      {"n", R"({"noul": 1.005})", false, R"({"noul":1.0,"type":"noul"})"},
      {"n", R"({"noul": -0.02})", false, R"("n": noul probability -0.02 is outside 0..=1)"},
      {"n", R"({"p": 0.3, "noul": 0.9})", false, R"({"noul":0.9,"type":"noul"})"},
      {"n", R"({"noul": "yes", "p": 0.2})", false, R"("n": noul probability is not a finite number)"},
      {"n", R"(0.7)", true, R"({"noul":0.7,"type":"noul"})"},
      {"n", R"(0.7)", false, R"("n": an answer must be a JSON object)"},
      {"n", R"({})", false, R"("n": noul answer has no `noul` probability)"},
  };
  for (const AnswerCase& c : cases) {
    // An opening brace marks a written answer; other expectations are error text and get the
    // common prefix. Since front() is read, an expectation must not be empty.
    const std::string want =
        c.expected.front() == '{' ? c.expected : "DEC-E003: malformed decision answer: " + c.expected;
    EXPECT_EQ(answer(c.id, c.answer, c.lenient), want) << c.id << " " << c.answer << (c.lenient ? " lenient" : "");
  }
}

TEST(DecideAnswer, DecisionFromWireReadsUsageAndWritesItOnlyWhenKnown) {
  DecideRequest request{json_text("{}"), {{"n", NoulQuestion{"yes?", std::nullopt}}}, std::nullopt};
  const auto start = std::chrono::steady_clock::now();
  struct UsageCase {
    std::string usage;
    std::string written;
  };
  // The usage text starts with a comma because it is spliced into the response object. A cost of
  // 0.0000012 dollars is 1.2 micros and is written as 2, so it is rounded up. A negative cost is
  // dropped, and 12.0 is not taken as a token count because it is not an integer, leaving null
  // beside the valid 7.
  const UsageCase cases[] = {
      {"", ""},
      {R"(,"usage":{"cost":0.0000012})", R"(,"usage":{"input_tokens":null,"output_tokens":null,"usd_micros":2})"},
      {R"(,"usage":{"cost":-1,"input_tokens":12.0,"output_tokens":7})", R"(,"usage":{"input_tokens":null,"output_tokens":7})"},
  };
  for (const UsageCase& c : cases) {
    auto decision = Decision::from_wire(
        request, json_text(std::string(R"({"answers":{"n":{"p":1}},"model":"")") + c.usage + "}"), "cmd", "prog", true,
        start);
    ASSERT_TRUE(decision) << decision.error().to_string();
    // Latency depends on the clock, so it is zeroed before the text comparison.
    decision->latency_ms = 0;
    EXPECT_EQ(core::write_sorted(decision->to_json()),
              R"({"answers":{"n":{"noul":1.0,"type":"noul"}},"calibrated":true,"latency_ms":0,"model":"prog",)"
              R"("provider":"cmd")" + c.written + "}")
        << c.usage;
  }
  // The answers must sit under `answers`; a question id at the top level is not picked up. Below,
  // an `answers` object that skips an asked question fails and names that question.
  EXPECT_EQ(Decision::from_wire(request, json_text(R"({"n": 1})"), "cmd", "m", true, start).error().to_string(),
            "DEC-E003: malformed decision answer: response has no `answers`");
  EXPECT_EQ(Decision::from_wire(request, json_text(R"({"answers": {}})"), "cmd", "m", true, start).error().to_string(),
            R"(DEC-E003: malformed decision answer: no answer for question "n")");
}

TEST(DecideError, DisplayTemplates) {
  // The status and the retryable mark are independent additions to the text; without them the
  // provider name is followed directly by the message.
  EXPECT_EQ(DecideError::provider("vardomek", "busy", 503, true).to_string(),
            "DEC-E002: decision provider vardomek HTTP 503 (retryable): busy");
  EXPECT_EQ(DecideError::provider("vardomek", "busy", std::nullopt, false).to_string(),
            "DEC-E002: decision provider vardomek: busy");
  EXPECT_EQ(DecideError::rate_limited("p", std::nullopt).to_string(), "DEC-E007: decision provider p rate limited");
  EXPECT_EQ(DecideError::rate_limited("p", 30).to_string(),
            "DEC-E007: decision provider p rate limited (retry after 30s)");
  EXPECT_EQ(DecideError::all_failed({}).to_string(), "DEC-E005: every decision backend failed");
  // Failures are joined by "; " in list order, and a nested all_failed is rendered in place with
  // its own code and list. The escaped bytes are the UTF-8 form of the arrow between backend and
  // error.
  EXPECT_EQ(DecideError::all_failed({{"a", DecideError::deadline("x")},
                                     {"b", DecideError::all_failed({{"c", DecideError::not_configured("y")}})}})
                .to_string(),
            "DEC-E005: every decision backend failed: a \xE2\x86\x92 DEC-E004: decision deadline exceeded: x; "
            "b \xE2\x86\x92 DEC-E005: every decision backend failed: c \xE2\x86\x92 DEC-E001: decision backend not "
            "configured: y");
  EXPECT_EQ(DecideError::pseudonymization("z").to_string(),
            "DEC-E008: egress pseudonymization failed; the decision request was not sent: z");
}

}  // namespace
}  // namespace kelno::core::decide
