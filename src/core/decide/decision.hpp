#pragma once
// What comes back from a decision backend: answers checked against the
// questions asked and normalised (every distribution covers all options or
// levels and sums to 1), wrapped with provenance. Strict for wire replies of
// endpoints and commands, lenient for answers an emulating model wrote.
// Every failure here is DEC-E003. Single-precision numbers are written in
// their shortest round-trip form.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/decide/question.hpp"

namespace kelno::core::decide {

struct NoulAnswer {
  float p = 0.0F;
};
struct ChoiceAnswer {
  std::string choice;
  std::map<std::string, float> probabilities;  // every option
  float confidence = 0.0F;
};
struct ScoreAnswer {
  float score = 0.0F;  // in [0, n - 1]
  std::map<std::string, float> probabilities;  // "0", "1", ... -> probability
  float confidence = 0.0F;
  std::map<std::string, std::string> legend;  // level key -> label
};
using Answer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer>;
using AnswerSet = std::map<std::string, Answer>;

DecideResult<AnswerSet> parse_answers(const QuestionSet& questions, const Json& answers, bool lenient);
Json answer_to_wire(const Answer& answer);
// A diagnostic rendering that names the variant and its fields.
std::string describe_answer(const Answer& answer);

// A single-precision value as the JSON number of its shortest decimal form;
// null when not finite.
Json num(float value);

struct Decision {
  AnswerSet answers;
  std::string model;
  std::string provider;
  bool calibrated = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> usd_micros;

  // `start` is when the backend began the call.
  static DecideResult<Decision> from_wire(const DecideRequest& request, const Json& reply, std::string provider,
                                          std::string default_model, bool calibrated,
                                          std::chrono::steady_clock::time_point start);
  Json to_json() const;
};

// Whole milliseconds since `start`, saturating; 0 if the clock went back.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace kelno::core::decide
