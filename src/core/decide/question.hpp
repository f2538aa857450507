#pragma once
// Decision questions and the request that carries them: the three kinds of
// question, the set keyed by id, their wire form in both directions and the
// checks a request passes before any backend sends it. Every failure here is
// DEC-E006. Keys everywhere are in byte order, and the first failing entry in
// that order is the one reported.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/decide/decide_error.hpp"
#include "core/result.hpp"
#include "core/json/json_value.hpp"

namespace kelno::core::decide {

template <class T>
using DecideResult = std::expected<T, DecideError>;

struct NoulCriteria {
  std::string true_desc;
  std::string false_desc;
};

// A yes/no question, answered by the probability of true.
struct NoulQuestion {
  static constexpr std::string_view kTag = "noul";
  std::string instructions;
  std::optional<NoulCriteria> criteria;
};

// One option key among 2..=255.
struct ChoiceQuestion {
  static constexpr std::string_view kTag = "choice";
  std::string instructions;
  std::map<std::string, std::string> options;  // key -> description
};

// A level on an ordinal scale of 2..=10 levels, lowest first.
struct ScoreQuestion {
  static constexpr std::string_view kTag = "score";
  std::string instructions;
  std::vector<std::string> levels;
};

using Question = std::variant<NoulQuestion, ChoiceQuestion, ScoreQuestion>;
using QuestionSet = std::map<std::string, Question>;

std::string_view question_tag(const Question& question);

DecideResult<Question> question_from_wire(std::string_view id, const Json& value);
DecideResult<void> validate_question(std::string_view id, const Question& question);
Json question_to_wire(const Question& question);

DecideResult<QuestionSet> questions_from_wire(const Json& value);
Json questions_to_wire(const QuestionSet& questions);

struct DecideRequest {
  Json state;  // a string, an object or an array
  QuestionSet questions;
  // The call's time budget; none leaves each backend its own limit. Not
  // part of the wire form.
  std::optional<std::chrono::nanoseconds> timeout;

  DecideResult<void> validate() const;
  // {"model"?, "questions", "state"}.
  Json to_wire(const std::optional<std::string>& model) const;
};

// The id as a quoted, escaped string, as messages show it.
std::string quote_text(std::string_view text);

}  // namespace kelno::core::decide
